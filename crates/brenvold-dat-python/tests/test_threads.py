"""One Archive used from many threads at once gives what one thread gets, closing it while other
threads read ends their calls cleanly, and every call may be made first by many threads at once."""

import os
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

import brenvold_dat


@pytest.fixture
def archive(sample):
    with brenvold_dat.open(sample) as a:
        yield a


def read_everything(a, order):
    return {id_: a.read(id_) for id_ in order}


def test_eight_threads_read_what_one_reads(archive):
    ids = archive.ids()
    alone = read_everything(archive, ids)
    orders = [ids[k:] + ids[:k] for k in range(8)]  # each thread starts elsewhere
    with ThreadPoolExecutor(8) as pool:
        for _ in range(25):
            for got in pool.map(lambda order: read_everything(archive, order), orders):
                assert got == alone


def test_scans_decodes_and_surveys_side_by_side(archive):
    expected = {
        "files": dict(archive.iter_files()),
        "regions": [(i, r.to_dict()) for i, r in archive.regions()],
        "report": archive.survey().report(),
        "entries": archive.entries().tobytes(),
        "stored": {i: archive.read_stored(i) for i in archive.ids()},
    }
    jobs = {
        "files": lambda: dict(archive.iter_files()),
        "regions": lambda: [(i, r.to_dict()) for i, r in archive.regions()],
        "report": lambda: archive.survey().report(),
        "entries": lambda: archive.entries().tobytes(),
        "stored": lambda: {i: archive.read_stored(i) for i in archive.ids()},
    }
    with ThreadPoolExecutor(8) as pool:
        futures = [(name, pool.submit(job)) for _ in range(10) for name, job in jobs.items()]
        for name, future in futures:
            assert future.result() == expected[name], name


def test_close_while_other_threads_read(sample):
    for _ in range(10):
        a = brenvold_dat.open(sample)
        ids = a.ids()
        expected = {i: a.read(i) for i in ids}
        started = threading.Barrier(5)
        outcomes = []

        def reader():
            started.wait()
            try:
                while True:
                    for i in ids:
                        assert a.read(i) == expected[i]
            except ValueError as e:
                outcomes.append(str(e))

        threads = [threading.Thread(target=reader) for _ in range(4)]
        for t in threads:
            t.start()
        started.wait()
        a.close()
        for t in threads:
            t.join()
        assert len(outcomes) == 4 and all("closed archive" in o for o in outcomes)


def test_one_iterator_shared_by_threads_gives_each_file_once(archive):
    """Threads that call next() on one FileIterator either get a file or are told it is busy."""
    it = archive.iter_files()
    got, busy = [], []
    lock = threading.Lock()

    def drain():
        while True:
            try:
                item = next(it)
            except StopIteration:
                return
            except ValueError:
                with lock:
                    busy.append(1)
                continue
            with lock:
                got.append(item[0])

    threads = [threading.Thread(target=drain) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(got) == archive.ids()


def test_a_child_forked_while_threads_read_reads_alike(archive):
    """fork() while other threads are in the middle of reads: the child (only the forking thread)
    reads every file as the parent does."""
    ids = archive.ids()
    expected = read_everything(archive, ids)
    stop = threading.Event()

    def reader():
        while not stop.is_set():
            read_everything(archive, ids)

    threads = [threading.Thread(target=reader) for _ in range(3)]
    for t in threads:
        t.start()
    try:
        for _ in range(5):
            pid = os.fork()
            if pid == 0:
                os._exit(0 if read_everything(archive, ids) == expected else 1)
            _, status = os.waitpid(pid, 0)
            assert os.waitstatus_to_exitcode(status) == 0
    finally:
        stop.set()
        for t in threads:
            t.join()


# Every public call, as a fresh interpreter's eight threads make it first (`a` an open Archive,
# `region` a Region id); nothing of the module has run before but open() and ids().
FIRST_CALLS = {
    "open": "brenvold_dat.open(path).close()",
    "decompress_lrs": "brenvold_dat.decompress_lrs(b'\\x04\\x00\\x00\\x00\\x03abcd')",
    "file_type_of": "brenvold_dat.file_type_of(region)",
    "Region.unpack": "brenvold_dat.Region.unpack(content)",
    "header": "a.header.to_dict()",
    "len": "len(a)",
    "contains": "region in a",
    "ids": "a.ids(0x13)",
    "entry": "a.entry(region).to_dict()",
    "entries": "a.entries()",
    "read": "a.read(region)",
    "read salvage": "a.read(region, salvage=True)",
    "read_stored": "a.read_stored(region)",
    "iter_files": "dict(a.iter_files())",
    "region": "a.region(region).to_dict()",
    "regions": "list(a.regions())",
    "survey": "a.survey().samples",
    "verify": "[f.to_dict() for f in a.verify(jobs=2)]",
    "path and repr": "(a.path, a.closed, repr(a))",
    "close": "a.close()",
}

FIRST_CALL_CHILD = """
import sys, threading, brenvold_dat
path = sys.argv[1]
a = brenvold_dat.open(path)
region = a.ids(0x13)[0]
content = open(sys.argv[2], "rb").read()
start = threading.Barrier(8)
failures = []
def call():
    start.wait()
    try:
        {call}
    except BaseException as e:
        failures.append(repr(e))
threads = [threading.Thread(target=call) for _ in range(8)]
for t in threads:
    t.start()
for t in threads:
    t.join()
assert not failures, failures
"""


def test_every_call_made_first_by_eight_threads_at_once(sample, tmp_path):
    """No call waits, holding the interpreter's lock, for something another thread can only finish
    with it (a one-time initialisation, say): each runs first in a fresh process from eight threads
    at once, and a hang fails the test by its timeout instead of blocking the run."""
    content = tmp_path / "region.bin"
    with brenvold_dat.open(sample) as a:
        content.write_bytes(a.read(a.ids(0x13)[0]))

    def run(name):
        script = FIRST_CALL_CHILD.replace("{call}", FIRST_CALLS[name])
        try:
            r = subprocess.run([sys.executable, "-c", script, str(sample), str(content)], capture_output=True,
                               text=True, timeout=60)
        except subprocess.TimeoutExpired:
            return f"{name}: still running after 60 s (a deadlock)"
        return None if r.returncode == 0 else f"{name}: exit status {r.returncode}\n{r.stderr[-2000:]}"

    with ThreadPoolExecutor(4) as pool:
        problems = [p for p in pool.map(run, FIRST_CALLS) if p]
    assert not problems, "\n".join(problems)
