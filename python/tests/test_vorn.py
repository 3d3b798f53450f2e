"""The package vorn: patches equal to vornmake's, every buffer type, the
error table, the file functions that never leave a partial output, threads.

VORNMAKE and VORNMEND name the built programs for the comparisons of patch
bytes and of the file functions' outcomes (the CMake test sets them);
without them those comparisons are skipped."""

import array
import errno
import importlib.util
import inspect
import io
import json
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
import time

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
    for name in ("make", "apply", "new_size", "make_file", "apply_file", "apply_stream"):
        function = getattr(vorn, name)
        assert function.__doc__ and "Raises" in function.__doc__, name
        inspect.signature(function)
    with pytest.raises(ValueError, match="threads"):
        vorn.make(OLD, NEW, threads=-1)
    with pytest.raises(TypeError):
        vorn.make(OLD, NEW, 2)  # threads is keyword-only
    package = pathlib.Path(vorn.__file__).parent
    assert (package / "py.typed").is_file() and (package / "__init__.pyi").is_file()


# --- inputs that change during a call ---------------------------------------

_SCRIBBLE = """
import mmap, random, sys, threading, time, vorn
call, which, threads, kind = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
rng = random.Random(7)
old = rng.randbytes(1 << 20)
new = bytearray(old)
for i in range(0, len(new), 977):
    new[i] ^= 0x5A
args = {"old": old, "new": bytes(new)}
if call == "apply":
    args["patch"] = vorn.make(old, args["new"])
    del args["new"]
target = bytearray(args[which])
if kind == "writable mmap":
    target = mmap.mmap(-1, len(target))
    target[:] = args[which]
# What the call is given: the buffer written to, or a read-only view of it.
args[which] = target if kind == "bytearray" else memoryview(target).toreadonly()
stop = threading.Event()

def scribble():
    # 4 KiB of zeros at a time, past the patch header, all over the buffer.
    i = 0
    while not stop.is_set():
        at = 64 + (i * 4096 * 7) % max(1, len(target) - 4096 - 64)
        target[at:at + 4096] = bytes(4096)
        i += 1
        time.sleep(0)  # lets the calling thread in between

t = threading.Thread(target=scribble)
t.start()
try:
    for _ in range(3):
        try:
            getattr(vorn, call)(*args.values(), threads=threads)
        except vorn.CorruptPatchError:
            pass
finally:
    stop.set()
    t.join()
print("returned")
"""


