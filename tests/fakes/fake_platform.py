#!/usr/bin/env python3
"""A fake hospital platform for tests and benchmarks.

Written from the platform's side: it knows the request formats a hospital platform receives and
checks the box signature on its own, sharing nothing with the gateway's code.

It is an HTTP/1.1 server on 127.0.0.1 (keep-alive, one thread per connection) that records every
request (path, raw header names and values in order, body, connection id) and answers by a
script that a test sets, either through the Python API (imported by pytest) or through a JSON
control endpoint on the same server:

    GET  /__fake/requests   every recorded request, in arrival order
    GET  /__fake/stats      counts: requests, records, connections, signature mismatches
    POST /__fake/script     {"rules": [...], "default": {...}, "max_batch": N,
                             "access_key": "...", "secret": "...", "record": "full"|"count"}
    POST /__fake/clear      forget recorded requests and counts (the script stays)

A rule is {"match": {...}, "times": N, "reply": {...}}. All match keys are optional and must all
hold: "path" (exact), "path_prefix", "body_contains", "id" (the record's "id" member), "dev".
"times" limits how often a rule answers (absent: always); rules are tried in order, and the
default reply answers when none matches. A reply is any of:

    {"status": 200, "body": "text"}            # body as given
    {"status": 200, "json": {"success": false}} # body as compact JSON
    {"delay": 2.5, ...}                        # wait this long first (a slow answer)
    {"reset": true}                            # close the connection with a TCP reset, no answer
    {"status": 302, "location": "/elsewhere"}  # a redirect

"max_batch": N answers 413 to a passthrough envelope whose "batch" holds more than N records.

Signature: when an access key and secret are set, every request is checked for the X-Box-*
headers: X-Box-Sign must be Base64 of HMAC-SHA1 (keyed by the secret) over
"_access_key=<key>&_timestamp=<ms>&_nonce=<nonce>&_method=POST&_path=<signing path>&_body_sha256=<hex>",
where the signing path is the request path under "/api" (a request to /machine/box-treat is
signed over /api/machine/box-treat). A request without the headers or with a wrong signature is
recorded with sig_ok false and the reason.

Standalone: python3 tests/fakes/fake_platform.py --port 0 prints the port on the first line of
its output and serves until it is terminated or --max-seconds pass.
"""

import argparse
import base64
import hashlib
import hmac
import json
import signal
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from fake_server import ServedFake

CONTROL_PREFIX = "/__fake/"
DEFAULT_REPLY = {"status": 200, "json": {"success": True, "code": 0}}

REASONS = {200: "OK", 201: "Created", 204: "No Content", 301: "Moved Permanently",
           302: "Found", 307: "Temporary Redirect", 308: "Permanent Redirect",
           400: "Bad Request", 403: "Forbidden", 404: "Not Found", 408: "Request Timeout",
           413: "Payload Too Large", 429: "Too Many Requests", 500: "Internal Server Error",
           502: "Bad Gateway", 503: "Service Unavailable", 504: "Gateway Timeout"}


def signing_path(path):
    p = path.split("?", 1)[0]
    return p if p.startswith("/api/") else "/api" + p


def expected_signature(secret, access_key, timestamp, nonce, path, body):
    digest = hashlib.sha256(body).hexdigest()
    text = ("_access_key=%s&_timestamp=%s&_nonce=%s&_method=POST&_path=%s&_body_sha256=%s"
            % (access_key, timestamp, nonce, path, digest))
    mac = hmac.new(secret.encode(), text.encode(), hashlib.sha1).digest()
    return base64.b64encode(mac).decode()


def check_signature(headers, path, body, access_key, secret):
    """Returns (ok, reason). Header names are matched without regard to case."""
    h = {}
    for name, value in headers:
        h.setdefault(name.lower(), value)
    need = ["x-box-access-key", "x-box-timestamp", "x-box-nonce", "x-box-sign"]
    missing = [n for n in need if n not in h]
    if missing:
        return False, "missing " + ",".join(missing)
    if h["x-box-access-key"] != access_key:
        return False, "access key %r" % h["x-box-access-key"]
    ts, nonce = h["x-box-timestamp"], h["x-box-nonce"]
    if not ts.isdigit():
        return False, "timestamp %r" % ts
    if len(nonce) != 32 or any(c not in "0123456789abcdef" for c in nonce):
        return False, "nonce %r" % nonce
    want = expected_signature(secret, access_key, ts, nonce, signing_path(path), body)
    if not hmac.compare_digest(want, h["x-box-sign"]):
        return False, "sign %r, expected %r" % (h["x-box-sign"], want)
    return True, ""


