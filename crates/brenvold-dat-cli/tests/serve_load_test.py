"""A bounded load on the loopback: 2 clients x 5,000 mixed requests (pages of entries, files,
slices, records, bad ids) on kept-alive connections. No error, the p99 latency printed, and the
server's resident memory flat: the second half of the run adds (almost) nothing."""
import json
import random
import shutil
import sys
import threading
import time
import unittest

import serve_support as s

CLIENTS = 2
REQUESTS = 5000
WARM_UP = 500


class ServeLoad(unittest.TestCase):
    def test_two_clients_mixed_requests(self):
        d = s.workdir()
        try:
            archive = s.sample(d, "small", 11)
            ls = json.loads(s.run("ls", archive, "--json"))
            ids = [e["id"] for e in ls]
            regions = [i for i in ids if i >> 24 == 0x13]
            with s.Server(archive) as server:
                def mixed(rng):
                    """(path, expected status)"""
                    k = rng.randrange(10)
                    i = rng.choice(ids)
                    if k < 3:
                        return f"/api/entries?offset={rng.randrange(len(ids) + 2)}&limit={rng.randrange(1, 101)}" + \
                            rng.choice(["", "&sort=size", "&order=desc", "&type=13", f"&prefix={i >> 28:X}"]), 200
                    if k < 5:
                        return f"/api/files/{i:08X}" + rng.choice(["", "?stored=1"]), 200
                    if k < 6:
                        return f"/api/files/{i:08X}?offset={rng.randrange(64)}&length={rng.randrange(1, 512)}", 200
                    if k < 7:
                        return f"/api/records/{rng.choice(regions):08X}", 200
                    if k < 8:
                        return "/api/info", 200
                    if k < 9:
                        return f"/api/files/7F{rng.randrange(1 << 24):06X}", 404
                    return rng.choice(["/api/entries?limit=0", "/api/files/xyz", "/api/entries?sort=x"]), 400

                def client(seed, count, latencies, errors):
                    rng = random.Random(seed)
                    conn = server.connection()
                    for _ in range(count):
                        path, want = mixed(rng)
                        t0 = time.perf_counter()
                        try:
                            conn.request("GET", path)
                            r = conn.getresponse()
                            r.read()
                            status = r.status
                            if r.getheader("Connection", "").lower() == "close":
                                conn.close()
                                conn = server.connection()
                        except Exception as e:  # a dropped connection is an error of the run
                            errors.append(f"{path}: {e!r}")
                            conn.close()
                            conn = server.connection()
                            continue
                        latencies.append(time.perf_counter() - t0)
                        if status != want:
                            errors.append(f"{path}: {status}, wanted {want}")
                    conn.close()

                def run_clients(count, seed):
                    latencies, errors = [], []
                    threads = [threading.Thread(target=client, args=(seed + c, count, latencies, errors))
                               for c in range(CLIENTS)]
                    for t in threads:
                        t.start()
                    for t in threads:
                        t.join()
                    return latencies, errors

                _, errors = run_clients(WARM_UP, 1000)
                self.assertEqual(errors, [])
                # The run in two halves, memory read before, between and after: a leak grows in
                # both halves alike, while caches (the allocator's, a sanitizer's quarantine) fill
                # in the first and stay.
                rss = [server.rss_kib()]
                start = time.perf_counter()
                latencies, errors = [], []
                for half in range(2):
                    l, e = run_clients(REQUESTS // 2, 1 + 10 * half)
                    latencies += l
                    errors += e
                    rss.append(server.rss_kib())
                elapsed = time.perf_counter() - start
                self.assertEqual(errors[:10], [])
                self.assertEqual(len(latencies), CLIENTS * REQUESTS)
                latencies.sort()
                p50 = latencies[len(latencies) // 2] * 1e3
                p99 = latencies[int(len(latencies) * 0.99)] * 1e3
                print(f"serve load: {CLIENTS} clients x {REQUESTS} requests in {elapsed:.2f} s, "
                      f"p50 {p50:.2f} ms, p99 {p99:.2f} ms, RSS {rss[0]} KiB after warm-up, {rss[1]} KiB "
                      f"half-way, {rss[2]} KiB at the end", file=sys.stderr)
                self.assertLess(rss[2] - rss[1], max(4096, rss[1] // 20), rss)
                self.assertLess(rss[2] - rss[0], max(16384, rss[0] // 5), rss)
                self.assertEqual(server.stop()[0], 0)
        finally:
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
