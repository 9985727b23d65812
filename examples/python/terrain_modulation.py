#!/usr/bin/env python3
"""Vertex-modulation ranges per terrain type: for every terrain type of every Region of an
archive, how far brightness, saturation and hue may vary, summarised with numpy.

    python3 examples/python/terrain_modulation.py ARCHIVE
"""

import sys

import numpy as np

import brenvold_dat


def modulation_table(samples: np.ndarray) -> np.ndarray:
    """One row per terrain type: descriptors, the bounds over all of them and the mean width of
    each range (a minimum above its maximum is an empty range, width 0)."""
    types = np.unique(samples["tt"])
    table = np.zeros(len(types), dtype=[("terrain_type", "u4"), ("descriptors", "u4"),
                                        ("bright_lo", "u4"), ("bright_hi", "u4"), ("bright_width", "f8"),
                                        ("sat_lo", "u4"), ("sat_hi", "u4"), ("sat_width", "f8"),
                                        ("hue_lo", "u4"), ("hue_hi", "u4"), ("hue_width", "f8")])
    for row, tt in zip(table, types):
        s = samples[samples["tt"] == tt]
        row["terrain_type"], row["descriptors"] = tt, len(s)
        for name, lo, hi in (("bright", "minb", "maxb"), ("sat", "mins", "maxs"), ("hue", "minh", "maxh")):
            width = np.clip(s[hi].astype(np.int64) - s[lo].astype(np.int64), 0, None)
            row[f"{name}_lo"], row[f"{name}_hi"], row[f"{name}_width"] = s[lo].min(), s[hi].max(), width.mean()
    return table


def main(argv: list) -> int:
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    try:
        with brenvold_dat.open(argv[1]) as archive:
            survey = archive.survey()
    except brenvold_dat.DatError as e:
        print(f"terrain_modulation: {e}", file=sys.stderr)
        return 1
    table = modulation_table(survey.samples)
    print(f"{survey.region_count} Regions, {survey.terrain_type_count} terrain descriptors, "
          f"{len(table)} terrain types")
    print(f"{'type':>6} {'descs':>5}  {'bright':>10} {'width':>6}  {'saturate':>10} {'width':>6}  "
          f"{'hue':>12} {'width':>7}")
    for r in table:
        print(f"{r['terrain_type']:>6} {r['descriptors']:>5}  {r['bright_lo']:>4}..{r['bright_hi']:<4} "
              f"{r['bright_width']:>6.1f}  {r['sat_lo']:>4}..{r['sat_hi']:<4} {r['sat_width']:>6.1f}  "
              f"{r['hue_lo']:>5}..{r['hue_hi']:<5} {r['hue_width']:>7.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
