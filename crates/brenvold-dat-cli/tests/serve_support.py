"""Shared by the serve tests: the tool, sample archives, and a running server."""
import http.client
import json
import os
import signal
import subprocess
import tempfile


def tool():
    return os.environ["BRENVOLD_DAT"]


def run(*args, check=True):
    """Runs the tool; its stdout as bytes (and the process result when check is False)."""
    done = subprocess.run([tool(), *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    if check and done.returncode not in (0, 1):
        raise AssertionError(f"{args}: exit {done.returncode}: {done.stderr.decode()}")
    return done.stdout if check else done


def sample(directory, profile="small", seed=7):
    path = os.path.join(directory, f"{profile}-{seed}.dat")
    if not os.path.exists(path):
        run("sample", path, "--profile", profile, "--seed", str(seed), "--force")
    return path


class Server:
    """brenvold-dat serve on a free port of the loopback, stopped with SIGINT at the end."""

    def __init__(self, *archives, extra=(), cwd=None):
        # Under AddressSanitizer a small quarantine, so that freed memory held back for checking
        # does not look like growth to the memory checks (no effect on other builds).
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "quarantine_size_mb=4",
                                                     "thread_local_quarantine_size_kb=64"]))
        self.proc = subprocess.Popen([tool(), "serve", *archives, "--port", "0", *extra],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=cwd)
        line = self.proc.stdout.readline().decode().strip()
        if not line.startswith("http://"):
            self.proc.kill()
            raise AssertionError(f"no URL from serve: {line!r} {self.proc.stderr.read().decode()}")
        self.url = line
        hostport = line[len("http://"):].rstrip("/")
        self.host, port = hostport.rsplit(":", 1)
        self.port = int(port)

    def connection(self, timeout=30):
        return http.client.HTTPConnection(self.host, self.port, timeout=timeout)

    def get(self, path, headers=None):
        """(status, headers, body bytes) of GET path."""
        conn = self.connection()
        try:
            conn.request("GET", path, headers=headers or {})
            r = conn.getresponse()
            return r.status, dict(r.getheaders()), r.read()
        finally:
            conn.close()

    def json(self, path, status=200):
        code, _, body = self.get(path)
        assert code == status, f"{path}: {code} {body[:200]!r}"
        return json.loads(body)

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        """SIGINT; the exit status and standard error."""
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise
        return self.proc.returncode, self.proc.stderr.read().decode()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.stop()


def workdir():
    return tempfile.mkdtemp(prefix="brenvold-serve-")
