"""Runs every API of the module over archives given on the command line and prints, for each, a
JSON line naming the exceptions met. Run in a child process by test_damaged.py, so that a crash
is seen as the child's death and the last line printed names the archive that caused it."""

import json
import sys

import brenvold_dat


def exercise(path):
    met = []

    def attempt(call):
        try:
            return call()
        except brenvold_dat.DatError as e:
            assert str(e) and e.kind and e.debug_text
            met.append(type(e).__name__ + ":" + e.kind)
        return None

    a = attempt(lambda: brenvold_dat.open(path))
    if a is None:
        return met
    with a:
        a.header.to_dict()
        ids = a.ids()
        assert len(a.entries()) == len(ids) == len(a)
        contents = {}
        for id_ in ids:
            a.entry(id_)
            content = contents[id_] = attempt(lambda: a.read(id_))
            stored = attempt(lambda: a.read_stored(id_))
            if stored is not None and content is not None and a.entry(id_).compressed:
                assert brenvold_dat.decompress_lrs(stored) == content
            # Salvage hands over what can be read of any file, a whole one as read() gives it.
            salvaged = a.read(id_, salvage=True)
            assert content is None or salvaged == content
            if id_ >> 24 == 0x13:
                attempt(lambda: a.region(id_))
                if content is not None:
                    attempt(lambda: brenvold_dat.Region.unpack(content))
        # The scan meets every file once, with read()'s content or read()'s failure, and goes on
        # after a failure.
        it = a.iter_files()
        scanned = {}
        while True:
            try:
                id_, content = next(it)
                scanned[id_] = content
            except StopIteration:
                break
            except brenvold_dat.DatError as e:
                met.append("iter_files:" + e.kind)
                scanned[e.id] = None
        assert scanned == contents
        list(a.regions())
        a.survey().report()
        for fault in a.verify(jobs=2):
            assert fault.kind and str(fault)
    return met


for path in sys.argv[1:]:
    print(json.dumps({"archive": path, "met": exercise(path)}), flush=True)
