"""The package vorn: patches equal to vornmake's, every buffer type, the
error table, the file functions that never leave a partial output, threads.

VORNMAKE names the built vornmake for the comparison of patch bytes (the
CMake test sets it); without it that comparison is skipped."""

import array
import errno
import inspect
import mmap
import os
import pathlib
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading

import pytest

import vorn


def _pairs():
    rng = random.Random(7)
    base = rng.randbytes(300_000)
    edited = bytearray(base)
    for i in range(0, len(edited), 977):
        edited[i] ^= 0x5A
    edited[1000:1000] = base[5000:9000]
    text = b"one two three four five six seven eight nine"
    return {
        "both empty": (b"", b""),
        "empty old": (b"", b"brand new contents"),
        "empty new": (b"old contents", b""),
        "text edit": (text, text.replace(b"three", b"THREE") + b" ten"),
        "random edited": (base, bytes(edited)),
    }


PAIRS = _pairs()
OLD, NEW = PAIRS["random edited"]
PATCH = vorn.make(OLD, NEW)


@pytest.mark.parametrize("name", PAIRS)
def test_round_trip_gives_vornmakes_bytes(name, tmp_path):
    old, new = PAIRS[name]
    patch = vorn.make(old, new)
    assert vorn.new_size(patch) == len(new)
    assert vorn.apply(old, patch) == new
    assert vorn.make(old, new, threads=1) == patch
    program = os.environ.get("VORNMAKE")
    if not program:
        pytest.skip("VORNMAKE is not set: no vornmake to compare with")
    (tmp_path / "old").write_bytes(old)
    (tmp_path / "new").write_bytes(new)
    subprocess.run([program, "old", "new", "patch"], cwd=tmp_path, check=True,
                   capture_output=True)
    assert (tmp_path / "patch").read_bytes() == patch


BUFFER_KINDS = ["bytes", "bytearray", "memoryview", "writable memoryview",
                "contiguous slice", "array", "read-only mmap", "writable mmap"]


def _buffer(kind, data, path):
    """data (not empty) as a buffer of the given kind."""
    if kind.endswith("mmap"):
        path.write_bytes(data)
        with open(path, "r+b") as f:
            access = mmap.ACCESS_READ if kind == "read-only mmap" else mmap.ACCESS_WRITE
            return mmap.mmap(f.fileno(), 0, access=access)
    return {
        "bytes": lambda: data,
        "bytearray": lambda: bytearray(data),
        "memoryview": lambda: memoryview(data),
        "writable memoryview": lambda: memoryview(bytearray(data)),
        "contiguous slice": lambda: memoryview(b"##" + data)[2:],
        "array": lambda: array.array("B", data),
    }[kind]()


