"""examples/python/terrain_modulation.py on the sample: its table agrees with the survey."""

import subprocess
import sys

import brenvold_dat
from conftest import SOURCE_ROOT

EXAMPLE = SOURCE_ROOT / "examples" / "python" / "terrain_modulation.py"


def test_terrain_modulation_example(sample, tmp_path):
    r = subprocess.run([sys.executable, str(EXAMPLE), str(sample)], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    with brenvold_dat.open(sample) as a:
        samples = a.survey().samples
    lines = r.stdout.splitlines()
    types = sorted(set(samples["tt"].tolist()))
    assert lines[0] == f"4 Regions, {len(samples)} terrain descriptors, {len(types)} terrain types"
    rows = [line.split() for line in lines[2:]]
    assert [int(row[0]) for row in rows] == types
    for row in rows:
        chosen = samples[samples["tt"] == int(row[0])]
        assert int(row[1]) == len(chosen)
        assert row[2] == f"{chosen['minb'].min()}..{chosen['maxb'].max()}"

    r = subprocess.run([sys.executable, str(EXAMPLE), str(tmp_path / "missing.dat")], capture_output=True, text=True)
    assert r.returncode == 1 and "cannot open" in r.stderr
