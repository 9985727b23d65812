"""The survey: counters, samples as a numpy array, and report() byte for byte as the survey
executable and the tool's `survey` command write it."""

import os
import struct
import subprocess

import numpy as np

import brenvold_dat
from conftest import run_tool


def executable_report(survey_exe, archive_path):
    """The executable's report: its standard error with --nocapture (see survey_exe_test.cpp)."""
    env = dict(os.environ, BRENVOLD_PORTAL_DAT=str(archive_path))
    r = subprocess.run([str(survey_exe), "--nocapture"], env=env, capture_output=True)
    assert r.returncode == 0, r.stdout
    return r.stderr.decode()


def with_only_region(sample, keep, work):
    """The sample with every Region but `keep` given another file type in its directory entry, so
    that the executable's visiting order (which differs from run to run) cannot reorder rows."""
    image = bytearray(sample.read_bytes())
    with brenvold_dat.open(sample) as a:
        for id_ in a.ids(0x13):
            if id_ == keep:
                continue
            e = a.entry(id_)
            stored = struct.pack("<6I", e.bit_flags, e.id, e.offset, e.size, e.timestamp, e.version)
            at = image.find(stored)
            assert at > 0 and image.find(stored, at + 1) == -1
            image[at + 4:at + 8] = struct.pack("<I", 0x7E000000 | (id_ & 0xFFFFFF))
    path = work / f"only-{keep:08X}.dat"
    path.write_bytes(image)
    return path


def test_report_equals_the_tool_and_the_executable(sample, tool, survey_exe, work_dir):
    with brenvold_dat.open(sample) as a:
        survey = a.survey()
        region_ids = a.ids(0x13)
    report = survey.report()
    # The tool's survey visits Regions in ascending id, as survey() does.
    assert report.encode() == run_tool(tool, "survey", sample).stdout

    # The executable visits them in the directory map's order: with several Regions, blocks of
    # rows may come in another order, the rest is the same.
    lines = executable_report(survey_exe, sample).splitlines(keepends=True)
    ours = report.splitlines(keepends=True)
    head = 12
    assert lines[:head] == ours[:head] and sorted(lines[head:]) == sorted(ours[head:])

    # With one Region, byte for byte.
    for keep in (region_ids[0], region_ids[-1]):
        only = with_only_region(sample, keep, work_dir)
        with brenvold_dat.open(only) as a:
            single = a.survey()
        assert single.region_count == 1
        assert single.report() == executable_report(survey_exe, only)


def test_counters_and_samples(sample):
    with brenvold_dat.open(sample) as a:
        survey = a.survey()
        regions = [r for _, r in a.regions()]
    descs = [d for r in regions for d in r.terrain_info.land_surfaces.tex_merge.terrain_desc]
    samples = survey.samples
    assert samples.dtype.names == ("tt", "minb", "maxb", "mins", "maxs", "minh", "maxh")
    assert all(samples.dtype[n] == np.uint32 for n in samples.dtype.names)
    expected = [(d.terrain_type, d.terrain_tex.min_vert_bright, d.terrain_tex.max_vert_bright,
                 d.terrain_tex.min_vert_saturate, d.terrain_tex.max_vert_saturate, d.terrain_tex.min_vert_hue,
                 d.terrain_tex.max_vert_hue) for d in descs]
    assert samples.tolist() == expected
    assert survey.region_count == len(regions) == 4
    assert survey.terrain_type_count == len(descs)
    assert survey.max_bright_seen == samples["maxb"].max()
    assert survey.nonzero_bright_range == int((samples["maxb"] > samples["minb"]).sum())
    assert survey.nonzero_sat_range == int((samples["maxs"] > samples["mins"]).sum())
    assert survey.nonzero_hue_range == int((samples["maxh"] > samples["minh"]).sum())
    assert f"  Region (0x13) records      = {survey.region_count}\n" in survey.report()
