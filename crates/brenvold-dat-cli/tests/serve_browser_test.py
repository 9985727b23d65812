"""serve's page in headless Chromium: the overview's counts, a type filter narrowing the table, a
Region's record tree with its name, one survey chart mark per report row, an error for a bad id,
verify and diff. With BRENVOLD_SCREENSHOTS=DIR it also saves a screenshot of each view there
(scripts/screenshots). Skips, saying why, only when Chromium or its driver is not installed."""
import json
import os
import shutil
import sys
import unittest

import serve_support as s

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
    HAVE_SELENIUM = True
except ImportError:
    HAVE_SELENIUM = False

CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")
MISSING = None
if not HAVE_SELENIUM:
    MISSING = "python3-selenium is not installed (scripts/setup installs it)"
elif not CHROMIUM or not DRIVER:
    MISSING = "chromium or chromium-driver is not installed (scripts/setup installs them)"


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1280,900", "--hide-scrollbars"):
        options.add_argument(arg)
    return webdriver.Chrome(service=Service(DRIVER), options=options)


@unittest.skipIf(MISSING, MISSING)
class ServePage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = s.workdir()
        cls.a = s.sample(cls.dir, "small", 7)
        cls.b = s.sample(cls.dir, "small", 8)
        # Named as given, relative to the folder they lie in: the page shows the names.
        cls.server = s.Server(os.path.basename(cls.a), os.path.basename(cls.b), cwd=cls.dir)
        cls.driver = browser()
        cls.shots = os.environ.get("BRENVOLD_SCREENSHOTS")

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.server.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def open(self, route):
        """Loads the page afresh at #/route and waits until that view is drawn."""
        self.driver.get("about:blank")
        self.driver.get(self.server.url + "#/" + route)
        self.wait_for(route)

    def wait_for(self, route):
        """Waits until the view of #/route is drawn (the page marks the route it drew last)."""
        WebDriverWait(self.driver, 30).until(lambda d: d.execute_script("return document.body.dataset.ready") == route)

    def shot(self, name, height=None):
        if not self.shots:
            return
        os.makedirs(self.shots, exist_ok=True)
        if height:
            self.driver.set_window_size(1280, height)
        self.driver.save_screenshot(os.path.join(self.shots, name + ".png"))
        self.driver.set_window_size(1280, 900)

    def cells(self, table_id, column):
        rows = self.driver.find_elements(By.CSS_SELECTOR, f"#{table_id} tbody tr")
        return [r.find_elements(By.TAG_NAME, "td")[column].text for r in rows]

    def test_overview_shows_the_archives_counts(self):
        info = json.loads(s.run("info", self.a, "--json"))
        self.open("overview")
        totals = dict(zip(self.cells("totals", 0), self.cells("totals", 1)))
        self.assertEqual(totals["files"], str(info["files"]))
        self.assertEqual(totals["compressed"], str(info["compressed"]))
        self.assertTrue(totals["stored bytes"].startswith(str(info["stored_bytes"])))
        self.assertEqual(self.cells("types", 1), [str(t["files"]) for t in info["types"]])
        self.assertEqual(len(self.driver.find_elements(By.CSS_SELECTOR, "svg.bar-chart g.share")), len(info["types"]))
        self.shot("overview")

    def test_type_filter_narrows_the_table(self):
        ls = json.loads(s.run("ls", self.a, "--json"))
        self.open("entries")
        self.assertEqual(len(self.cells("entries", 0)), len(ls))
        box = self.driver.find_element(By.ID, "filter-type")
        box.clear()
        box.send_keys("13")
        self.driver.find_element(By.ID, "apply").click()
        self.wait_for("entries?type=13")
        regions = [f"0x{e['id']:08X}" for e in ls if e["id"] >> 24 == 0x13]
        self.assertEqual(self.cells("entries", 0), regions)
        self.assertLess(len(regions), len(ls))
        self.assertIn(f"of {len(regions)}", self.driver.find_element(By.ID, "range").text)
        self.open("entries")
        self.shot("entries")

    def test_a_region_shows_its_tree_with_its_name(self):
        ls = json.loads(s.run("ls", self.a, "--json"))
        region = next(e["id"] for e in ls if e["id"] >> 24 == 0x13)
        name = json.loads(s.run("dump", self.a, f"{region:08X}"))["region_name"]
        self.open("entries?type=13")
        self.driver.find_element(By.CSS_SELECTOR, f'#entries tr[data-id="{region:08X}"]').click()
        self.wait_for(f"file/{region:08X}")
        record = self.driver.find_element(By.ID, "record")
        self.assertIn(f"region_name: {json.dumps(name)}", record.text)
        self.assertIn("verify finds nothing wrong", self.driver.find_element(By.ID, "fault").text)
        self.assertTrue(self.driver.find_element(By.ID, "hex").text.startswith("00000000  "))
        self.shot("file", 1400)

    def test_survey_has_one_mark_per_report_row(self):
        report = s.run("survey", self.a).decode()
        rows = [l for l in report.splitlines() if l.startswith("    terrain_type=")]
        self.open("survey")
        marks = self.driver.find_elements(By.CSS_SELECTOR, "#survey-chart svg g.mark")
        self.assertEqual(len(marks), len(rows))
        self.assertEqual(self.driver.find_element(By.ID, "report").text.strip(), report.strip())
        self.shot("survey", 1300)

    def test_a_bad_id_shows_an_error(self):
        for route, text in [("file/7F000099", "not found"), ("file/nonsense", "not a file id")]:
            self.open(route)
            error = self.driver.find_element(By.ID, "error")
            self.assertIn(text, error.text.lower())
        self.shot("error")

    def test_verify_and_diff(self):
        self.open("verify")
        self.driver.find_element(By.ID, "run-verify").click()
        WebDriverWait(self.driver, 60).until(lambda d: d.find_elements(By.ID, "verify-summary"))
        files = len(json.loads(s.run("ls", self.a, "--json")))
        self.assertEqual(self.driver.find_element(By.ID, "verify-summary").text, f"{files} files checked, 0 problems")
        self.shot("verify")
        self.open("diff")
        d = json.loads(s.run("diff", self.a, self.b, "--json"))
        summary = self.driver.find_element(By.ID, "diff-summary").text
        self.assertIn(f"{len(d['only_in_a'])} only in A", summary)
        links = self.driver.find_elements(By.CSS_SELECTOR, "#diff-content a")
        self.assertEqual(len(links), 2 * len(d["content"]))
        self.shot("diff", 1200)


if __name__ == "__main__":
    if MISSING:
        print(f"skipped: {MISSING}", file=sys.stderr)
    unittest.main()
