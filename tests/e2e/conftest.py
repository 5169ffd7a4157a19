"""Shared fixtures for the end-to-end suites: they run the real binary (NERIN_BIN) in a
temporary directory, with a configuration written by the test, and read its log lines."""

import json
import os
import signal
import socket
import subprocess
import threading
import time

import pytest

# Every configuration written by the suites keeps the gateway off the real network: no
# discovery beacons, no box address repair.
BASE_CONFIG = {
    "listen": "127.0.0.1:0",
    "queue_dir": "queue",
    "discover_port": -1,
    "box_url_fix_off": True,
}


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def clean_env(extra=None):
    """The environment for the binary: no systemd markers unless a test sets them."""
    env = {k: v for k, v in os.environ.items() if k not in ("NOTIFY_SOCKET", "INVOCATION_ID")}
    env.setdefault("TZ", "UTC")
    if extra:
        env.update(extra)
    return env


@pytest.fixture(scope="session")
def nerin_bin():
    path = os.environ.get("NERIN_BIN")
    assert path and os.path.isfile(path), "NERIN_BIN must point at the built nerin-gateway"
    return path


@pytest.fixture
def workdir(tmp_path):
    """A private directory for one test: configuration, queue, logs."""
    return tmp_path


@pytest.fixture
def write_config(workdir):
    """write_config(overrides=None, name="gateway.json", raw=None) -> path.

    Writes BASE_CONFIG updated with overrides (relative queue paths made absolute inside the
    work directory), or the raw text/bytes given."""

    def write(overrides=None, name="gateway.json", raw=None):
        path = workdir / name
        if raw is not None:
            data = raw.encode("utf-8") if isinstance(raw, str) else raw
            path.write_bytes(data)
            return str(path)
        cfg = dict(BASE_CONFIG)
        cfg["queue_dir"] = str(workdir / "queue")
        cfg.update(overrides or {})
        path.write_text(json.dumps(cfg, ensure_ascii=False, indent=2), encoding="utf-8")
        return str(path)

    return write


def run_cli(binary, args, env=None, timeout=30, cwd=None):
    """Runs one command of the binary to completion; returns CompletedProcess (text)."""
    return subprocess.run([binary] + list(args), capture_output=True, text=True,
                          timeout=timeout, env=clean_env(env), cwd=cwd)


@pytest.fixture
def cli(nerin_bin, workdir):
    def run(*args, env=None, timeout=30):
        return run_cli(nerin_bin, args, env=env, timeout=timeout, cwd=str(workdir))

    return run


class GatewayProcess:
    """A running gateway whose standard error is collected line by line."""

    def __init__(self, binary, args, env=None, cwd=None, preexec_fn=None):
        self.proc = subprocess.Popen([binary] + list(args), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=clean_env(env), cwd=cwd,
                                     preexec_fn=preexec_fn)
        self.lines = []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_for_line(self, needle, timeout=15.0):
        """Returns the first log line containing needle; fails after timeout seconds."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines:
                    if needle in line:
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    raise AssertionError(
                        "no log line with %r within %.0fs; got:\n%s" % (needle, timeout, "\n".join(self.lines)))
                self._cond.wait(min(left, 0.2))

    def stop(self, sig=signal.SIGTERM, timeout=15.0):
        """Sends sig and returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.wait(timeout)

    def wait(self, timeout=15.0):
        rc = self.proc.wait(timeout=timeout)
        self._reader.join(timeout=5)
        return rc

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


@pytest.fixture
def start_gateway(nerin_bin, workdir):
    """start_gateway(*args, env=None) -> GatewayProcess; every process is killed at teardown."""
    started = []

    def start(*args, env=None, preexec_fn=None):
        gp = GatewayProcess(nerin_bin, args, env=env, cwd=str(workdir), preexec_fn=preexec_fn)
        started.append(gp)
        return gp

    yield start
    for gp in started:
        gp.kill()


# ---- Forwarding: the fake hospital platform and box posts ----

import http.client  # noqa: E402
import sys  # noqa: E402

FAKES_DIR = os.path.join(os.path.dirname(__file__), "..", "fakes")
if FAKES_DIR not in sys.path:
    sys.path.insert(0, FAKES_DIR)

from fake_platform import FakePlatform  # noqa: E402

# Box credentials the forwarding suites configure; the fake checks hospital_v2 signatures with them.
FAKE_ACCESS_KEY = "AK-e2e-01"
FAKE_SECRET = "s3cr3t-e2e"


@pytest.fixture
def fake_platform():
    """A fake hospital platform on 127.0.0.1 that checks the box signature."""
    with FakePlatform(access_key=FAKE_ACCESS_KEY, secret=FAKE_SECRET) as fake:
        yield fake


def post_ingest(port, dev, records, token=None, timeout=10):
    """Posts one batch envelope of records (dicts or ready JSON texts) for dev to /ingest.
    Returns (status, body text)."""
    texts = [r if isinstance(r, str) else json.dumps(r, ensure_ascii=False, separators=(",", ":"))
             for r in records]
    body = '{"ver":"kb/44","dev":%s,"batch":[%s]}' % (json.dumps(dev), ",".join(texts))
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    headers = {"Content-Type": "application/json", "X-Device-Id": dev}
    if token is not None:
        headers["X-Token"] = token
    try:
        conn.request("POST", "/ingest", body=body.encode("utf-8"), headers=headers)
        resp = conn.getresponse()
        return resp.status, resp.read().decode("utf-8", "replace")
    finally:
        conn.close()


def count_lines(gp, needle):
    """How many log lines of a GatewayProcess contain needle so far."""
    with gp._cond:
        return sum(1 for line in gp.lines if needle in line)


def wait_for_count(gp, needle, n, timeout=15.0):
    """Waits until at least n log lines contain needle; returns those lines."""
    deadline = time.monotonic() + timeout
    with gp._cond:
        while True:
            got = [line for line in gp.lines if needle in line]
            if len(got) >= n:
                return got
            left = deadline - time.monotonic()
            if left <= 0 or gp.proc.poll() is not None:
                raise AssertionError("%d of %d log lines with %r within %.0fs; got:\n%s"
                                     % (len(got), n, needle, timeout, "\n".join(gp.lines)))
            gp._cond.wait(min(left, 0.2))


# ---- The console API ----


def api(port, method, path, doc=None, cookie=None, timeout=30):
    """One console API call, doc sent as JSON; returns (status, decoded answer, Set-Cookie)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    headers = {"Content-Type": "application/json"}
    if cookie:
        headers["Cookie"] = cookie
    body = json.dumps(doc, ensure_ascii=False).encode() if doc is not None else None
    try:
        conn.request(method, path, body=body, headers=headers)
        resp = conn.getresponse()
        return resp.status, json.loads(resp.read().decode()), resp.getheader("Set-Cookie")
    finally:
        conn.close()


def api_login(port, password):
    """Logs in; returns the session cookie ("neringw_sess=...")."""
    status, body, set_cookie = api(port, "POST", "/api/login", {"pass": password})
    assert (status, body) == (200, {"ok": True}), body
    return set_cookie.split(";")[0]
