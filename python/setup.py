"""The build of the extension module vorn._vorn on the static libvorn.

libvorn is found through pkg-config: `pkg-config --cflags vorn` and
`pkg-config --static --libs vorn`, so the link line carries whatever the
static library needs. An installed libvorn (libvorn-dev, or a
`cmake --install` prefix on PKG_CONFIG_PATH) serves, and so does a CMake build
of the source tree: its BUILD/lib holds vorn-uninstalled.pc, which pkg-config
prefers once BUILD/lib is on PKG_CONFIG_PATH. The archive libvorn.a is linked
by its path, never the shared library, and its symbols stay inside the
module. The CMake build of the Debian package runs this same file.
"""

import ast
import os
import pathlib
import shlex
import subprocess

from setuptools import Extension, setup

HERE = pathlib.Path(__file__).resolve().parent


def package_version():
    """__version__ of vorn/__init__.py, read without importing it."""
    tree = ast.parse((HERE / "vorn" / "__init__.py").read_text())
    for node in tree.body:
        if isinstance(node, ast.Assign) and any(
            getattr(t, "id", None) == "__version__" for t in node.targets
        ):
            return ast.literal_eval(node.value)
    raise SystemExit("vorn/__init__.py sets no __version__")


def pkg_config(*args):
    command = [os.environ.get("PKG_CONFIG", "pkg-config"), *args, "vorn"]
    try:
        run = subprocess.run(command, check=True, capture_output=True, text=True)
    except OSError as e:
        raise SystemExit(f"cannot run {command[0]}: {e}") from None
    except subprocess.CalledProcessError as e:
        raise SystemExit(
            f"{' '.join(command)} failed: {e.stderr.strip()}\n"
            "Install libvorn-dev, or put the lib/pkgconfig folder of an "
            "installed libvorn, or the lib folder of a CMake build of this "
            "tree, on PKG_CONFIG_PATH."
        ) from None
    return shlex.split(run.stdout)


def libvorn():
    """The Extension's arguments for a static link of libvorn."""
    include_dirs, library_dirs, libraries, link_args = [], [], [], []
    for flag in pkg_config("--cflags"):
        if flag.startswith("-I"):
            include_dirs.append(flag[2:])
    archive = None
    for flag in pkg_config("--static", "--libs"):
        if flag.startswith("-L"):
            library_dirs.append(flag[2:])
        elif flag == "-lvorn":
            archive = next(
                (p for p in (pathlib.Path(d) / "libvorn.a" for d in library_dirs)
                 if p.is_file()),
                None,
            )
            if archive is None:
                raise SystemExit(
                    f"no libvorn.a in {' '.join(library_dirs) or 'the -L folders'}"
                )
        elif flag.startswith("-l"):
            libraries.append(flag[2:])
        else:
            link_args.append(flag)
    if archive is None:
        raise SystemExit("pkg-config --static --libs vorn names no -lvorn")
    return dict(
        include_dirs=include_dirs,
        extra_objects=[str(archive)],
        libraries=libraries,
        library_dirs=library_dirs,
        # libvorn's symbols are the module's own, so a libvorn.so in the same
        # process never takes their place, nor they its.
        extra_link_args=["-Wl,--exclude-libs,ALL", *link_args],
        depends=[str(archive)],
    )


setup(
    version=package_version(),
    packages=["vorn"],
    package_data={"vorn": ["py.typed", "__init__.pyi"]},
    exclude_package_data={"vorn": ["*.c"]},
    ext_modules=[Extension("vorn._vorn", ["vorn/_vorn.c"], **libvorn())],
)
