"""survey --svg and --html: valid XML, one mark per report row with the report's numbers, a page
that asks for nothing outside itself, and no write over the archive."""
import json
import os
import re
import shutil
import unittest
import xml.etree.ElementTree as ET
from pathlib import Path

import serve_support as s

SVG = "{http://www.w3.org/2000/svg}"


def marks_of(svg_root):
    return [g for g in svg_root.iter(f"{SVG}g") if g.get("class") == "mark"]


def check_marks(test, svg_root, samples):
    """Every report row is one mark whose bars and title carry its numbers."""
    marks = marks_of(svg_root)
    test.assertEqual(len(marks), len(samples))
    seen = set()
    for g in marks:
        row = int(g.get("data-row"))
        seen.add(row)
        want = samples[row]
        test.assertEqual(int(g.get("data-tt")), want["tt"])
        bars = {r.get("class").split()[0]: r for r in g.findall(f"{SVG}rect")}
        for klass, lo, hi in (("bright", "minb", "maxb"), ("sat", "mins", "maxs"), ("hue", "minh", "maxh")):
            bar = bars[klass]
            test.assertEqual((int(bar.get("data-min")), int(bar.get("data-max"))), (want[lo], want[hi]))
            test.assertEqual("inverted" in bar.get("class"), want[lo] > want[hi])
            test.assertGreater(float(bar.get("width")), 0)
        title = g.find(f"{SVG}title").text
        test.assertIn(f"terrain_type {want['tt']}", title)
        test.assertIn(f"bright {want['minb']}..{want['maxb']}", title)
        test.assertIn(f"hue {want['minh']}..{want['maxh']}", title)
    test.assertEqual(seen, set(range(len(samples))))


class SurveyChart(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = s.workdir()
        cls.archive = s.sample(cls.dir, "small", 7)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_svg_has_one_mark_per_row_with_its_numbers(self):
        svg = os.path.join(self.dir, "chart.svg")
        report = s.run("survey", self.archive, "--svg", svg).decode()
        samples = json.loads(s.run("survey", self.archive, "--json"))["samples"]
        rows = [l for l in report.splitlines() if l.startswith("    terrain_type=")]
        self.assertEqual(len(rows), len(samples))
        root = ET.parse(svg).getroot()
        self.assertEqual(root.tag, f"{SVG}svg")
        check_marks(self, root, samples)
        # Axes with their names, and the legend.
        axes = [g for g in root.iter(f"{SVG}g") if g.get("class") == "axis"]
        self.assertEqual([a.get("data-panel") for a in axes], ["bright", "sat", "hue"])
        text = " ".join(t.text or "" for t in root.iter(f"{SVG}text"))
        for word in ("brightness", "saturation", "hue", "terrain type", "stored min above max"):
            self.assertIn(word, text)
        # Each bar lies within its panel's scale.
        for a in axes:
            self.assertGreaterEqual(float(a.get("data-scale-max")), max(
                max(r[k] for k in keys) for r in samples
                for keys in [{"bright": ("minb", "maxb"), "sat": ("mins", "maxs"), "hue": ("minh", "maxh")}[a.get("data-panel")]]))

    def test_html_is_self_contained_with_report_and_chart(self):
        page = os.path.join(self.dir, "survey.html")
        report = s.run("survey", self.archive, "--html", page).decode()
        text = Path(page).read_text(encoding="utf-8")
        self.assertTrue(text.startswith("<!DOCTYPE html>"))
        # No request leaves the page: no src, no link, no url(), no import.
        self.assertIsNone(re.search(r"\bsrc\s*=|<link\b|url\(|@import|<script", text, re.I))
        inline = text[text.index("<svg"):text.index("</svg>") + len("</svg>")]
        samples = json.loads(s.run("survey", self.archive, "--json"))["samples"]
        check_marks(self, ET.fromstring(inline), samples)
        # The report's rows, as text (with & < > escaped, none of which a report holds).
        for line in report.splitlines():
            if line.strip():
                self.assertIn(line, text)

    def test_no_region_draws_an_empty_chart(self):
        # An archive with no Region: the report says 0 and the chart has no mark.
        bare = os.path.join(self.dir, "bare.dat")
        tree = os.path.join(self.dir, "tree")
        s.run("extract", self.archive, "-o", tree, "--quiet")
        shutil.rmtree(os.path.join(tree, "13"))
        index_path = Path(tree, "index.json")
        index = json.loads(index_path.read_text())
        index["entries"] = [e for e in index["entries"] if e["id"] >> 24 != 0x13]
        index_path.write_text(json.dumps(index))
        s.run("pack", tree, "-o", bare)
        svg = os.path.join(self.dir, "bare.svg")
        done = s.run("survey", bare, "--svg", svg, check=False)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(marks_of(ET.parse(svg).getroot()), [])

    def test_an_odd_archive_name_keeps_the_svg_well_formed(self):
        # Markup, a control character and a byte that is not UTF-8 in the file name.
        odd = os.path.join(self.dir, "odd <&\x01\udcff>.dat")
        shutil.copyfile(self.archive, odd)
        svg = os.path.join(self.dir, "odd.svg")
        s.run("survey", odd, "--svg", svg)
        root = ET.parse(svg).getroot()
        self.assertIn("odd <&\ufffd\ufffd>.dat", "".join(root.itertext()))
        self.assertEqual(len(marks_of(root)), len(json.loads(s.run("survey", self.archive, "--json"))["samples"]))

    def test_never_writes_over_the_archive(self):
        before = Path(self.archive).read_bytes()
        for option in ("--svg", "--html"):
            done = s.run("survey", self.archive, option, self.archive, check=False)
            self.assertEqual(done.returncode, 2, option)
            self.assertEqual(len(done.stderr.decode().strip().splitlines()), 1)
            self.assertTrue(done.stderr.decode().startswith("brenvold-dat: "))
        self.assertEqual(Path(self.archive).read_bytes(), before)


if __name__ == "__main__":
    unittest.main()
