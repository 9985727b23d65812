"""The clients of bench/serve_rows, printing key=value lines:
  serve_bench.py page URL COUNT             pages of 100 entries at random offsets, one kept-alive client: p50, p99
  serve_bench.py download BASE LIST COUNT   every path of LIST (BASE + path) by 2 kept-alive clients: seconds, bytes
  serve_bench.py browser URL ROUNDS         navigation to the entries view in headless Chromium until its table is drawn
"""
import http.client
import random
import shutil
import sys
import threading
import time
from urllib.parse import urlsplit


def connect(url):
    u = urlsplit(url)
    return http.client.HTTPConnection(u.hostname, u.port, timeout=60)


def page(url, count):
    conn = connect(url)
    conn.request("GET", "/api/info")
    info = conn.getresponse().read()
    total = int(info.split(b'"files": ', 1)[1].split(b",", 1)[0])
    rng = random.Random(1)
    times = []
    for i in range(count + 50):
        path = f"/api/entries?offset={rng.randrange(max(1, total - 100))}&limit=100"
        t = time.perf_counter()
        conn.request("GET", path)
        r = conn.getresponse()
        body = r.read()
        if r.status != 200 or not body:
            raise SystemExit(f"{path}: {r.status}")
        if i >= 50:  # after a warm-up
            times.append(time.perf_counter() - t)
    times.sort()
    print(f"p50_ms={times[len(times) // 2] * 1e3:.3f} p99_ms={times[int(len(times) * 0.99)] * 1e3:.3f}")


def download(base, listing, clients):
    paths = [l.strip() for l in open(listing) if l.strip()]
    got = [0] * clients
    errors = []

    def client(k):
        conn = connect(base)
        prefix = urlsplit(base).path.rstrip("/")
        for p in paths[k::clients]:
            conn.request("GET", prefix + p)
            r = conn.getresponse()
            body = r.read()
            if r.status != 200:
                errors.append(f"{p}: {r.status}")
            got[k] += len(body)

    t = time.perf_counter()
    threads = [threading.Thread(target=client, args=(k,)) for k in range(clients)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    seconds = time.perf_counter() - t
    if errors:
        raise SystemExit(f"{len(errors)} errors, first {errors[0]}")
    print(f"seconds={seconds:.4f} bytes={sum(got)}")


def browser(url, rounds):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.support.ui import WebDriverWait
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1280,900"):
        options.add_argument(arg)
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
    try:
        shown = []
        for r in range(rounds + 1):
            driver.get("about:blank")
            driver.get(url + "#/entries")
            WebDriverWait(driver, 60).until(lambda d: d.execute_script(
                "return document.body.dataset.view === 'entries' && document.body.dataset.shownMs"))
            if r > 0:  # the first warms the browser's own caches
                shown.append(float(driver.execute_script("return document.body.dataset.shownMs")))
        shown.sort()
        print(f"median_ms={shown[len(shown) // 2]:.1f} best_ms={shown[0]:.1f}")
    finally:
        driver.quit()


if __name__ == "__main__":
    what = sys.argv[1]
    if what == "page":
        page(sys.argv[2], int(sys.argv[3]))
    elif what == "download":
        download(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif what == "browser":
        browser(sys.argv[2], int(sys.argv[3]))
