"""Timings of the Python module for bench/run, printed as key=value on one line (best of
--repeat runs, wall clock):

    bench_python.py entries ARCHIVE   entries_seconds: Archive.entries() on an open archive
    bench_python.py scan ARCHIVE      scan_seconds, stored_bytes, rate_gbps: iter_files() to the end
    bench_python.py threads ARCHIVE   one_seconds, two_seconds: read() of every file, 1 and 2 threads
"""

import argparse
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


def main():
    p = argparse.ArgumentParser()
    p.add_argument("what", choices=["entries", "scan", "threads"])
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
            for _ in range(args.repeat):  # interleaved, so that a busy machine slows both alike
                one = min(one, best(1, lambda: read_all(a, ids, 1)))
                two = min(two, best(1, lambda: read_all(a, ids, 2)))
            print(f"one_seconds={one:.6f} two_seconds={two:.6f} files={len(ids)}")


if __name__ == "__main__":
    main()
