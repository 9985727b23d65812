"""Timings of the Python module for bench/run, printed as key=value on one line (best of
--repeat runs, wall clock):

    bench_python.py entries ARCHIVE   entries_seconds: Archive.entries() on an open archive
    bench_python.py scan ARCHIVE      scan_seconds, stored_bytes, rate_gbps: iter_files() to the end
    bench_python.py threads ARCHIVE   one_seconds, two_seconds: read() of every file, 1 and 2 threads
    bench_python.py hashlib ARCHIVE   one_seconds, two_seconds: the interpreter's own hashlib.sha256
                                      (which lets go of the lock from 2 KiB on) over buffers of the
                                      sizes of every file's content, 1 and 2 threads: what handing
                                      the lock over once per call costs on this machine
"""

import argparse
import hashlib
import threading
import time

import brenvold_dat


def best(repeat, run):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        run()
        times.append(time.perf_counter() - t0)
    return min(times)


def read_all(a, ids, threads):
    # Contiguous runs of the archive, so that each thread's reads go forward as one thread's do.
    step = (len(ids) + threads - 1) // threads
    parts = [ids[k * step:(k + 1) * step] for k in range(threads)]

    def work(part):
        for i in part:
            a.read(i)

    workers = [threading.Thread(target=work, args=(p,)) for p in parts]
    for w in workers:
        w.start()
    for w in workers:
        w.join()


def hash_all(buffer, sizes, threads):
    step = (len(sizes) + threads - 1) // threads
    parts = [sizes[k * step:(k + 1) * step] for k in range(threads)]

    def work(part):
        sha256 = hashlib.sha256
        for n in part:
            sha256(buffer[:n]).digest()

    workers = [threading.Thread(target=work, args=(p,)) for p in parts]
    for w in workers:
        w.start()
    for w in workers:
        w.join()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("what", choices=["entries", "scan", "threads", "hashlib"])
    p.add_argument("archive")
    p.add_argument("--repeat", type=int, default=3)
    args = p.parse_args()
    with brenvold_dat.open(args.archive) as a:
        if args.what == "entries":
            print(f"entries_seconds={best(args.repeat, a.entries):.6f} files={len(a)}")
        elif args.what == "scan":
            stored = int(a.entries()["size"].sum(dtype="u8"))

            def scan():
                for _ in a.iter_files():
                    pass

            t = best(args.repeat, scan)
            print(f"scan_seconds={t:.6f} stored_bytes={stored} rate_gbps={stored / t / 1e9:.3f}")
        else:
            rows = a.entries()
            ids = rows["id"][rows["offset"].argsort(kind="stable")].tolist()  # by offset, as C++ readers go
            one = two = float("inf")
            if args.what == "threads":
                run = lambda k: read_all(a, ids, k)  # noqa: E731
            else:
                sizes = [len(a.read(i)) for i in ids]
                buffer = memoryview(bytes(range(256)) * (max(sizes, default=0) // 256 + 1))
                run = lambda k: hash_all(buffer, sizes, k)  # noqa: E731
            for _ in range(args.repeat):  # interleaved, so that a busy machine slows both alike
                one = min(one, best(1, lambda: run(1)))
                two = min(two, best(1, lambda: run(2)))
            print(f"one_seconds={one:.6f} two_seconds={two:.6f} files={len(ids)}")


if __name__ == "__main__":
    main()