@pytest.mark.parametrize("threads", [0, 1])
@pytest.mark.parametrize("call, which, kind", [
    ("make", "old", "bytearray"), ("make", "new", "bytearray"),
    ("apply", "old", "bytearray"), ("apply", "patch", "bytearray"),
    # Read-only views whose bytes still change: only bytes and read-only
    # maps are read in place.
    ("make", "old", "read-only view"), ("make", "old", "writable mmap"),
])
def test_a_buffer_written_during_the_call_neither_crashes_nor_hangs(call, which, kind, threads):
    # Read in place, a bytearray zeroed piece by piece under the suffix sort
    # made the process die of SIGSEGV or abort (threads=0) or sort forever
    # (threads=1). The timeout only bounds a hang; the calls take well under
    # a second.
    run = subprocess.run([sys.executable, "-c", _SCRIBBLE, call, which, str(threads), kind],
                         capture_output=True, text=True, timeout=120,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert (run.returncode, run.stdout, run.stderr) == (0, "returned\n", "")


# --- declared sizes past a limit --------------------------------------------

def _header(size):
    return b"QUORLEN/BSDIFF43" + size.to_bytes(8, "big") + b"junk"


SIZES = {
    # name: (declared size, max_size, apply()'s detail, apply_file()'s
    # exception and detail)
    "2^64 - 1": (2**64 - 1, None, r"more than any file can hold \(9223372036854775807\)",
                 vorn.TooLargeError, "more than any file can hold (9223372036854775807)"),
    "2^63 + 5": (2**63 + 5, None, r"more than any file can hold \(9223372036854775807\)",
                 vorn.TooLargeError, "more than any file can hold (9223372036854775807)"),
    "2^63 + 5, capped": (2**63 + 5, 1000, "more than the limit of 1000",
                         vorn.TooLargeError, "more than the limit of 1000"),
    "2^40": (2**40, None, r"more than this machine's memory and swap \(\d+ bytes\)",
             MemoryError, "cannot allocate 1099511627776 bytes for the new file"),
    "2^40, capped": (2**40, 2**30, "more than the limit of 1073741824",
                     vorn.TooLargeError, "more than the limit of 1073741824"),
    "one past the cap": (len(NEW), len(NEW) - 1, f"more than the limit of {len(NEW) - 1}",
                         vorn.TooLargeError, f"more than the limit of {len(NEW) - 1}"),
}


@pytest.mark.parametrize("name", SIZES)
def test_a_size_past_a_limit_is_a_patch_error_naming_it(name, tmp_path):
    size, cap, detail, file_exc, file_detail = SIZES[name]
    patch = PATCH if size == len(NEW) else _header(size)
    with pytest.raises(vorn.TooLargeError) as info:
        vorn.apply(OLD, patch, max_size=cap)
    assert isinstance(info.value, ValueError)
    assert info.value.code == vorn.ERROR_TOO_LARGE
    assert re.fullmatch(f"the patch makes {size} bytes, {detail}", info.value.detail)
    (tmp_path / "old").write_bytes(OLD)
    (tmp_path / "patch").write_bytes(patch)
    (tmp_path / "out").write_bytes(b"kept")
    with pytest.raises(file_exc) as info:
        vorn.apply_file(tmp_path / "old", tmp_path / "out", tmp_path / "patch", max_size=cap)
    assert str(info.value).endswith(file_detail) and str(size) in str(info.value)
    assert (tmp_path / "out").read_bytes() == b"kept"
    assert sorted(os.listdir(tmp_path)) == ["old", "out", "patch"]


def test_max_size_lets_a_patch_up_to_it_through():
    assert vorn.apply(OLD, PATCH, max_size=len(NEW)) == NEW
    assert vorn.apply(OLD, PATCH, max_size=2**70) == NEW
    assert vorn.apply(b"", vorn.make(b"", b""), max_size=1) == b""
    for bad, error in [(0, ValueError), (-1, ValueError), (1.5, TypeError), ("9", TypeError)]:
        with pytest.raises(error, match="max_size"):
            vorn.apply(OLD, PATCH, max_size=bad)


# --- the file functions and the programs -------------------------------------

_FILE_CASES = """
import json, os, sys, vorn
work = sys.argv[1]
os.chdir(work)
results = {}
for name in sorted(os.listdir(".")):
    if not name.startswith("case-"):
        continue
    os.chdir(name)
    function, old, new, patch = open("call").read().split("|")
    try:
        getattr(vorn, function)(old, new, patch)
        results[name] = "ok"
    except OSError as e:
        results[name] = [e.errno, e.filename]
    os.chdir(work)
print(json.dumps(results))
"""

FILE_CASES = {
    # name: (call, (old, new, patch) paths, a file made first, errno or None,
    # the files beside the inputs after the call)
    "apply, read-only output": ("apply_file", ("old", "out", "patch"), "read-only out",
                                errno.EACCES, {"out": b"kept"}),
    "apply, read-only output is the old file": ("apply_file", ("ro", "ro", "patch"),
                                                "read-only ro", errno.EACCES, {"ro": OLD}),
    "apply, dangling symlink": ("apply_file", ("old", "link", "patch"), "link", None,
                                {"link": NEW, "target": NEW}),
    "apply, empty path": ("apply_file", ("old", "", "patch"), None, errno.ENOENT, {}),
    "make, read-only output": ("make_file", ("old", "new", "out"), "read-only out",
                               errno.EACCES, {"out": b"kept"}),
    "make, dangling symlink": ("make_file", ("old", "new", "link"), "link", None,
                               {"link": PATCH, "target": PATCH}),
    "make, empty path": ("make_file", ("old", "new", ""), None, errno.ENOENT, {}),
}


def _set_up_case(folder, call, paths, made):
    folder.mkdir(parents=True)
    os.chmod(folder, 0o777)
    for name, data in (("old", OLD), ("new", NEW), ("patch", PATCH)):
        (folder / name).write_bytes(data)
    if made == "link":
        os.symlink("target", folder / "link")
    elif made is not None:
        name = made.split()[-1]
        (folder / name).write_bytes(OLD if name == "ro" else b"kept")
        os.chmod(folder / name, 0o444)
    (folder / "call").write_text("|".join((call, *paths)))


def _as_unprivileged(command, work):
    """Runs command in work as the user 65534 when root, else as is."""
    if os.geteuid() == 0:
        if shutil.which("setpriv") is None:
            pytest.skip("running as root without setpriv to drop privileges")
        command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", *command]
    return subprocess.run(command, capture_output=True, text=True, cwd=work)


def _outputs(folder):
    """The files of a case folder but its inputs, by name."""
    return {p.name: p.read_bytes() for p in sorted(folder.iterdir())
            if p.name not in ("old", "new", "patch", "call")}


def test_file_functions_agree_with_the_programs(shared_dir):
    # Python and the programs each run as an unprivileged user, on their own
    # copy of every case.
    for side in ("python", "program"):
        for i, (call, paths, made, _, _) in enumerate(FILE_CASES.values()):
            _set_up_case(shared_dir / side / f"case-{i}", call, paths, made)
        os.chmod(shared_dir / side, 0o777)
    site = shared_dir / "site"
    shutil.copytree(pathlib.Path(vorn.__file__).parent, site / "vorn")
    run = _as_unprivileged(["env", f"PYTHONPATH={site}", sys.executable, "-c", _FILE_CASES,
                            str(shared_dir / "python")], shared_dir)
    assert (run.returncode, run.stderr) == (0, "")
    results = json.loads(run.stdout)
    programs = {"make_file": os.environ.get("VORNMAKE"), "apply_file": os.environ.get("VORNMEND")}
    for i, (name, (call, paths, _, number, after)) in enumerate(FILE_CASES.items()):
        case = shared_dir / "python" / f"case-{i}"
        output = paths[2] if call == "make_file" else paths[1]
        assert (name, results[f"case-{i}"]) == (name, "ok" if number is None else [number, output])
        assert (name, _outputs(case)) == (name, after)
        if programs[call]:
            there = shared_dir / "program" / f"case-{i}"
            ran = _as_unprivileged([programs[call], *paths], there)
            assert (name, ran.returncode) == (name, 0 if number is None else 1), ran.stderr
            assert (name, _outputs(there)) == (name, after)
    if not all(programs.values()):
        pytest.skip("VORNMAKE or VORNMEND is not set: the programs are not compared")


# --- errors and stubs --------------------------------------------------------

def test_errors_made_by_user_code_have_a_code_and_a_detail():
    for cls, code in [(vorn.Error, vorn.ERROR_INTERNAL), (vorn.BadMagicError, vorn.ERROR_BAD_MAGIC),
                      (vorn.CorruptPatchError, vorn.ERROR_CORRUPT),
                      (vorn.TooLargeError, vorn.ERROR_TOO_LARGE)]:
        assert (cls().code, cls().detail, cls("boom").detail, str(cls("boom"))) == \
            (code, "", "boom", "boom")
        assert cls("boom", vorn.ERROR_FILE).code == vorn.ERROR_FILE
    assert issubclass(vorn.TooLargeError, ValueError)


def test_stubs_match_the_module_and_catch_misuse(tmp_path):
    if shutil.which("stubgen") is None and importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed (python3-mypy): the stubs are not checked")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), MYPY_CACHE_DIR=str(tmp_path))
    stubtest = subprocess.run([sys.executable, "-m", "mypy.stubtest", "vorn"],
                              capture_output=True, text=True, env=env, cwd=tmp_path)
    assert stubtest.returncode == 0, stubtest.stdout + stubtest.stderr
    (tmp_path / "use.py").write_text(
        "import vorn\n"
        "vorn.make(b'old', bytearray(b'new'), threads=1)\n"
        "vorn.apply(memoryview(b'old'), b'patch', max_size=None)\n"
        "vorn.make('text', b'new')\n"
        "vorn.apply_file('old', 'new', 'patch', max_size='9')\n"
        "code: int = vorn.Error('x').code\n")
    mypy = subprocess.run([sys.executable, "-m", "mypy", "--no-error-summary", "use.py"],
                          capture_output=True, text=True, env=env, cwd=tmp_path)
    errors = [line.split(":")[1] for line in mypy.stdout.splitlines() if ": error:" in line]
    assert errors == ["4", "5"], mypy.stdout + mypy.stderr


# --- progress and interruption -----------------------------------------------

def _calls(files):
    """Each call on the test pair: (name, function, args, its stages)."""
    f = lambda name: str(files / name)  # noqa: E731
    return [
        ("make", vorn.make, (OLD, NEW), ["sorting", "scanning", "compressing"]),
        ("apply", vorn.apply, (OLD, PATCH), ["applying"]),
        ("make_file", vorn.make_file, (f("old"), f("new"), f("made")),
         ["reading", "sorting", "scanning", "compressing"]),
        ("apply_file", vorn.apply_file, (f("old"), f("rebuilt"), f("patch")),
         ["reading", "applying", "writing"]),
    ]


@pytest.mark.parametrize("threads", [0, 1])
def test_progress_tells_each_stage_in_order_up_to_its_total(files, threads):
    for name, function, args, stages in _calls(files):
        reports = []
        result = function(*args, threads=threads,
                          progress=lambda *report: reports.append(report))
        assert result == {"make": PATCH, "apply": NEW}.get(name)
        assert [s for i, (s, _, _) in enumerate(reports)
                if i == 0 or s != reports[i - 1][0]] == stages, name
        for stage in stages:
            mine = [(done, total) for s, done, total in reports if s == stage]
            assert all(isinstance(v, int) for pair in mine for v in pair)
            assert len({total for _, total in mine}) == 1, (name, stage)
            assert [d for d, _ in mine] == sorted(d for d, _ in mine), (name, stage)
            assert mine[0][0] == 0 and mine[-1][0] == mine[-1][1] > 0, (name, stage)
    assert (files / "made").read_bytes() == PATCH
    assert (files / "rebuilt").read_bytes() == NEW


def test_an_exception_in_progress_stops_the_call_and_leaves_nothing(files):
    class Stop(Exception):
        pass

    for name, function, args, stages in _calls(files):
        for stage in stages:
            for output in ("missing", "existing"):
                out = files / ("made" if name == "make_file" else "rebuilt")
                if output == "existing":
                    out.write_bytes(b"kept")
                reports = []

                def progress(s, done, total):
                    reports.append(s)
                    if s == stage:
                        raise Stop(stage)

                with pytest.raises(Stop) as info:
                    function(*args, progress=progress)
                assert str(info.value) == stage
                # Not called again once it raised.
                assert reports[-1] == stage and reports.count(stage) == 1, (name, stage)
                kept = [out.name] if output == "existing" else []
                assert sorted(os.listdir(files)) == sorted(["dir", "new", "old", "patch", *kept]), \
                    (name, stage, output)
                if output == "existing":
                    assert out.read_bytes() == b"kept", (name, stage)
                    out.unlink()
    for bad in (3, "sorting"):
        with pytest.raises(TypeError, match="progress must be None or a callable"):
            vorn.make(OLD, NEW, progress=bad)
    assert vorn.make(OLD, NEW, progress=None) == PATCH


# The call reads its old file from a pipe, which is sent a first MiB, then
# SIGINT, then more every 10 ms until the call stops reading: a signal that
# lands during the call whatever the machine's speed.
_INTERRUPTED = """
import os, signal, sys, threading, time, vorn
call, with_progress, work = sys.argv[1], sys.argv[2] == "progress", sys.argv[3]
os.chdir(work)
os.mkfifo("old")
data = open("data", "rb").read()
reports = []

def feed():
    try:
        with open("old", "wb") as pipe:
            pipe.write(data)
            pipe.flush()
            os.kill(os.getpid(), signal.SIGINT)
            for _ in range(3000):
                time.sleep(0.01)
                pipe.write(data[:65536])
                pipe.flush()
    except BrokenPipeError:
        pass

feeder = threading.Thread(target=feed)
feeder.start()
args = ("old", "data", "out") if call == "make_file" else ("old", "out", "patch")
try:
    getattr(vorn, call)(*args, progress=(lambda *r: reports.append(r)) if with_progress else None)
    print("returned")
except KeyboardInterrupt:
    print("KeyboardInterrupt", sorted(os.listdir(".")), bool(reports) == with_progress)
feeder.join()
"""


@pytest.mark.parametrize("with_progress", ["progress", "none"])
@pytest.mark.parametrize("call", ["make_file", "apply_file"])
@pytest.mark.parametrize("output", ["missing", "existing"])
def test_sigint_raises_keyboard_interrupt_at_the_next_report(tmp_path, call, with_progress,
                                                             output):
    data = random.Random(5).randbytes(1 << 20)
    (tmp_path / "data").write_bytes(data)
    (tmp_path / "patch").write_bytes(vorn.make(data, data[::-1]))
    if output == "existing":
        (tmp_path / "out").write_bytes(b"kept")
    run = subprocess.run([sys.executable, "-c", _INTERRUPTED, call, with_progress, str(tmp_path)],
                         capture_output=True, text=True, timeout=120,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    left = sorted(["data", "old", "patch", *(["out"] if output == "existing" else [])])
    assert (run.returncode, run.stdout, run.stderr) == (0, f"KeyboardInterrupt {left} True\n", "")
    if output == "existing":
        assert (tmp_path / "out").read_bytes() == b"kept"


def test_sigint_in_progress_itself_raises_from_a_buffer_call():
    # Python runs the handler inside the callable, whose KeyboardInterrupt
    # is the call's.
    import signal
    def progress(stage, done, total):
        if stage == "scanning":
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(1)  # the handler runs before this returns
    with pytest.raises(KeyboardInterrupt):
        vorn.make(OLD, NEW, progress=progress)


# --- apply_stream: file objects ----------------------------------------------

class _Trickle:
    """A file object over bytes that moves at most `step` bytes a call:
    short readinto(), short read() and write() that takes part."""

    def __init__(self, data=b"", step=1000):
        self.data, self.at, self.step = bytearray(data), 0, step

    def seek(self, offset, whence=0):
        self.at = offset + (len(self.data) if whence == 2 else 0)
        return self.at

    def readinto(self, buffer):
        n = len(self.data[self.at:self.at + min(len(buffer), self.step)])
        buffer[:n] = self.data[self.at:self.at + n]
        self.at += n
        return n

    def read(self, size):
        chunk = bytes(self.data[self.at:self.at + min(size, self.step)])
        self.at += len(chunk)
        return chunk

    def write(self, data):
        self.data += data[:self.step]
        return min(len(data), self.step)


def _stream_files(kind, old, patch, tmp_path):
    """old_file, patch_file, new_file of a kind, and how to read the new."""
    if kind == "BytesIO":
        new = io.BytesIO()
        return io.BytesIO(old), io.BytesIO(patch), new, new.getvalue
    if kind == "trickle":
        new = _Trickle(step=777)
        return _Trickle(old), _Trickle(patch, step=7), new, lambda: bytes(new.data)
    (tmp_path / "old").write_bytes(old)
    (tmp_path / "patch").write_bytes(patch)
    buffering = 0 if kind == "raw files" else -1
    files = [open(tmp_path / name, mode, buffering=buffering)
             for name, mode in (("old", "rb"), ("patch", "rb"), ("new", "wb"))]

    def result():
        for f in files:
            f.close()
        return (tmp_path / "new").read_bytes()
    return (*files, result)


STREAM_KINDS = ["BytesIO", "trickle", "files", "raw files"]


@pytest.mark.parametrize("kind", STREAM_KINDS)
@pytest.mark.parametrize("threads", [0, 1])
def test_apply_stream_rebuilds_what_apply_rebuilds(kind, threads, tmp_path):
    for name, (old, new) in PAIRS.items():
        patch = vorn.make(old, new)
        old_file, patch_file, new_file, result = _stream_files(kind, old, patch, tmp_path)
        assert vorn.apply_stream(old_file, patch_file, new_file, threads=threads) is None
        assert result() == vorn.apply(old, patch) == new, name
    # Bad patches fail as apply() fails; a bad header before any write.
    for name, (patch, exc, code, detail) in BAD_PATCHES.items():
        old_file, patch_file, new_file, result = _stream_files(kind, OLD, patch, tmp_path)
        with pytest.raises(exc) as info:
            vorn.apply_stream(old_file, patch_file, new_file, threads=threads)
        assert (info.value.code, info.value.detail) == (code, detail), name
        if len(patch) <= len(HEADER):
            assert result() == b"", name


def test_apply_stream_raises_what_a_file_object_raised(tmp_path):
    class Failing(_Trickle):
        """Fails its method `method` from call `fail_at` on."""

        def __init__(self, data, method, fail_at):
            super().__init__(data, step=1 << 20)
            self.method, self.fail_at, self.calls = method, fail_at, 0

        def _count(self, name):
            if name == self.method:
                self.calls += 1
                if self.calls >= self.fail_at:
                    raise OSError(errno.EIO, name + " failed")

        def readinto(self, buffer):
            self._count("readinto")
            return super().readinto(buffer)

        def read(self, size):
            self._count("read")
            return super().read(size)

        def write(self, data):
            self._count("write")
            return super().write(data)

    cases = [("old", "readinto", 2), ("patch", "read", 2), ("new", "write", 1)]
    for which, method, fail_at in cases:
        files = {"old": _Trickle(OLD, 1 << 20), "patch": _Trickle(PATCH, 1 << 20),
                 "new": _Trickle(step=1 << 20)}
        files[which] = Failing(files[which].data, method, fail_at)
        with pytest.raises(OSError, match=method + " failed"):
            vorn.apply_stream(files["old"], files["patch"], files["new"])
    # An old file that cannot seek, and one shorter than it said.
    read_end, write_end = os.pipe()
    os.close(write_end)
    with open(read_end, "rb") as pipe, pytest.raises(io.UnsupportedOperation):
        vorn.apply_stream(pipe, io.BytesIO(PATCH), io.BytesIO())

    class Shrunk(_Trickle):
        def seek(self, offset, whence=0):
            return super().seek(offset, whence) + (len(OLD) if whence == 2 else 0)
    with pytest.raises(vorn.Error) as info:
        vorn.apply_stream(Shrunk(OLD[: len(OLD) // 2]), io.BytesIO(PATCH), io.BytesIO())
    assert type(info.value) is vorn.Error and "old file" in info.value.detail


def test_apply_stream_takes_max_size_and_progress():
    new = io.BytesIO()
    with pytest.raises(vorn.TooLargeError):
        vorn.apply_stream(io.BytesIO(OLD), io.BytesIO(PATCH), new, max_size=len(NEW) - 1)
    assert new.getvalue() == b""
    reports = []
    vorn.apply_stream(io.BytesIO(OLD), io.BytesIO(PATCH), new, max_size=len(NEW),
                      progress=lambda *report: reports.append(report))
    assert new.getvalue() == NEW
    assert reports[0][:2] == ("applying", 0) and reports[-1][1] == reports[-1][2] == len(NEW)
