"""Region records: the object tree, to_dict() against the tool's `dump` JSON, Region.unpack and
its errors."""

import ast
import json
import math
import pathlib
import struct

import pytest

import brenvold_dat
from conftest import run_tool

# The fields stored as float64; every other float is a float32.
DOUBLE_FIELDS = {"zero_time_of_year", "tick_size", "light_tick_size"}
NON_FINITE = {"NaN": math.nan, "Infinity": math.inf, "-Infinity": -math.inf}


def assert_same(ours, dumped, path="", key=""):
    """ours (to_dict()) against dumped (json.loads of `dump`): the same names in the same order,
    equal values, floats bit for bit. The tool prints a float as the shortest text that reads back
    as the same float32 (or float64), and a non-finite one as "NaN"/"Infinity"/"-Infinity"."""
    if isinstance(ours, dict):
        assert isinstance(dumped, dict) and list(ours) == list(dumped), path
        for k in ours:
            assert_same(ours[k], dumped[k], f"{path}.{k}", k)
    elif isinstance(ours, list):
        assert isinstance(dumped, list) and len(ours) == len(dumped), path
        for i, (a, b) in enumerate(zip(ours, dumped)):
            assert_same(a, b, f"{path}[{i}]", key)
    elif isinstance(ours, float):
        expected = NON_FINITE[dumped] if isinstance(dumped, str) else float(dumped)
        if math.isnan(ours) or math.isnan(expected):
            assert math.isnan(ours) and math.isnan(expected), path
        elif key in DOUBLE_FIELDS:
            assert struct.pack("<d", ours) == struct.pack("<d", expected), path
        else:
            assert struct.pack("<f", ours) == struct.pack("<f", expected), path
            assert struct.unpack("<f", struct.pack("<f", ours))[0] == ours, f"{path}: not a float32's value"
    else:
        assert type(ours) is type(dumped) and ours == dumped, path


def dump(tool, archive_path, id_):
    return json.loads(run_tool(tool, "dump", archive_path, f"{id_:08X}").stdout)


def assert_attributes_match(obj, as_dict):
    """Attribute access gives the values to_dict() holds, all the way down."""
    for name, value in as_dict.items():
        attr = getattr(obj, name)
        if isinstance(value, dict):
            assert_attributes_match(attr, value)
        elif isinstance(value, list) and value and isinstance(value[0], dict):
            assert len(attr) == len(value)
            for a, v in zip(attr, value):
                assert_attributes_match(a, v)
        elif isinstance(value, float) and math.isnan(value):
            assert math.isnan(attr)
        else:
            assert (list(attr) if isinstance(value, list) else attr) == value, name


def test_every_region_of_the_sample_equals_dump(sample, tool):
    with brenvold_dat.open(sample) as a:
        ids = a.ids(0x13)
        assert len(ids) == 4
        assert [i for i, _ in a.regions()] == ids
        seen_present_section = False
        for (id_, region) in a.regions():
            d = region.to_dict()
            assert_same(d, dump(tool, sample, id_))
            assert_attributes_match(region, d)
            assert region.id == id_
            assert brenvold_dat.Region.unpack(a.read(id_)).to_dict() == d
            assert a.region(id_).to_dict() == d
            assert a.record(id_).to_dict() == d
            for section in ("sound_info", "scene_info", "sky_info", "region_misc"):
                seen_present_section |= getattr(region, section) is not None
        assert seen_present_section


def test_sub_records_have_their_own_to_dict(sample):
    with brenvold_dat.open(sample) as a:
        region = a.region(a.ids(0x13)[0])
    desc = region.terrain_info.land_surfaces.tex_merge.terrain_desc
    assert desc and desc[0].terrain_tex.to_dict() == region.to_dict()["terrain_info"]["land_surfaces"]["tex_merge"][
        "terrain_desc"][0]["terrain_tex"]
    assert len(region.land_defs.land_height_table) == 256
    assert "Region(" in repr(region) and "TerrainTex(" in repr(desc[0].terrain_tex)
    with pytest.raises(AttributeError):
        region.region_name = "x"


