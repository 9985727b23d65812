"""Damaged archives: every damaged layout of the C++ tests, and byte-patched copies of a sample,
raise DatError from some call and never crash the interpreter; a damaged file is never handed out
as whole; a file that is no archive is refused at open."""

import json
import random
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
            # The tool hands out no file that verify flags (`cat --raw` no chain at fault), and
            # read_stored() stays raw: it fails only where the library's read of the chain fails.
            flagged = {f.id: f for f in faults if isinstance(f, brenvold_dat.FileFault)}
            chain_flagged = {i for i, f in flagged.items() if f.kind in ("chain_past_end", "looping_chain", "read_error")}
            scanned = scan(a)
            for id_ in a.ids():
                tool_reads = run_tool(tool, "cat", path, f"{id_:08X}", "--raw", check=False).returncode == 0
                assert tool_reads == (succeeds(lambda: a.read_stored(id_)) and id_ not in chain_flagged), (name, hex(id_))
                # read() and iter_files() refuse exactly the files verify() flags, in the words of
                # `cat`'s error line; salvage gives what `cat --salvage` writes.
                if id_ in flagged:
                    with pytest.raises(brenvold_dat.DamagedFileError) as caught:
                        a.read(id_)
                    e, f = caught.value, flagged[id_]
                    assert (e.id, e.kind, e.detail, e.path) == (f.id, f.kind, f.detail, str(path)), (name, hex(id_))
                    cat = run_tool(tool, "cat", path, f"{id_:08X}", check=False)
                    assert (cat.returncode, cat.stderr.decode()) == (1, f"brenvold-dat: {e}\n"), (name, hex(id_))
                    assert scanned[id_] == str(e), (name, hex(id_))
                    salvaged = run_tool(tool, "cat", path, f"{id_:08X}", "--salvage", check=False).stdout
                    assert a.read(id_, salvage=True) == salvaged, (name, hex(id_))
                else:
                    stored = a.read_stored(id_)
                    want = brenvold_dat.decompress_lrs(stored) if a.entry(id_).compressed else stored
                    assert a.read(id_) == a.read(id_, salvage=True) == scanned[id_] == want, (name, hex(id_))
                if id_ >> 24 == 0x13:
                    tool_decodes = run_tool(tool, "dump", path, f"{id_:08X}", check=False).returncode == 0
                    assert tool_decodes == succeeds(lambda: a.region(id_)), (name, hex(id_))
        if name.startswith("ok-"):
            assert not met[name], name
    # The damage the library finds, at open or later: most of the damaged archives.
    assert sum(bool(met[n]) for n in corpus if n.startswith("bad-")) >= 15
    assert any(f.kind == "short_decompression" for f in brenvold_dat.open(corpus["bad-compressed"]).verify())


def scan(a):
    """{id: content, or str() of the DatError} from iter_files(), which goes on after a failure."""
    out, it = {}, a.iter_files()
    while True:
        try:
            id_, content = next(it)
            out[id_] = content
        except StopIteration:
            return out
        except brenvold_dat.DatError as e:
            out[e.id] = str(e)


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
        "text": patched("text.dat", b"just some words on a line\n" * 400),
        "root-past-the-end": patched("root-past-the-end.dat", with_u32(image, header + 32, 0xFFFFFF00)),
        "root-inside-a-block": patched("root-inside.dat", with_u32(image, header + 32, root + 7)),
        "chain-links-to-itself": patched("chain-loop.dat", with_u32(image, first_block, first_block)),
        "chain-past-the-end": patched("chain-past.dat", with_u32(image, first_block, 0x7FFFFC00)),
    }
    met = exercise(list(cases.values()))
    for name, path in cases.items():
        assert met[path.name], f"{name}: no DatError from any call"


NO_ARCHIVE = ["zeros", "a-directory", "cut-in-the-header", "cut-in-the-directory"]


@pytest.mark.parametrize("name", NO_ARCHIVE)
def test_open_refuses_what_is_no_archive(sample, tool, tmp_path, name):
    """Zeros, a directory and truncated archives: open() raises DatError with the one line every
    command of the tool prints for them, naming the file."""
    image = sample.read_bytes()
    root = struct.unpack_from("<I", image, 320 + 32)[0]
    data = {"zeros": bytes(len(image)), "a-directory": None, "cut-in-the-header": image[:330],
            "cut-in-the-directory": image[:root + 100]}[name]
    path = tmp_path / f"{name}.dat"
    if data is None:
        path.mkdir()
    else:
        path.write_bytes(data)
    with pytest.raises(brenvold_dat.DatError) as caught:
        brenvold_dat.open(path)
    line = str(caught.value)
    assert str(path) in line and "\n" not in line and caught.value.path == str(path)
    assert caught.value.kind == ("Io" if name == "cut-in-the-directory" else "NotAnArchive")
    info = run_tool(tool, "info", path, check=False)
    assert (info.returncode, info.stderr.decode()) == (2, f"brenvold-dat: {line}\n")
    if data is None:
        assert line.endswith("is a directory"), line
    elif name != "zeros":
        assert f"{len(data)} bytes" in line, line  # the file's length, where it ends early


def chain_of(image, offset, size, block_size):
    """The block offsets of a whole chain holding `size` bytes."""
    blocks = [offset]
    while len(blocks) * (block_size - 4) < size:
        blocks.append(struct.unpack_from("<I", image, blocks[-1])[0])
    return blocks


