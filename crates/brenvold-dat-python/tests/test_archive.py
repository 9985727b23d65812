"""The Archive API on a sample archive, checked against what the `brenvold-dat` tool reports."""

import decimal
import fractions
import inspect
import json
import os
import pathlib
import pickle
import random
import re
import struct
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import brenvold_dat
from conftest import run_tool


def tool_json(tool, *args):
    return json.loads(run_tool(tool, *args).stdout)


@pytest.fixture
def archive(sample):
    with brenvold_dat.open(sample) as a:
        yield a


def test_header_and_directory_match_the_tool(archive, tool, sample):
    info = tool_json(tool, "info", sample, "--json")
    expected_header = dict(info["header"], version_string=bytes(info["header"]["version_string"]))
    assert archive.header.to_dict() == expected_header
    for name, value in expected_header.items():
        assert getattr(archive.header, name) == value
    with pytest.raises(AttributeError):
        archive.header.block_size = 1

    listing = tool_json(tool, "ls", sample, "--json")
    assert len(archive) == info["files"] == len(listing)
    assert archive.ids() == [e["id"] for e in listing]
    assert archive.ids() == sorted(archive.ids())
    for expected in listing:
        assert archive.entry(expected["id"]).to_dict() == expected
        assert archive.entry(expected["id"]).compressed == expected["compressed"]

    rows = archive.entries()
    assert rows.dtype.names == ("bit_flags", "id", "offset", "size", "timestamp", "version", "compressed")
    assert [{name: row[name].item() for name in rows.dtype.names} for row in rows] == listing


def test_ids_by_type_and_membership(archive, tool, sample):
    for type_ in {brenvold_dat.file_type_of(i) for i in archive.ids()} | {0x7E}:
        expected = [e["id"] for e in tool_json(tool, "ls", sample, "--json", "--type", f"{type_:02X}")]
        assert archive.ids(type_) == archive.ids(type=type_) == expected
    assert len(archive.ids(0x13)) == 4
    for bad in (-1, 256):
        with pytest.raises(ValueError):
            archive.ids(bad)

    first = archive.ids()[0]
    assert first in archive
    for absent in (0x7F000000, -1, 2**32, 2**70, "0x13000001", None, 1.0):
        assert absent not in archive
    assert brenvold_dat.file_type_of(0x13000001) == 0x13 == brenvold_dat.REGION_FILE_TYPE
    assert brenvold_dat.file_type_of(0xFFFFFFFF) == 0xFF


def test_read_and_read_stored_match_cat(archive, tool, sample):
    for id_ in archive.ids():
        content = archive.read(id_)
        stored = archive.read_stored(id_)
        assert content == run_tool(tool, "cat", sample, f"{id_:08X}").stdout
        assert stored == run_tool(tool, "cat", sample, f"{id_:08X}", "--raw").stdout
        assert len(stored) == archive.entry(id_).size
        if archive.entry(id_).compressed:
            assert brenvold_dat.decompress_lrs(stored) == content
            assert brenvold_dat.decompress_lrs(bytearray(stored)) == content
            assert brenvold_dat.decompress_lrs(memoryview(stored)) == content
            assert brenvold_dat.decompress_lrs(np.frombuffer(stored, np.uint8)) == content
        else:
            assert stored == content


