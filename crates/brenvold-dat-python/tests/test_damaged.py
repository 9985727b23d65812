"""Damaged archives: every damaged layout of the C++ tests, and byte-patched copies of a sample,
raise DatError from some call and never crash the interpreter."""

import json
import struct
import subprocess
import sys
from pathlib import Path

import pytest

import brenvold_dat
from conftest import run_tool

HERE = Path(__file__).resolve().parent


def exercise(paths):
    """{path: [exceptions met]} from a child interpreter that runs every API over each archive."""
    r = subprocess.run([sys.executable, str(HERE / "exercise.py"), *map(str, paths)], capture_output=True, text=True)
    results = [json.loads(line) for line in r.stdout.splitlines()]
    done = len(results)
    assert r.returncode == 0, (f"the child died (status {r.returncode}) on "
                               f"{paths[done] if done < len(paths) else '?'}:\n{r.stderr[-3000:]}")
    return {Path(x["archive"]).name: x["met"] for x in results}


def test_damaged_archives_of_the_cpp_tests(corpus, tool):
    """No crash on any of them, and the module fails exactly where the tool does: opening, reading
    a file's stored bytes (`cat --raw`), decoding a Region (`dump`), and verify() finds what
    `verify` finds."""
    met = exercise(list(corpus.values()))
    assert set(met) == set(corpus)
    for name, path in corpus.items():
        tool_opens = run_tool(tool, "info", path, check=False).returncode == 0
        try:
            a = brenvold_dat.open(path)
        except brenvold_dat.DatError:
            assert not tool_opens, name
            continue
        assert tool_opens, name
        with a:
            # The directory in ascending id, as `ls` lists it, however its nodes were laid out.
            listing = json.loads(run_tool(tool, "ls", path, "--json").stdout)
            assert a.ids() == [e["id"] for e in listing], name
            rows = a.entries()
            assert [{field: row[field].item() for field in rows.dtype.names} for row in rows] == listing, name
            verified = json.loads(run_tool(tool, "verify", path, "--json", check=False).stdout)
            faults = a.verify()
            assert [f.to_dict() for f in faults] == verified["problems"], name
            assert [f.to_dict() for f in a.verify(jobs=3)] == verified["problems"], name
            for f in faults:
                if isinstance(f, brenvold_dat.FileFault):
                    assert str(f).startswith(f"0x{f.id:08X}: {f.kind_text}: ")
                else:
                    assert f.id is None and str(f).startswith(f"{f.kind_text}: ")
            # The tool hands out no file that verify flags; read() and read_stored() give what the
            # library's reads give: stored bytes come out of both unless verify() finds the chain at fault.
            flagged = {f.id for f in faults if f.kind in ("chain_past_end", "looping_chain", "read_error")}
            for id_ in a.ids():
                tool_reads = run_tool(tool, "cat", path, f"{id_:08X}", "--raw", check=False).returncode == 0
                assert tool_reads == (succeeds(lambda: a.read_stored(id_)) and id_ not in flagged), (name, hex(id_))
                # read() gives the stored bytes, decompressed when compressed, or read_stored()'s error.
                try:
                    stored = a.read_stored(id_)
                except brenvold_dat.DatError as e:
                    with pytest.raises(brenvold_dat.DatError) as caught:
                        a.read(id_)
                    assert (str(caught.value), caught.value.debug_text) == (str(e), e.debug_text), (name, hex(id_))
                else:
                    want = brenvold_dat.decompress_lrs(stored) if a.entry(id_).compressed else stored
                    assert a.read(id_) == want, (name, hex(id_))
                if id_ >> 24 == 0x13:
                    tool_decodes = run_tool(tool, "dump", path, f"{id_:08X}", check=False).returncode == 0
                    assert tool_decodes == succeeds(lambda: a.region(id_)), (name, hex(id_))
        if name.startswith("ok-"):
            assert not met[name], name
    # The damage the library finds, at open or later: most of the damaged archives.
    assert sum(bool(met[n]) for n in corpus if n.startswith("bad-")) >= 15
    assert any(f.kind == "short_decompression" for f in brenvold_dat.open(corpus["bad-compressed"]).verify())


def succeeds(call):
    try:
        call()
        return True
    except brenvold_dat.DatError:
        return False


def test_patched_samples(sample, tmp_path):
    image = sample.read_bytes()
    header = 320
    root = struct.unpack_from("<I", image, header + 32)[0]
    block_size = struct.unpack_from("<I", image, header + 4)[0]

    def patched(name, data):
        path = tmp_path / name
        path.write_bytes(data)
        return path

    def with_u32(data, at, value):
        data = bytearray(data)
        data[at:at + 4] = struct.pack("<I", value)
        return bytes(data)

    first_block = block_size  # the sample's first chain starts at the first block after the header's
    cases = {
        **{f"truncated-{n}": patched(f"truncated-{n}.dat", image[:n])
           for n in (0, 100, 330, header + 79, root + 100, len(image) - 500)},
        "zeros": patched("zeros.dat", bytes(len(image))),
        "text": patched("text.dat", b"just some words on a line\n" * 400),
        "root-past-the-end": patched("root-past-the-end.dat", with_u32(image, header + 32, 0xFFFFFF00)),
        "root-inside-a-block": patched("root-inside.dat", with_u32(image, header + 32, root + 7)),
        "chain-links-to-itself": patched("chain-loop.dat", with_u32(image, first_block, first_block)),
        "chain-past-the-end": patched("chain-past.dat", with_u32(image, first_block, 0x7FFFFC00)),
    }
    met = exercise(list(cases.values()))
    for name, path in cases.items():
        if name == "zeros":
            continue  # a header of zeros is an empty archive: block size 0, no directory
        assert met[path.name], f"{name}: no DatError from any call"
    with brenvold_dat.open(cases["zeros"]) as a:
        assert len(a) == 0 and a.header.block_size == 0