class _State:
    def __init__(self):
        self.lock = threading.Lock()  # guards everything below
        self.rules = []
        self.default = dict(DEFAULT_REPLY)
        self.max_batch = None
        self.access_key = None
        self.secret = None
        self.record_mode = "full"
        self.stopping = threading.Event()
        self.clear()

    def clear(self):
        self.requests = []
        self.n_requests = 0
        self.n_records = 0
        self.data_conns = set()
        self.sig_mismatches = 0
        self.next_conn = 0

    def configure(self, cfg):
        if "rules" in cfg:
            self.rules = [dict(r, used=0) for r in cfg["rules"]]
        if "default" in cfg:
            self.default = cfg["default"]
        if "max_batch" in cfg:
            self.max_batch = cfg["max_batch"]
        if "access_key" in cfg:
            self.access_key = cfg["access_key"]
        if "secret" in cfg:
            self.secret = cfg["secret"]
        if "record" in cfg:
            self.record_mode = cfg["record"]

    def stats(self):
        return {"requests": self.n_requests, "records": self.n_records,
                "connections": len(self.data_conns), "sig_mismatches": self.sig_mismatches}


def _matches(match, path, body, doc):
    if "path" in match and match["path"] != path:
        return False
    if "path_prefix" in match and not path.startswith(match["path_prefix"]):
        return False
    if "body_contains" in match and match["body_contains"].encode() not in body:
        return False
    for key in ("id", "dev"):
        if key in match and not (isinstance(doc, dict) and doc.get(key) == match[key]):
            return False
    return True


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-platform"

    def setup(self):
        super().setup()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        st = self.server.state
        with st.lock:
            st.next_conn += 1
            self.conn_id = st.next_conn

    def log_message(self, fmt, *args):  # quiet: a benchmark sends hundreds of thousands
        pass

    def handle_one_request(self):
        # Our own small request reader instead of the library's: it keeps the header lines
        # exactly as they arrived (names, case, order, repeats) and is several times faster
        # than the e-mail parser behind the library's, which matters for benchmarks.
        line = self.rfile.readline(65537)
        if not line:
            self.close_connection = True
            return
        parts = line.decode("latin-1").rstrip("\r\n").split(" ")
        if len(parts) != 3 or not parts[2].startswith("HTTP/"):
            self.close_connection = True
            return
        self.command, self.path, self.request_version = parts
        self.raw_headers = []
        while True:
            h = self.rfile.readline(65537)
            if h in (b"\r\n", b"\n", b""):
                break
            name, _, value = h.decode("utf-8", "replace").partition(":")
            self.raw_headers.append((name, value.strip()))
        lower = {k.lower(): v for k, v in reversed(self.raw_headers)}
        conn = lower.get("connection", "").lower()
        self.close_connection = conn == "close" or (
            self.request_version == "HTTP/1.0" and conn != "keep-alive")
        if lower.get("expect", "").lower() == "100-continue":
            self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        try:
            length = int(lower.get("content-length") or 0)
        except ValueError:
            length = 0
        self.body = self.rfile.read(length) if length > 0 else b""
        if self.command == "GET":
            self.do_GET()
        elif self.command == "POST":
            self.do_POST()
        else:
            self._send(405, b"method not allowed")

    def do_GET(self):
        if self.path == CONTROL_PREFIX + "requests":
            with self.server.state.lock:
                return self._send(200, json.dumps(self.server.state.requests).encode())
        if self.path == CONTROL_PREFIX + "stats":
            with self.server.state.lock:
                return self._send(200, json.dumps(self.server.state.stats()).encode())
        return self._send(404, b"not found")

    def do_POST(self):
        body = self.body
        if self.path.startswith(CONTROL_PREFIX):
            return self._control(body)
        st = self.server.state
        headers = self.raw_headers
        # Decode only what a count or a rule needs: an envelope ("batch" first by key order),
        # or any body when a rule matches on a record member.
        doc = None
        wants_doc = body.startswith(b'{"batch"') or any(
            "id" in r.get("match", {}) or "dev" in r.get("match", {}) for r in st.rules)
        if wants_doc and body[:1] == b"{":
            try:
                doc = json.loads(body)
            except ValueError:
                doc = None
        records = len(doc["batch"]) if isinstance(doc, dict) and isinstance(doc.get("batch"), list) else 1

        with st.lock:
            st.n_requests += 1
            st.n_records += records
            st.data_conns.add(self.conn_id)
            sig_ok, sig_reason = None, ""
            if st.access_key is not None and st.secret is not None:
                sig_ok, sig_reason = check_signature(headers, self.path, body, st.access_key, st.secret)
                if not sig_ok:
                    st.sig_mismatches += 1
            if st.record_mode == "full":
                st.requests.append({
                    "seq": st.n_requests, "conn": self.conn_id, "method": self.command,
                    "path": self.path, "headers": headers,
                    "body": body.decode("utf-8", "replace"), "sig_ok": sig_ok,
                    "sig_error": sig_reason})
            reply = None
            if st.max_batch is not None and isinstance(doc, dict) and isinstance(doc.get("batch"), list) \
                    and len(doc["batch"]) > st.max_batch:
                reply = {"status": 413, "body": "batch too large"}
            if reply is None:
                for rule in st.rules:
                    if _matches(rule.get("match", {}), self.path, body, doc) and \
                            ("times" not in rule or rule["used"] < rule["times"]):
                        rule["used"] += 1
                        reply = rule["reply"]
                        break
            if reply is None:
                reply = st.default
        self._answer(reply)

    def _control(self, body):
        st = self.server.state
        name = self.path[len(CONTROL_PREFIX):]
        with st.lock:
            if name == "script":
                try:
                    st.configure(json.loads(body or b"{}"))
                except (ValueError, TypeError, AttributeError) as e:
                    return self._send(400, str(e).encode())
            elif name == "clear":
                st.clear()
            else:
                return self._send(404, b"not found")
        return self._send(200, b'{"ok":true}')

    def _answer(self, reply):
        delay = float(reply.get("delay", 0))
        if delay > 0 and self.server.state.stopping.wait(delay):
            self.close_connection = True
            return
        if reply.get("reset"):
            # SO_LINGER with a zero time-out: close() sends RST instead of FIN.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
            self.close_connection = True
            return
        if "json" in reply:
            body = json.dumps(reply["json"], separators=(",", ":"), ensure_ascii=False).encode()
        else:
            body = str(reply.get("body", "")).encode()
        extra = [("Location", reply["location"])] if "location" in reply else []
        self._send(int(reply.get("status", 200)), body, extra)

    def _send(self, status, body, extra=()):
        # One write per answer: headers and body in separate segments would meet Nagle and
        # delayed ACKs on a kept-alive connection.
        head = "HTTP/1.1 %d %s\r\n" % (status, REASONS.get(status, "Status"))
        head += "Content-Type: application/json\r\nContent-Length: %d\r\n" % len(body)
        for k, v in extra:
            head += "%s: %s\r\n" % (k, v)
        head += "\r\n"
        try:
            self.wfile.write(head.encode() + body)
        except OSError:
            self.close_connection = True


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def handle_error(self, request, client_address):
        # A client that hangs up (or a reset we sent ourselves) is not worth a traceback.
        if isinstance(sys.exc_info()[1], (ConnectionError, OSError)):
            return
        super().handle_error(request, client_address)


