"""serve's HTTP API on sample archives: every endpoint gives what the command prints, paging at
its edges, bad ids and parameters, a refused Host, hostile requests, start-up failures."""
import http.client
import json
import os
import shutil
import socket
import threading
import time
import unittest
from pathlib import Path

import serve_support as s


def damage_a_compressed_file(archive, out):
    """A copy of `archive` with one compressed file's stored bytes overwritten, so that it no
    longer decompresses; the id verify flags."""
    shutil.copy(archive, out)
    entries = json.loads(s.run("ls", archive, "--json"))
    block_size = json.loads(s.run("info", archive, "--json"))["header"]["block_size"]
    victim = next(e for e in entries if e["compressed"] and e["size"] > 64 and e["id"] >> 24 != 0x13)
    with open(out, "r+b") as f:
        f.seek(victim["offset"] + 4)  # past the block's link word
        f.write(b"\xff" * min(block_size - 4, victim["size"]))
    flagged = {p["id"] for p in json.loads(s.run("verify", out, "--json"))["problems"] if p["id"] is not None}
    assert victim["id"] in flagged, "the damage does not show; the fixture needs another byte"
    return victim["id"]


class ServeApi(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = s.workdir()
        cls.a = s.sample(cls.dir, "small", 7)
        cls.b = s.sample(cls.dir, "small", 8)
        cls.damaged = os.path.join(cls.dir, "damaged.dat")
        cls.bad_id = damage_a_compressed_file(cls.a, cls.damaged)
        cls.server = s.Server(cls.a, cls.b, cls.damaged)
        cls.ls = json.loads(s.run("ls", cls.a, "--json", "--long"))

    @classmethod
    def tearDownClass(cls):
        status, err = cls.server.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)
        assert status == 0, err

    def test_documents_are_the_commands_output_byte_for_byte(self):
        region = next(e["id"] for e in self.ls if e["id"] >> 24 == 0x13)
        cases = [
            ("/api/info", ["info", self.a, "--json"]),
            ("/api/info?archive=1", ["info", self.b, "--json"]),
            ("/api/survey", ["survey", self.a, "--json"]),
            ("/api/verify", ["verify", self.a, "--json"]),
            ("/api/verify?archive=2", ["verify", self.damaged, "--json"]),
            ("/api/diff", ["diff", self.a, self.b, "--json"]),
            ("/api/diff?a=1&b=0", ["diff", self.b, self.a, "--json"]),
            (f"/api/records/{region:08X}", ["dump", self.a, f"{region:08X}"]),
            (f"/api/records/0x{region:08x}", ["dump", self.a, f"{region:08X}"]),
        ]
        for path, command in cases:
            with self.subTest(path=path):
                status, headers, body = self.server.get(path)
                self.assertEqual(status, 200)
                self.assertEqual(headers["Content-Type"], "application/json")
                self.assertEqual(body, s.run(*command))
        # The survey's report as the command prints it, for the page to show as it is.
        for path, archive in [("/api/survey.txt", self.a), ("/api/survey.txt?archive=2", self.damaged)]:
            with self.subTest(path=path):
                status, headers, body = self.server.get(path)
                self.assertEqual(status, 200)
                self.assertEqual(headers["Content-Type"], "text/plain; charset=utf-8")
                self.assertEqual(body, s.run("survey", archive))

    def test_survey_chart_has_a_mark_per_row(self):
        import xml.etree.ElementTree as ET
        status, headers, body = self.server.get("/api/survey.svg")
        self.assertEqual((status, headers["Content-Type"]), (200, "image/svg+xml"))
        rows = json.loads(s.run("survey", self.a, "--json"))["samples"]
        marks = [g for g in ET.fromstring(body).iter("{http://www.w3.org/2000/svg}g") if g.get("class") == "mark"]
        self.assertEqual(len(marks), len(rows))

    def test_files_as_cat_hands_them(self):
        for e in self.ls:
            status, headers, body = self.server.get(f"/api/files/{e['id']:08X}")
            self.assertEqual(status, 200)
            self.assertEqual(body, s.run("cat", self.a, f"{e['id']:08X}", "-o", "-"))
            self.assertEqual(int(headers["X-Content-Length"]), len(body))
            status, _, stored = self.server.get(f"/api/files/{e['id']:08X}?stored=1")
            self.assertEqual(stored, s.run("cat", self.a, f"{e['id']:08X}", "--raw", "-o", "-"))
        e = max(self.ls, key=lambda e: e["decompressed_size"])
        whole = self.server.get(f"/api/files/{e['id']:08X}")[2]
        for offset, length in [(0, 16), (10, 100), (len(whole) - 3, 16), (len(whole), 16), (len(whole) + 99, 1), (5, 0)]:
            status, headers, part = self.server.get(f"/api/files/{e['id']:08X}?offset={offset}&length={length}")
            self.assertEqual((status, part), (200, whole[offset:offset + length]), (offset, length))
            self.assertEqual(int(headers["X-Content-Length"]), len(whole))
        _, headers, _ = self.server.get(f"/api/files/{e['id']:08X}?download=1")
        self.assertEqual(headers["Content-Disposition"], f'attachment; filename="{e["id"]:08X}.bin"')

    def test_slices_page_through_files_read_in_turn(self):
        # Pages of six files (more than the server keeps read), content and stored, in both
        # archives (which share ids), taken in turn: each file put together again is its whole.
        picks = sorted(self.ls, key=lambda e: -e["decompressed_size"])[:6]
        wanted, got = {}, {}
        for e in picks:
            for archive in (0, 1):
                for stored in (0, 1):
                    key = (e["id"], archive, stored)
                    status, _, body = self.server.get(f"/api/files/{e['id']:08X}?archive={archive}&stored={stored}")
                    if status == 200:
                        wanted[key], got[key] = body, b""
        page = 512
        for offset in range(0, max(len(w) for w in wanted.values()) + page, page):
            for (id_, archive, stored) in wanted:
                status, _, part = self.server.get(
                    f"/api/files/{id_:08X}?archive={archive}&stored={stored}&offset={offset}&length={page}")
                self.assertEqual(status, 200)
                got[(id_, archive, stored)] += part
        self.assertEqual(got, wanted)
        # A damaged file is refused for every slice, not only the first.
        for offset in (0, 512, 0):
            self.server.json(f"/api/files/{self.bad_id:08X}?archive=2&offset={offset}&length=512", 422)

    def test_entries_pages_filters_and_sorts(self):
        def page_all(query, limit):
            rows, offset = [], 0
            while True:
                doc = self.server.json(f"/api/entries?offset={offset}&limit={limit}{query}")
                rows += doc["entries"]
                if not doc["entries"]:
                    return doc["total"], rows
                offset += limit

        total, rows = page_all("", 3)
        self.assertEqual((total, rows), (len(self.ls), self.ls))
        by_type = json.loads(s.run("ls", self.a, "--json", "--long", "--type", "13"))
        self.assertEqual(page_all("&type=13", 2), (len(by_type), by_type))
        self.assertEqual(page_all("&type=0x13&prefix=1300", 1000), (len(by_type), by_type))
        self.assertEqual(page_all("&type=13&prefix=14", 1000), (0, []))
        first = self.ls[0]["id"]
        self.assertEqual(page_all(f"&prefix={first:08X}", 1)[1], [self.ls[0]])
        self.assertEqual(page_all(f"&prefix={first:08x}"[:-1], 10)[1], [e for e in self.ls if e["id"] >> 4 == first >> 4])
        desc = page_all("&order=desc", 5)[1]
        self.assertEqual(desc, self.ls[::-1])
        by_size = page_all("&sort=size", 4)[1]
        self.assertEqual(by_size, sorted(self.ls, key=lambda e: e["size"]))
        big = page_all("&sort=size&order=desc&type=13", 2)[1]
        self.assertEqual([e["size"] for e in big], sorted((e["size"] for e in by_type), reverse=True))
        # Edges: the last row alone, past the end, the largest page.
        n = len(self.ls)
        self.assertEqual(self.server.json(f"/api/entries?offset={n - 1}&limit=1")["entries"], [self.ls[-1]])
        self.assertEqual(self.server.json(f"/api/entries?offset={n + 5}")["entries"], [])
        self.assertEqual(self.server.json("/api/entries?offset=4294967295&limit=1000")["entries"], [])
        self.assertEqual(len(self.server.json("/api/entries")["entries"]), min(n, 100))

    def test_bad_requests_are_json_errors(self):
        cases = [
            ("/api/entries?limit=0", 400), ("/api/entries?limit=1001", 400), ("/api/entries?limit=-1", 400),
            ("/api/entries?limit=abc", 400), ("/api/entries?offset=4294967296", 400), ("/api/entries?offset=1e3", 400),
            ("/api/entries?sort=name", 400), ("/api/entries?order=up", 400), ("/api/entries?type=zz", 400),
            ("/api/entries?type=100", 400), ("/api/entries?prefix=xyz", 400), ("/api/entries?prefix=123456789", 400),
            ("/api/entries?limit=1&limit=2", 400), ("/api/info?archive=3", 400), ("/api/info?archive=-1", 400),
            ("/api/files/zz", 400), ("/api/files/", 400), ("/api/files/123456789", 400), ("/api/files/7F000099", 404),
            ("/api/files/13000001?stored=2", 400), ("/api/files/13000001?length=1048577", 400),
            ("/api/records/7F000099", 404), (f"/api/records/{self.ls[-1]['id']:08X}", 404),
            ("/api/files/..%2F..%2Fetc%2Fpasswd", 400), ("/api/files/../../etc/passwd", 400),
            ("/api/nothing", 404), ("/nothing.html", 404), ("/../../etc/passwd", 404),
            (f"/api/files/{self.bad_id:08X}?archive=2", 422), ("/api/entry/7F000099", 404),
        ]
        for path, status in cases:
            with self.subTest(path=path):
                code, headers, body = self.server.get(path)
                self.assertEqual(code, status, body)
                self.assertEqual(headers.get("Content-Type"), "application/json")
                self.assertIsInstance(json.loads(body)["error"], str)
        # A damaged file says why, as cat does.
        err = self.server.json(f"/api/files/{self.bad_id:08X}?archive=2", 422)["error"]
        cat = s.run("cat", self.damaged, f"{self.bad_id:08X}", "-o", "-", check=False)
        self.assertEqual("brenvold-dat: " + err, cat.stderr.decode().strip())
        fault = self.server.json(f"/api/entry/{self.bad_id:08X}?archive=2")["fault"]
        self.assertEqual(fault["message"], err)
        self.assertIsNone(self.server.json(f"/api/entry/{self.bad_id:08X}")["fault"])

    def test_host_header_must_name_the_server(self):
        port = self.server.port
        for host, ok in [("127.0.0.1", True), (f"127.0.0.1:{port}", True), ("localhost", True),
                         (f"LOCALHOST:{port}", True), ("evil.example", False), (f"evil.example:{port}", False),
                         ("127.0.0.1:1", False), (f"127.0.0.2:{port}", False), ("127.0.0.1.evil.example", False),
                         ("", False), (f"localhost:{port}x", False)]:
            with self.subTest(host=host):
                status, _, body = self.server.get("/api/info", headers={"Host": host})
                self.assertEqual(status, 200 if ok else 403, body)
                if not ok:
                    self.assertIn("Host", json.loads(body)["error"])
        # No Host at all (HTTP/1.0): refused too.
        self.assertTrue(self.raw(b"GET /api/info HTTP/1.0\r\n\r\n").startswith(b"HTTP/1.1 403"))

    def raw(self, request, read=True):
        """What the server answers to `request` sent as it is: its head, up to the blank line
        (b"" when it closes without a word)."""
        with socket.create_connection((self.server.host, self.server.port), timeout=20) as c:
            try:
                c.sendall(request)
            except (BrokenPipeError, ConnectionResetError):
                pass  # refused before all of it was read: the answer may still be there
            if not read:
                return b""
            out = b""
            try:
                while b"\r\n\r\n" not in out and (chunk := c.recv(65536)):
                    out += chunk
            except ConnectionResetError:
                pass
            return out

    def test_hostile_requests_get_4xx_and_the_server_goes_on(self):
        host = f"Host: 127.0.0.1:{self.server.port}\r\n".encode()
        cases = [
            b"GARBAGE\r\n\r\n",
            b"GET /api/info HTTP/9.9\r\n" + host + b"\r\n",
            b"GET /" + b"a" * 10000 + b" HTTP/1.1\r\n" + host + b"\r\n",
            b"GET /api/info HTTP/1.1\r\n" + host + b"X-Big: " + b"b" * 10000 + b"\r\n\r\n",
            b"GET /api/info HTTP/1.1\r\n" + host + b"".join(b"X-%d: 1\r\n" % i for i in range(200)) + b"\r\n",
            b"POST /api/info HTTP/1.1\r\n" + host + b"Content-Length: 100000000\r\n\r\n" + b"x" * 1000,
            b"DELETE /api/files/13000001 HTTP/1.1\r\n" + host + b"\r\n",
        ]
        for request in cases:
            with self.subTest(request=request[:40]):
                reply = self.raw(request)
                status = int(reply.split(b" ", 2)[1]) if reply.startswith(b"HTTP/1.1 ") else 0
                self.assertTrue(400 <= status < 500 or reply == b"", reply[:200])
        # Half a request, then silence: the read times out and the connection closes.
        self.raw(b"GET /api/info HTTP/1.1\r\n" + host, read=False)
        self.assertEqual(self.server.json("/api/archives")["archives"], [self.a, self.b, self.damaged])

    def test_page_is_served_from_the_binary(self):
        status, headers, body = self.server.get("/")
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/html"))
        for asset in ("/app.js", "/style.css"):
            self.assertIn(asset[1:].encode(), body)
            self.assertEqual(self.server.get(asset)[0], 200)

    def test_verify_progress_counts_up_to_the_files_and_rests_at_zero(self):
        total = len(self.ls)
        self.assertEqual(self.server.json("/api/verify/progress"), {"running": False, "checked": 0, "total": total})
        self.assertIn("archive", self.server.json("/api/verify/progress?archive=9", 400)["error"])
        seen = []
        done = threading.Event()

        def poll():
            while not done.is_set():
                seen.append(self.server.json("/api/verify/progress"))

        poller = threading.Thread(target=poll)
        poller.start()
        try:
            self.assertEqual(self.server.get("/api/verify")[0], 200)
        finally:
            done.set()
            poller.join()
        running = [p["checked"] for p in seen if p["running"]]
        self.assertEqual(running, sorted(running))
        self.assertTrue(all(0 <= c <= total for c in running))
        self.assertTrue(all(p["total"] == total for p in seen))
        self.assertFalse(self.server.json("/api/verify/progress")["running"])

    def test_one_archive_has_no_diff(self):
        with s.Server(self.a) as one:
            self.assertEqual(one.json("/api/diff", 400)["error"], "diff needs two archives: serve A.dat B.dat")
            self.assertEqual(one.stop()[0], 0)