def test_a_directory_of_many_levels_comes_out_in_ascending_id(tool, tmp_path):
    """A directory of several thousand entries spans many B-tree nodes, read in pre-order: ids(),
    entries() and iter_files() still give what `ls` gives, in ascending id, by type too."""
    tree = tmp_path / "tree"
    rng = random.Random(3)
    ids = set()
    for type_ in (0x21, 0x22, 0x23):
        (tree / f"{type_:02X}").mkdir(parents=True)
        while len(ids) < 1700 * (type_ - 0x20):
            ids.add(type_ << 24 | rng.randrange(1 << 24))
    for id_ in ids:
        (tree / f"{id_ >> 24:02X}" / f"{id_:08X}.bin").write_bytes(id_.to_bytes(4, "little"))
    path = tmp_path / "many.dat"
    run_tool(tool, "pack", tree, "-o", path)
    listing = tool_json(tool, "ls", path, "--json")
    with brenvold_dat.open(path) as a:
        assert a.ids() == [e["id"] for e in listing] == sorted(ids)
        rows = a.entries()
        assert [{name: row[name].item() for name in rows.dtype.names} for row in rows] == listing
        for type_ in (0x21, 0x22, 0x23, 0x24):
            assert a.ids(type_) == [i for i in sorted(ids) if i >> 24 == type_]
        assert dict(a.iter_files()) == {i: i.to_bytes(4, "little") for i in ids}