@pytest.mark.parametrize("kind", BUFFER_KINDS)
def test_every_buffer_type_is_read_in_place(kind, tmp_path):
    old, new, patch = (_buffer(kind, data, tmp_path / name) for name, data in
                       (("old", OLD), ("new", NEW), ("patch", PATCH)))
    assert vorn.make(old, new) == PATCH
    assert vorn.apply(old, patch) == NEW
    assert vorn.new_size(patch) == len(NEW)
    # Items of more than a byte are read as their bytes.
    words = memoryview(bytearray(OLD[: len(OLD) // 4 * 4])).cast("I")
    assert vorn.apply(words, vorn.make(words, new)) == NEW


@pytest.mark.parametrize(
    "bad, error",
    [
        (memoryview(PATCH)[::2], BufferError),
        ("a str", TypeError),
        (None, TypeError),
        (12, TypeError),
    ],
)
def test_a_non_contiguous_buffer_or_a_non_buffer_is_refused(bad, error):
    with pytest.raises(error):
        vorn.make(bad, NEW)
    with pytest.raises(error):
        vorn.make(OLD, bad)
    with pytest.raises(error):
        vorn.apply(bad, PATCH)
    with pytest.raises(error):
        vorn.apply(OLD, bad)
    with pytest.raises(error):
        vorn.new_size(bad)


HEADER = b"QUORLEN/BSDIFF43" + len(NEW).to_bytes(8, "big")
BAD_PATCHES = {
    # name: (patch, exception, code, detail)
    "empty": (b"", vorn.CorruptPatchError, vorn.ERROR_CORRUPT, "the patch is empty"),
    "bad magic": (b"PK\x03\x04" + bytes(40), vorn.BadMagicError,
                  vorn.ERROR_BAD_MAGIC, "not a patch (bad magic)"),
    "magic cut": (b"QUORLEN/BS", vorn.CorruptPatchError, vorn.ERROR_CORRUPT,
                  "the patch header is cut short"),
    "header cut": (HEADER[:20], vorn.CorruptPatchError, vorn.ERROR_CORRUPT,
                   "the patch header is cut short"),
    "header only": (HEADER, vorn.CorruptPatchError, vorn.ERROR_CORRUPT,
                    "bzip2: compressed data ends before the end of the stream"),
    "records cut": (PATCH[:-5], vorn.CorruptPatchError, vorn.ERROR_CORRUPT,
                    "bzip2: compressed data ends before the end of the stream"),
    "records damaged": (PATCH[:40] + bytes([PATCH[40] ^ 0xFF]) + PATCH[41:],
                        vorn.CorruptPatchError, vorn.ERROR_CORRUPT,
                        "the records are damaged or cut short"),
}


@pytest.mark.parametrize("name", BAD_PATCHES)
def test_bad_patches_raise_their_error(name, tmp_path):
    patch, exc, code, detail = BAD_PATCHES[name]
    with pytest.raises(exc) as info:
        vorn.apply(OLD, patch)
    assert isinstance(info.value, vorn.Error)
    assert isinstance(info.value, ValueError)
    assert (info.value.code, info.value.detail, str(info.value)) == (code, detail, detail)
    if len(patch) < len(HEADER):
        with pytest.raises(exc, match=re.escape(detail)):
            vorn.new_size(patch)
    # The same through the files, which leave the output as it was. A file
    # shorter than the magic is no patch to them, as to vornmend.
    if name == "magic cut":
        exc, code, detail = vorn.BadMagicError, vorn.ERROR_BAD_MAGIC, "not a patch (bad magic)"
    (tmp_path / "old").write_bytes(OLD)
    (tmp_path / "patch").write_bytes(patch)
    (tmp_path / "out").write_bytes(b"kept")
    for out in ("out", "fresh"):
        with pytest.raises(exc) as info:
            vorn.apply_file(tmp_path / "old", tmp_path / out, tmp_path / "patch")
        assert (info.value.code, info.value.detail) == (code, detail)
    assert (tmp_path / "out").read_bytes() == b"kept"
    assert sorted(os.listdir(tmp_path)) == ["old", "out", "patch"]


def test_errors_pickle_with_their_code():
    import pickle
    with pytest.raises(vorn.BadMagicError) as info:
        vorn.apply(OLD, b"not a patch at all, no")
    again = pickle.loads(pickle.dumps(info.value))
    assert type(again) is vorn.BadMagicError
    assert (again.code, again.detail) == (vorn.ERROR_BAD_MAGIC, "not a patch (bad magic)")


@pytest.fixture
def files(tmp_path):
    (tmp_path / "old").write_bytes(OLD)
    (tmp_path / "new").write_bytes(NEW)
    (tmp_path / "patch").write_bytes(PATCH)
    (tmp_path / "dir").mkdir()
    return tmp_path


@pytest.mark.parametrize("convert", [str, os.fsencode, pathlib.Path],
                         ids=["str", "bytes", "PathLike"])
def test_file_functions_write_the_whole_output(files, convert):
    p = lambda name: convert(str(files / name))  # noqa: E731
    assert vorn.make_file(p("old"), p("new"), p("made"), threads=1) is None
    assert (files / "made").read_bytes() == PATCH
    vorn.apply_file(p("old"), p("rebuilt"), p("made"))
    assert (files / "rebuilt").read_bytes() == NEW
    # Over an existing output, which keeps its mode.
    os.chmod(files / "rebuilt", 0o640)
    (files / "rebuilt").write_bytes(b"older")
    vorn.apply_file(p("old"), p("rebuilt"), p("patch"))
    assert (files / "rebuilt").read_bytes() == NEW
    assert os.stat(files / "rebuilt").st_mode & 0o777 == 0o640
    # The output naming the old file: an update in place.
    vorn.apply_file(p("old"), p("old"), p("patch"))
    assert (files / "old").read_bytes() == NEW
    assert sorted(os.listdir(files)) == ["dir", "made", "new", "old", "patch", "rebuilt"]


def test_files_that_fail_raise_oserror_with_errno_and_filename(files):
    d = str(files)
    cases = [
        # (function, paths, errno, the path named)
        (vorn.make_file, ("missing", "new", "out"), errno.ENOENT, "missing"),
        (vorn.make_file, ("old", "missing", "out"), errno.ENOENT, "missing"),
        (vorn.make_file, ("dir", "new", "out"), errno.EISDIR, "dir"),
        (vorn.make_file, ("old", "new", "no/such"), errno.ENOENT, "no/such"),
        (vorn.apply_file, ("missing", "out", "patch"), errno.ENOENT, "missing"),
        (vorn.apply_file, ("old", "out", "missing"), errno.ENOENT, "missing"),
        (vorn.apply_file, ("old", "out", "dir"), errno.EISDIR, "dir"),
        (vorn.apply_file, ("old", "no/such", "patch"), errno.ENOENT, "no/such"),
        (vorn.apply_file, ("old", "dir", "patch"), errno.EISDIR, "dir"),
    ]
    for function, paths, number, named in cases:
        with pytest.raises(OSError) as info:
            function(*(os.path.join(d, p) for p in paths))
        assert not isinstance(info.value, vorn.Error)
        assert (info.value.errno, info.value.filename) == (number, os.path.join(d, named))
        assert info.value.strerror == os.strerror(number)
    with pytest.raises(FileNotFoundError):
        vorn.apply_file(files / "missing", files / "out", files / "patch")
    # The path comes back as given after os.fspath: bytes stay bytes.
    with pytest.raises(FileNotFoundError) as info:
        vorn.make_file(os.fsencode(d + "/missing"), d + "/new", d + "/out")
    assert info.value.filename == os.fsencode(d + "/missing")
    assert sorted(os.listdir(files)) == ["dir", "new", "old", "patch"]
    with pytest.raises(ValueError):
        vorn.make_file(d + "/old\0", d + "/new", d + "/out")
    with pytest.raises(TypeError):
        vorn.make_file(1, d + "/new", d + "/out")


_UNREADABLE = """
import sys, vorn
try:
    vorn.apply_file(sys.argv[1], sys.argv[2], sys.argv[3])
except PermissionError as e:
    print(e.errno, e.filename)
"""


@pytest.fixture
def shared_dir():
    """A folder under /tmp that every user may reach."""
    work = pathlib.Path(tempfile.mkdtemp(prefix="vorn-test-"))
    os.chmod(work, 0o777)
    yield work
    shutil.rmtree(work)


def test_an_unreadable_file_raises_permission_error(shared_dir):
    work = shared_dir
    (work / "old").write_bytes(OLD)
    (work / "patch").write_bytes(PATCH)
    os.chmod(work / "old", 0)
    args = [str(work / "old"), str(work / "out"), str(work / "patch")]
    command = [sys.executable, "-c", _UNREADABLE, *args]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    site = None
    if os.geteuid() == 0:
        if shutil.which("setpriv") is None:
            pytest.skip("running as root without setpriv to drop privileges")
        command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", *command]
        # The build folder may be out of that user's reach: it imports a copy.
        site = pathlib.Path(tempfile.mkdtemp(prefix="vorn-site-"))
        os.chmod(site, 0o755)
        shutil.copytree(pathlib.Path(vorn.__file__).parent, site / "vorn")
        env["PYTHONPATH"] = str(site)
    try:
        run = subprocess.run(command, capture_output=True, text=True, env=env, cwd=work)
    finally:
        if site is not None:
            shutil.rmtree(site)
    assert (run.returncode, run.stdout, run.stderr) == (0, f"{errno.EACCES} {args[0]}\n", "")
    assert sorted(os.listdir(work)) == ["old", "patch"]


def test_threads_make_and_apply_at_once():
    pairs = list(PAIRS.values()) * 3
    expected = [vorn.make(o, n) for o, n in pairs]
    results = [None] * len(pairs)

    def work(i):
        old, new = pairs[i]
        patch = vorn.make(old, new, threads=1 + i % 2)
        results[i] = (patch, vorn.apply(old, patch, threads=1))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(pairs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [(p, n) for p, (_, n) in zip(expected, pairs)]


def test_module_surface():
    assert vorn.__version__ == vorn.library_version
    assert issubclass(vorn.BadMagicError, (vorn.Error, ValueError))
    assert issubclass(vorn.CorruptPatchError, (vorn.Error, ValueError))
    assert not issubclass(vorn.Error, ValueError)
    for name in ("make", "apply", "new_size", "make_file", "apply_file"):
        function = getattr(vorn, name)
        assert function.__doc__ and "Raises" in function.__doc__, name
        inspect.signature(function)
    with pytest.raises(ValueError, match="threads"):
        vorn.make(OLD, NEW, threads=-1)
    with pytest.raises(TypeError):
        vorn.make(OLD, NEW, 2)  # threads is keyword-only
    package = pathlib.Path(vorn.__file__).parent
    assert (package / "py.typed").is_file() and (package / "__init__.pyi").is_file()