class ServeStartUp(unittest.TestCase):
    def test_failures_are_one_line_and_exit_2(self):
        d = s.workdir()
        try:
            a = s.sample(d)
            with s.Server(a) as taken:
                cases = [
                    (["serve", os.path.join(d, "missing.dat"), "--port", "0"], "missing.dat"),
                    (["serve", d, "--port", "0"], d),
                    (["serve", a, "--port", str(taken.port)], "port"),
                    (["serve", a, "--port", "70000"], "--port"),
                    (["serve", a, "--bind", "256.1.1.1", "--port", "0"], "256.1.1.1"),
                    (["serve", "--port", "0"], "ARCHIVE"),
                ]
                for args, named in cases:
                    with self.subTest(args=args):
                        done = s.run(*args, check=False)
                        self.assertEqual(done.returncode, 2)
                        err = done.stderr.decode()
                        self.assertTrue(err.startswith("brenvold-dat: "), err)
                        self.assertIn(named, err.splitlines()[0])
                        self.assertEqual(done.stdout, b"")
        finally:
            shutil.rmtree(d, ignore_errors=True)

    def test_ipv6_loopback_and_its_host_forms(self):
        if not socket.has_ipv6:
            self.skipTest("no IPv6 here")
        try:
            socket.create_server(("::1", 0), family=socket.AF_INET6).close()
        except OSError as e:
            self.skipTest(f"no IPv6 loopback: {e}")
        d = s.workdir()
        try:
            a = s.sample(d)
            with s.Server(a, extra=("--bind", "::1")) as server:
                self.assertTrue(server.url.startswith("http://[::1]:"), server.url)
                for host, ok in [(f"[::1]:{server.port}", True), ("[::1]", True), ("localhost", True),
                                 ("[::2]", False), ("[::1]:1", False), ("[::1", False), ("127.0.0.1", False)]:
                    with self.subTest(host=host):
                        conn = http.client.HTTPConnection("::1", server.port, timeout=20)
                        conn.putrequest("GET", "/api/archives", skip_host=True)
                        conn.putheader("Host", host)
                        conn.endheaders()
                        self.assertEqual(conn.getresponse().status, 200 if ok else 403)
                        conn.close()
        finally:
            shutil.rmtree(d, ignore_errors=True)

    def test_every_interface_takes_any_address_but_no_other_name(self):
        d = s.workdir()
        try:
            a = s.sample(d)
            with s.Server(a, extra=("--bind", "0.0.0.0")) as server:
                port = server.port
                for host, ok in [(f"127.0.0.1:{port}", True), (f"192.0.2.7:{port}", True), ("198.51.100.20", True),
                                 ("[2001:db8::5]", True), ("localhost", True), ("evil.example", False),
                                 (f"evil.example:{port}", False), ("192.0.2.7:1", False), ("192.0.2", False),
                                 ("192.0.2.7.evil.example", False), ("[evil.example]", False), ("", False)]:
                    with self.subTest(host=host):
                        status, _, _ = server.get("/api/archives", headers={"Host": host})
                        self.assertEqual(status, 200 if ok else 403)
        finally:
            shutil.rmtree(d, ignore_errors=True)

    def test_open_runs_xdg_open_with_the_url(self):
        d = s.workdir()
        try:
            a = s.sample(d)
            seen = Path(d, "seen")
            fake = Path(d, "xdg-open")
            fake.write_text(f'#!/bin/sh\nprintf "%s|" "$@" > {seen}\n')
            fake.chmod(0o755)
            old = os.environ["PATH"]
            os.environ["PATH"] = d + ":" + old
            try:
                with s.Server(a, extra=("--open",)) as server:
                    for _ in range(100):
                        if seen.exists() and seen.read_text():
                            break
                        time.sleep(0.05)
                    self.assertEqual(seen.read_text(), server.url + "|")
            finally:
                os.environ["PATH"] = old
        finally:
            shutil.rmtree(d, ignore_errors=True)

    def test_another_address_warns_and_sigterm_ends_with_0(self):
        d = s.workdir()
        try:
            a = s.sample(d)
            with s.Server(a, extra=("--bind", "127.0.0.2")) as other:
                self.assertEqual(other.host, "127.0.0.2")
                self.assertEqual(other.json("/api/info")["files"], len(json.loads(s.run("ls", a, "--json"))))
                status, _, _ = other.get("/api/info", headers={"Host": "127.0.0.1"})
                self.assertEqual(status, 403)
                other.proc.terminate()
                self.assertEqual(other.proc.wait(timeout=20), 0)
                err = other.proc.stderr.read().decode().splitlines()
                self.assertEqual(len(err), 1)
                self.assertTrue(err[0].startswith("brenvold-dat: warning: serving on 127.0.0.2"), err)
        finally:
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