# (name, which file, the block of its chain whose link is bent, to where, the fault) for chains; a
# compressed file whose declared size is raised for a short decompression.
DAMAGE = [
    ("loop in a stored file", "stored", 2, "first", "looping_chain"),
    ("stored file past the end", "stored", 1, 0x7FFFFC00, "chain_past_end"),
    ("compressed file past the end", "compressed", 1, 0x7FFFFC00, "chain_past_end"),
    ("loop in a Region", "region", 1, "first", "looping_chain"),
    ("short decompression", "compressed", None, None, "short_decompression"),
]


@pytest.mark.parametrize("name,which,block,link,kind", DAMAGE, ids=[d[0] for d in DAMAGE])
def test_a_damaged_file_is_refused_by_every_read_but_read_stored(sample, tmp_path, name, which, block, link, kind):
    image = bytearray(sample.read_bytes())
    with brenvold_dat.open(sample) as a:
        block_size = a.header.block_size
        sound = dict(a.iter_files())
        entries = [a.entry(i) for i in a.ids()]
    multi_block = [e for e in entries if e.size > 2 * (block_size - 4)]
    entry = next(e for e in multi_block if {"stored": not e.compressed and e.id >> 24 != 0x13,
                                            "compressed": e.compressed and e.id >> 24 != 0x13,
                                            "region": e.id >> 24 == 0x13}[which])
    chain = chain_of(image, entry.offset, entry.size, block_size)
    if block is None:  # the 4-byte output size that starts a compressed file's stored bytes
        declared = struct.unpack_from("<I", image, entry.offset + 4)[0]
        struct.pack_into("<I", image, entry.offset + 4, declared + 1000)
    else:
        struct.pack_into("<I", image, chain[block], chain[0] if link == "first" else link)
    path = tmp_path / "damaged.dat"
    path.write_bytes(image)
    content = sound[entry.id]

    with brenvold_dat.open(path) as a:
        fault = next(f for f in a.verify() if f.id == entry.id)
        with pytest.raises(brenvold_dat.DamagedFileError) as caught:
            a.read(entry.id)
        e = caught.value
        assert isinstance(e, brenvold_dat.DatError) and not isinstance(e, KeyError)
        assert (e.id, e.kind, e.detail, e.path) == (entry.id, kind, fault.detail, str(path))
        assert str(e) == f"{path}: {fault}"  # "<archive>: 0x........: <kind text>: <detail>"
        # The scan refuses it the same way and goes on: every other file as it was.
        scanned = scan(a)
        assert scanned.pop(entry.id) == str(e)
        assert scanned == {i: c for i, c in sound.items() if i != entry.id}
        if entry.id >> 24 == 0x13:
            with pytest.raises(brenvold_dat.DamagedFileError, match="looping chain"):
                a.region(entry.id)
            assert entry.id not in dict(a.regions())
        # read_stored() stays raw: a chain that loops reads; one past the end does not.
        assert succeeds(lambda: a.read_stored(entry.id)) == (kind != "chain_past_end")
        salvaged = a.read(entry.id, salvage=True)
        if kind == "short_decompression":
            assert salvaged == brenvold_dat.decompress_lrs(a.read_stored(entry.id))
        elif entry.compressed:
            assert salvaged and content.startswith(salvaged) and len(salvaged) < len(content)
        else:  # the payload of every block up to the bent link, none past it
            assert salvaged == content[:(block + 1) * (block_size - 4)]


@pytest.fixture(scope="module")
def large_compressed(tool, tmp_path_factory):
    """An archive of one compressed file whose content (200 000 bytes of words) is large enough to
    be decompressed straight into its bytes object: (path, id, content)."""
    base = tmp_path_factory.mktemp("large")
    rng = random.Random(3)
    words = [bytes(rng.choice(b"abcdefgh") for _ in range(rng.randint(3, 9))) for _ in range(50)]
    content = b" ".join(rng.choice(words) for _ in range(40000))[:200000]
    (base / "tree" / "4A").mkdir(parents=True)
    (base / "tree" / "4A" / "4A000010.bin").write_bytes(content)
    run_tool(tool, "pack", base / "tree", "-o", base / "large.dat", "--compress", "all")
    return base / "large.dat", 0x4A000010, content


@pytest.mark.parametrize("damage,kind", [(None, None), ("declared", "short_decompression"),
                                         ("link", "chain_past_end")])
def test_a_large_compressed_file_is_checked_as_well(large_compressed, tmp_path, damage, kind):
    sound, id_, content = large_compressed
    image = bytearray(sound.read_bytes())
    with brenvold_dat.open(sound) as a:
        entry = a.entry(id_)
        assert entry.compressed and entry.size > 2 * a.header.block_size
        blocks = chain_of(image, entry.offset, entry.size, a.header.block_size)
    if damage == "declared":
        struct.pack_into("<I", image, entry.offset + 4, len(content) + 1000)
    elif damage == "link":
        struct.pack_into("<I", image, blocks[len(blocks) // 2], 0x7FFFFC00)
    path = tmp_path / "large.dat"
    path.write_bytes(image)
    with brenvold_dat.open(path) as a:
        if kind is None:
            assert a.read(id_) == a.read(id_, salvage=True) == scan(a)[id_] == content
            return
        with pytest.raises(brenvold_dat.DamagedFileError) as caught:
            a.read(id_)
        [fault] = a.verify()
        assert (caught.value.kind, str(caught.value)) == (kind, f"{path}: {fault}")
        assert scan(a) == {id_: str(caught.value)}
        salvaged = a.read(id_, salvage=True)
        assert content.startswith(salvaged) and 0 < len(salvaged) <= len(content)
