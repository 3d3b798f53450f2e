"""Times the package vorn's calls, as bench/vorn_api_bench times libvorn's.

    python_bench.py make OLD NEW THREADS      seconds of vorn.make
    python_bench.py apply OLD PATCH THREADS   seconds of vorn.apply
    python_bench.py parallel N OLD PATCH      N threads each apply the patch
                                              (threads=1) ROUNDS times:
                                              seconds of them all
    python_bench.py loop CALLS OLD NEW        make and apply CALLS times (and
                                              fail twice each time): the
                                              resident memory now and then

Run it with PYTHONPATH on the built package (build/python/lib) or in an
environment that has vorn installed."""

import sys
import threading
import time

import vorn


def read(path):
    with open(path, "rb") as f:
        return f.read()


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def main(argv):
    what = argv[1]
    if what in ("make", "apply"):
        old, other, threads = read(argv[2]), read(argv[3]), int(argv[4])
        call = vorn.make if what == "make" else vorn.apply
        start = time.perf_counter()
        call(old, other, threads=threads)
        print(f"{time.perf_counter() - start:.4f}")
    elif what == "parallel":
        n, old, patch = int(argv[2]), read(argv[3]), read(argv[4])
        rounds = int(argv[5]) if len(argv) > 5 else 2

        def work():
            for _ in range(rounds):
                vorn.apply(old, patch, threads=1)

        workers = [threading.Thread(target=work) for _ in range(n)]
        start = time.perf_counter()
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        print(f"{time.perf_counter() - start:.4f}")
    elif what == "loop":
        calls, old, new = int(argv[2]), read(argv[3]), read(argv[4])
        cut = vorn.make(old, new)[:-3]
        for i in range(1, calls + 1):
            assert vorn.apply(old, vorn.make(old, new, threads=1), threads=1) == new
            # The error paths too: a patch cut short, a missing file.
            try:
                vorn.apply(old, cut)
            except vorn.CorruptPatchError:
                pass
            try:
                vorn.apply_file(argv[3], "/nonexistent/out", "/nonexistent/patch")
            except FileNotFoundError:
                pass
            if i in (100, calls // 10, calls // 2, calls):
                print(f"calls {i}: rss {rss_kib()} KiB", flush=True)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
