"""The build of the extension module vorn._vorn on the static libvorn.

libvorn is found through pkg-config: `pkg-config --cflags vorn` and
`pkg-config --static --libs vorn`, so the link line carries whatever the
static library needs. An installed libvorn of the package's version
(libvorn-dev, or a `cmake --install` prefix on PKG_CONFIG_PATH) serves, and
so does a CMake build of the source tree: its BUILD/lib holds
vorn-uninstalled.pc, which pkg-config prefers once BUILD/lib is on
PKG_CONFIG_PATH. Where pkg-config finds neither and this folder sits in the
source tree, the build configures the tree with CMake in a temporary folder
and builds its libvorn.a there. The archive is linked by its path, never the
shared library, and its symbols stay inside the module. The CMake build of
the Debian package runs this same file.

Nothing is written into the source folder, so a read-only checkout builds
too: setuptools' build and egg-info folders default to a temporary folder,
removed when the build ends (an explicit --build-base still chooses).
"""

import ast
import atexit
import os
import pathlib
import shlex
import shutil
import subprocess
import tempfile

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = pathlib.Path(__file__).resolve().parent
TREE = HERE.parent


def package_version() -> str:
    """__version__ of vorn/__init__.py, read without importing it."""
    tree = ast.parse((HERE / "vorn" / "__init__.py").read_text())
    for node in tree.body:
        if isinstance(node, ast.Assign) and any(
            getattr(t, "id", None) == "__version__" for t in node.targets
        ):
            return ast.literal_eval(node.value)
    raise SystemExit("vorn/__init__.py sets no __version__")


VERSION = package_version()


def pkg_config(*args: str, env: dict[str, str] | None = None) -> list[str]:
    command = [os.environ.get("PKG_CONFIG", "pkg-config"), *args, "vorn"]
    try:
        run = subprocess.run(command, check=True, capture_output=True,
                             text=True, env=env)
    except OSError as e:
        raise SystemExit(f"cannot run {command[0]}: {e}") from None
    except subprocess.CalledProcessError as e:
        raise SystemExit(f"{' '.join(command)} failed: {e.stderr.strip()}") from None
    return shlex.split(run.stdout)


def pkg_config_finds_libvorn(env: dict[str, str] | None = None) -> bool:
    """Whether pkg-config knows a libvorn of this package's version."""
    command = [os.environ.get("PKG_CONFIG", "pkg-config"),
               f"--exact-version={VERSION}", "vorn"]
    try:
        return subprocess.run(command, capture_output=True, env=env).returncode == 0
    except OSError:
        return False


def build_tree_libvorn(folder: pathlib.Path) -> dict[str, str]:
    """Builds the tree's static libvorn in `folder` with CMake; returns the
    environment under which pkg-config finds it."""
    if not (TREE / "CMakeLists.txt").is_file() or not (TREE / "lib" / "vorn.cc").is_file():
        raise SystemExit(
            f"pkg-config finds no libvorn {VERSION}, and {HERE} is not in the "
            "source tree, whose libvorn the build could make. Install "
            "libvorn-dev, or put the lib/pkgconfig folder of an installed "
            "libvorn, or the lib folder of a CMake build of the tree, on "
            "PKG_CONFIG_PATH.")
    cmake = shutil.which(os.environ.get("CMAKE", "cmake"))
    if cmake is None:
        raise SystemExit(f"pkg-config finds no libvorn {VERSION}, and there is "
                         "no cmake to build the tree's (scripts/install-deps.sh)")
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(len(os.sched_getaffinity(0)))
    print(f"pkg-config finds no libvorn {VERSION}: building the tree's in {folder}")
    steps = [
        [cmake, "-S", str(TREE), "-B", str(folder), "-DCMAKE_BUILD_TYPE=Release",
         "-DVORN_BUILD_TESTS=OFF", "-DVORN_BUILD_BENCH=OFF", "-DVORN_BUILD_PYTHON=OFF"],
        [cmake, "--build", str(folder), "--target", "vorn_static_archive",
         "--parallel", jobs],
    ]
    for step in steps:
        if subprocess.run(step).returncode != 0:
            raise SystemExit(f"building libvorn failed: {' '.join(step)}")
    env = dict(os.environ)
    env["PKG_CONFIG_PATH"] = os.pathsep.join(
        p for p in (str(folder / "lib"), env.get("PKG_CONFIG_PATH")) if p)
    return env


def libvorn(env: dict[str, str] | None) -> dict[str, list[str]]:
    """The Extension's arguments for a static link of libvorn."""
    include_dirs: list[str] = []
    library_dirs: list[str] = []
    libraries: list[str] = []
    link_args: list[str] = []
    for flag in pkg_config("--cflags", env=env):
        if flag.startswith("-I"):
            include_dirs.append(flag[2:])
    archive = None
    for flag in pkg_config("--static", "--libs", env=env):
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


class BuildOnLibvorn(build_ext):
    """build_ext that finds (or builds) libvorn only when the module is
    built, not for every metadata step pip runs."""

    def run(self) -> None:
        env = None
        if not pkg_config_finds_libvorn():
            env = build_tree_libvorn(pathlib.Path(self.build_temp).resolve() / "libvorn")
        for ext in self.extensions:
            for key, values in libvorn(env).items():
                getattr(ext, key).extend(values)
        super().run()


# setuptools' working folders, out of the source folder.
scratch = tempfile.mkdtemp(prefix="vorn-setup-")
atexit.register(shutil.rmtree, scratch, ignore_errors=True)

setup(
    version=VERSION,
    packages=["vorn"],
    package_data={"vorn": ["py.typed", "__init__.pyi"]},
    exclude_package_data={"vorn": ["*.c"]},
    ext_modules=[Extension("vorn._vorn", ["vorn/_vorn.c", "vorn/_stream.c"],
                           depends=["vorn/_vorn.h"])],
    cmdclass={"build_ext": BuildOnLibvorn},
    options={"build": {"build_base": os.path.join(scratch, "build")},
             "egg_info": {"egg_base": scratch}},
)