def test_non_finite_floats_are_floats_in_to_dict_and_strings_in_dump(sample, tool, tmp_path):
    """A stored Region's LandDefs floats patched in place to NaN and the infinities."""
    with brenvold_dat.open(sample) as a:
        id_ = next(i for i in a.ids(0x13) if not a.entry(i).compressed)
        region = a.region(id_)
    ld = region.land_defs
    stored = struct.pack("<iif", ld.num_block_length, ld.num_block_width, ld.square_length)
    image = bytearray(sample.read_bytes())
    with brenvold_dat.open(sample) as a:
        first_block = a.entry(id_).offset
    at = image.find(stored, first_block)  # in the Region's first block: LandDefs comes early
    assert first_block < at < first_block + sample_block_size(sample)
    image[at + 8:at + 12] = struct.pack("<f", math.nan)
    image[at + 20:at + 28] = struct.pack("<ff", math.inf, -math.inf)  # max_obj_height, sky_height
    patched = tmp_path / "nonfinite.dat"
    patched.write_bytes(image)

    with brenvold_dat.open(patched) as a:
        d = a.region(id_).to_dict()
    assert math.isnan(d["land_defs"]["square_length"])
    assert (d["land_defs"]["max_obj_height"], d["land_defs"]["sky_height"]) == (math.inf, -math.inf)
    dumped = dump(tool, patched, id_)
    assert (dumped["land_defs"]["square_length"], dumped["land_defs"]["max_obj_height"],
            dumped["land_defs"]["sky_height"]) == ("NaN", "Infinity", "-Infinity")
    assert_same(d, dumped)


def sample_block_size(path):
    with brenvold_dat.open(path) as a:
        return a.header.block_size


def test_unpack_refuses_every_truncation(sample):
    with brenvold_dat.open(sample) as a:
        content = a.read(a.ids(0x13)[0])
    full = brenvold_dat.Region.unpack(content).to_dict()
    for n in range(0, len(content), 7):
        try:
            assert brenvold_dat.Region.unpack(content[:n]).to_dict() == full  # only when the tail is unused
        except brenvold_dat.ReadError as e:
            assert e.kind == "BinRead" and "UnexpectedEof" in e.debug_text
            assert str(e).startswith("the data does not decode as a Region: ")
            assert isinstance(e, brenvold_dat.DatError) and not isinstance(e, KeyError)
    with pytest.raises(brenvold_dat.ReadError):
        brenvold_dat.Region.unpack(b"")
    with pytest.raises(TypeError):
        brenvold_dat.Region.unpack([1, 2, 3])


def test_record_decodes_by_type_and_refuses_a_type_with_no_decoder(sample):
    with brenvold_dat.open(sample) as a:
        other = next(i for i in a.ids() if i >> 24 != 0x13)
        with pytest.raises(ValueError, match=f"0x{other:08X} is of type 0x{other >> 24:02X}, which has no decoder"):
            a.record(other)
        with pytest.raises(ValueError, match="not a Region"):
            a.region(other)
        with pytest.raises(brenvold_dat.NotFoundError):
            a.record(0x13FFFFFF)


def test_stubs_list_every_record_field_in_table_order():
    """Each record class's properties in the stubs are its `_fields`, which come from the
    library's layout table, in the same order."""
    stub = ast.parse((pathlib.Path(brenvold_dat.__file__).parent / "__init__.pyi").read_text())
    records = 0
    for node in stub.body:
        if not (isinstance(node, ast.ClassDef) and any(getattr(b, "id", "") == "_Record" for b in node.bases)):
            continue
        properties = [f.name for f in node.body if isinstance(f, ast.FunctionDef)
                      and any(getattr(d, "id", "") == "property" for d in f.decorator_list)]
        assert tuple(properties) == getattr(brenvold_dat, node.name)._fields, node.name
        records += 1
    assert records == 24


def test_region_that_does_not_decode_is_a_read_error_and_skipped(sample, tmp_path):
    """A stored Region whose name's length is made to run past the end."""
    with brenvold_dat.open(sample) as a:
        id_ = next(i for i in a.ids(0x13) if not a.entry(i).compressed)
        head = a.read(id_)[:16]
        others = [i for i in a.ids(0x13) if i != id_]
    image = bytearray(sample.read_bytes())
    with brenvold_dat.open(sample) as a:
        at = image.find(head, a.entry(id_).offset)
    image[at + 12:at + 14] = b"\xfe\xff"
    patched = tmp_path / "undecodable.dat"
    patched.write_bytes(image)
    with brenvold_dat.open(patched) as a:
        with pytest.raises(brenvold_dat.ReadError) as caught:
            a.region(id_)
        # The reader's message, as `dump` words the fault; its debug text stays on the side.
        e = caught.value
        assert e.id == id_ and str(e).startswith(f"{patched}: 0x{id_:08X}: decode error: not a Region: unexpected end")
        assert e.debug_text not in str(e) and "UnexpectedEof" in e.debug_text
        # The check decodes a Region, so read() refuses it too; salvage hands the bytes over.
        with pytest.raises(brenvold_dat.DamagedFileError) as caught:
            a.read(id_)
        assert (caught.value.kind, caught.value.id) == ("decode_error", id_)
        assert a.read(id_, salvage=True) == a.read_stored(id_)
        assert [i for i, _ in a.regions()] == others
        assert a.survey().region_count == 3