class FakePlatform(ServedFake):
    """The fake platform in this process. Use as a context manager, or start() and stop()."""

    def __init__(self, host="127.0.0.1", port=0, access_key=None, secret=None, record="full"):
        self._server = _Server((host, port), _Handler)
        self._server.state = _State()
        self._server.state.configure({"access_key": access_key, "secret": secret, "record": record})

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def script(self, rules=None, default=None, max_batch=None, **settings):
        """Sets the script. Rules as in the module text; settings: access_key, secret, record."""
        cfg = dict(settings)
        if rules is not None:
            cfg["rules"] = rules
        if default is not None:
            cfg["default"] = default
        if max_batch is not None:
            cfg["max_batch"] = max_batch
        with self._server.state.lock:
            self._server.state.configure(cfg)

    def requests(self):
        with self._server.state.lock:
            return [dict(r) for r in self._server.state.requests]

    def stats(self):
        with self._server.state.lock:
            return self._server.state.stats()

    def clear(self):
        with self._server.state.lock:
            self._server.state.clear()

    def wait_for(self, predicate, timeout=10.0):
        """Polls predicate(self) until it holds or the time-out passes; returns its last value."""
        deadline = time.monotonic() + timeout
        while True:
            v = predicate(self)
            if v or time.monotonic() >= deadline:
                return v
            time.sleep(0.05)


def main(argv=None):
    ap = argparse.ArgumentParser(description="fake hospital platform")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--access-key")
    ap.add_argument("--secret")
    ap.add_argument("--record", choices=["full", "count"], default="full",
                    help="count: keep only the counters (long benchmark runs)")
    ap.add_argument("--max-seconds", type=float, default=3600,
                    help="stop by itself after this long")
    args = ap.parse_args(argv)
    if args.host not in ("127.0.0.1", "::1", "localhost"):
        ap.error("the fake platform listens on loopback only")
    fake = FakePlatform(args.host, args.port, args.access_key, args.secret, args.record)
    fake.start()
    print(fake.port, flush=True)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    done.wait(args.max_seconds)
    fake.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