def test_read_gives_every_size_of_content(tool, tmp_path):
    """Contents around the sizes where read() changes how it fills its bytes (straight into the
    object, or through the thread's buffer), stored as they are and compressed, each read back
    as written, also with several threads at once and on a mapped archive."""
    rng = random.Random(5)
    contents = {}
    for n, size in enumerate([0, 1, 3, 4, 5, 1000, 65535, 65536, 65537, 200_000, 1_100_000]):
        for kind, data in enumerate([bytes(rng.getrandbits(8) for _ in range(min(size, 4096))) * (size // 4096 + 1),
                                     b"brenvold " * (size // 9 + 1)]):
            contents[0x42000000 + 2 * n + kind] = data[:size]
    tree = tmp_path / "tree"
    (tree / "42").mkdir(parents=True)
    for id_, data in contents.items():
        (tree / "42" / f"{id_:08X}.bin").write_bytes(data)
    for compress in ("none", "all"):
        path = tmp_path / f"{compress}.dat"
        run_tool(tool, "pack", tree, "-o", path, "--compress", compress, "--block-size", "1000")
        for mmap in (False, True):
            with brenvold_dat.open(path, mmap=mmap) as a:
                assert all(a.entry(i).compressed == (compress == "all") for i in contents)
                assert {i: a.read(i) for i in contents} == contents
                for i in contents:
                    stored = a.read_stored(i)
                    assert len(stored) == a.entry(i).size
                    assert (brenvold_dat.decompress_lrs(stored) if compress == "all" else stored) == contents[i]
                with ThreadPoolExecutor(4) as pool:
                    for _ in range(3):
                        assert dict(zip(contents, pool.map(a.read, contents))) == contents


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="reads the process's resident size")
def test_read_keeps_no_large_stored_bytes_of_a_damaged_file(tool, tmp_path):
    """Two 40 MiB files marked compressed by a damaged directory: one declares 16 bytes of content,
    the other's chain breaks at its first link. read() of each (content or error) leaves the
    process no larger than before: the thread's buffer lets go of their stored bytes."""
    size = 40 << 20
    tree = tmp_path / "tree"
    (tree / "42").mkdir(parents=True)
    ids = (0x42000001, 0x42000002)
    for id_ in ids:
        (tree / "42" / f"{id_:08X}.bin").write_bytes(struct.pack("<I", 16) + bytes(size - 4))
    path = tmp_path / "damaged.dat"
    run_tool(tool, "pack", tree, "-o", path, "--compress", "none")
    with brenvold_dat.open(path) as a:
        entries = [a.entry(i) for i in ids]
    image = bytearray(path.read_bytes())
    for e in entries:
        at = image.find(struct.pack("<IIII", e.bit_flags, e.id, e.offset, e.size))
        assert at >= 0
        struct.pack_into("<I", image, at, e.bit_flags | 1)
    struct.pack_into("<I", image, entries[1].offset, len(image) + (1 << 20))
    path.write_bytes(bytes(image))

    def resident():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    with brenvold_dat.open(path, mmap=False) as a:
        assert all(a.entry(i).compressed for i in ids)
        before = resident()
        assert len(a.read(ids[0])) <= 16
        with pytest.raises(brenvold_dat.DatError):
            a.read(ids[1])
        assert resident() - before < size // 4


def test_decompress_lrs_edges():
    assert brenvold_dat.decompress_lrs(b"") == b""
    assert brenvold_dat.decompress_lrs(b"abc") == b"abc"  # shorter than the size field: unchanged
    # A declared size far beyond what the input can give: the output so far, nothing more.
    assert len(brenvold_dat.decompress_lrs(b"\xff\xff\xff\x7f\x00abcdefgh")) <= 9 * 13
    with pytest.raises(TypeError):
        brenvold_dat.decompress_lrs("text")
    with pytest.raises((BufferError, ValueError)):  # numpy's refusal of a non-contiguous view
        brenvold_dat.decompress_lrs(np.zeros((4, 4), np.uint8)[:, 1])


def test_verify_finds_nothing_in_the_sample(archive, tool, sample):
    assert archive.verify() == [] == json.loads(run_tool(tool, "verify", sample, "--json").stdout)["problems"]


def test_iter_files_gives_every_file_once(archive):
    expected = {id_: archive.read(id_) for id_ in archive.ids()}
    got = {}
    for id_, content in archive.iter_files():
        assert id_ not in got
        got[id_] = content
    assert got == expected
    assert dict(archive.iter_files(type=0x13)) == {i: c for i, c in expected.items() if i >> 24 == 0x13}
    assert list(archive.iter_files(type=0x7E)) == []

    # Leaving a scan early (and dropping it) stops its helper thread; the archive stays usable.
    for _ in range(20):
        it = archive.iter_files()
        next(it)
        del it
    assert len(list(archive.iter_files())) == len(expected)


def test_errors(archive, sample, tmp_path):
    with pytest.raises(brenvold_dat.NotFoundError) as caught:
        archive.read(0x7F000001)
    e = caught.value
    assert isinstance(e, KeyError) and isinstance(e, brenvold_dat.DatError)
    assert (str(e), e.kind, e.debug_text, e.id, e.path) == (f"{sample}: file 0x7F000001 not found", "NotFound",
                                                            "NotFound(2130706433)", 0x7F000001, str(sample))
    assert pickle.loads(pickle.dumps(e)).__dict__ == e.__dict__
    for call in (archive.entry, archive.read_stored, archive.region, lambda i: archive.read(i, salvage=True)):
        with pytest.raises(KeyError, match=f"^{re.escape(str(sample))}: file 0x7F000001 not found$"):
            call(0x7F000001)
    with pytest.raises(ValueError, match="not a Region"):
        archive.region(next(i for i in archive.ids() if brenvold_dat.file_type_of(i) != 0x13))
    with pytest.raises((TypeError, OverflowError)):
        archive.read(-1)

    missing = tmp_path / "missing.dat"
    with pytest.raises(brenvold_dat.DatError) as caught:
        brenvold_dat.open(missing)
    assert caught.value.kind == "PathError"
    assert str(caught.value) == f"cannot open {missing}: No such file or directory"
    assert caught.value.debug_text == (f'PathError {{ path: "{missing}", source: Os {{ code: 2, kind: NotFound, '
                                       f'message: "No such file or directory" }} }}')


def test_read_takes_one_id_in_every_form_an_int_comes_in(archive):
    id_ = archive.ids()[0]
    content = archive.read(id_)
    for read, expected in ((archive.read, content), (archive.read_stored, archive.read_stored(id_))):
        assert read(id=id_) == read(np.uint32(id_)) == read(np.int64(id_)) == expected
        # Not an id: TypeError, as for the other u32 arguments; nothing read, nothing crashed.
        for args, kwargs in (((-1,), {}), ((2**32,), {}), ((2**70,), {}), ((float(id_),), {}), (("1",), {}),
                             ((None,), {}), ((), {}), ((id_, id_), {}), ((id_,), {"id": id_}), ((), {"key": id_}),
                             ((), {"salvage": True}), ((id_, True), {})):
            with pytest.raises(TypeError):
                read(*args, **kwargs)
    # salvage is read()'s alone, keyword-only, taken by its truth; a whole file reads the same with it.
    assert archive.read(id_, salvage=True) == archive.read(id=id_, salvage=0) == content
    with pytest.raises(TypeError, match="salvage"):
        archive.read_stored(id_, salvage=True)
    assert str(inspect.signature(brenvold_dat.Archive.read)) == "(self, /, id, *, salvage=False)"
    assert str(inspect.signature(brenvold_dat.Archive.read_stored)) == "(self, /, id)"
    with pytest.raises(TypeError):
        brenvold_dat.Archive.read(object(), id_)  # not an Archive


def test_read_takes_an_id_as_entry_does(archive):
    # entry() takes its id through the module's usual u32 conversion; read() must take and refuse
    # the same objects, reading the file entry() names.
    first, second = archive.ids()[:2]

    class Index:
        def __index__(self):
            return first

    class Int:  # int() only, as Decimal and Fraction give
        def __int__(self):
            return first

    class Both:  # int() and operator.index() disagree
        def __index__(self):
            return first

        def __int__(self):
            return second

    class FailingIndex:
        def __index__(self):
            raise ValueError("no index here")

    for given in (first, np.uint32(first), Index(), Int(), Both(), FailingIndex(), decimal.Decimal(first),
                  fractions.Fraction(first), 1.0 * first, str(first)):
        try:
            named = archive.entry(given).id
        except TypeError:
            for read in (archive.read, archive.read_stored):
                with pytest.raises(TypeError):
                    read(given)
            continue
        assert archive.read(given) == archive.read(named), repr(given)
        assert archive.read_stored(id=given) == archive.read_stored(named), repr(given)


def test_path_forms_and_mmap(sample):
    with brenvold_dat.open(str(sample)) as by_str, brenvold_dat.open(pathlib.Path(sample), mmap=True) as mapped:
        assert by_str.path == mapped.path == pathlib.Path(sample)
        for id_ in by_str.ids():
            assert by_str.read(id_) == mapped.read(id_)
    with pytest.raises(TypeError):
        brenvold_dat.open(sample, True)  # mmap is keyword-only


def test_closed_archive_raises_a_clear_error(sample):
    with brenvold_dat.open(sample) as a:
        id_ = a.ids()[0]
        it = a.iter_files()
    assert a.closed
    a.close()  # twice is harmless
    calls = [lambda: len(a), lambda: id_ in a, lambda: a.header, a.ids, a.entries, a.survey, a.iter_files,
             lambda: a.read(id_), lambda: a.read_stored(id_), lambda: a.entry(id_), lambda: a.region(0x13000001),
             lambda: list(a.regions()), a.verify]
    for call in calls:
        with pytest.raises(ValueError, match="closed archive"):
            call()
    # A scan started before close() keeps its own reference and finishes.
    assert len(list(it)) == 14
    assert "closed" in repr(a)


def test_docstrings_and_stubs():
    public = [getattr(brenvold_dat, n) for n in brenvold_dat.__all__ if n != "REGION_FILE_TYPE"]
    for obj in public:
        assert obj.__doc__, obj
    for name in ("read", "read_stored", "ids", "entry", "entries", "iter_files", "region", "record", "regions",
                 "survey", "close", "header", "verify"):
        assert getattr(brenvold_dat.Archive, name).__doc__, name
    package = pathlib.Path(brenvold_dat.__file__).parent
    assert (package / "py.typed").exists()
    stub = (package / "__init__.pyi").read_text()
    for name in brenvold_dat.__all__:
        assert f"class {name}" in stub or f"def {name}(" in stub or f"{name}:" in stub, name
