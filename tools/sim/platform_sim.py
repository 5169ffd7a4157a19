#!/usr/bin/env python3
"""The hospital platform simulator: a stand-in for the hospital's upstream platform in tests,
benchmarks and the demo.

Written from the platform's side: it knows the request formats a hospital platform receives and
checks the box signature on its own, sharing nothing with the gateway's code.

It is an HTTP/1.1 server on loopback (keep-alive, one thread per connection) that records every
request (path, raw header names and values in order, body, connection id) and answers by a
script that a test sets, either through the Python API (imported by pytest) or through a JSON
control endpoint on the same server:

    GET  /__fake/requests   every recorded request, in arrival order (the latest `keep` ones)
    GET  /__fake/stats      counts: requests, records, connections, signature mismatches
    GET  /__fake/summary    what the platform accepted: readings (distinct record ids, where
                            the format carries them: hospital_v2 and passthrough), readings
                            accepted again (duplicates), requests on the status paths (box
                            state changes and the gateway's status reports), refused
                            requests, the current mode, and per device the identity it
                            arrives under (serial number, bed, area, machine, address)
    POST /__fake/script     {"rules": [...], "default": {...}, "max_batch": N,
                             "access_key": "...", "secret": "...", "record": "full"|"count",
                             "keep": N}
    POST /__fake/mode       {"mode": "accept"|"reject"|"slow"|"fail"|"reset"|"down",
                             "delay": S, "seconds": N}: without seconds the mode becomes the
                            default answer; with seconds it answers every request for the
                            next N seconds and then lets the script answer again (an outage)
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
A timed mode (an outage) answers before the rules and the size check.

Signature: when an access key and secret are set, every request is checked for the X-Box-*
headers: X-Box-Sign must be Base64 of HMAC-SHA1 (keyed by the secret) over
"_access_key=<key>&_timestamp=<ms>&_nonce=<nonce>&_method=POST&_path=<signing path>&_body_sha256=<hex>",
where the signing path is the request path under "/api" (a request to /machine/box-treat is
signed over /api/machine/box-treat). A request without the headers or with a wrong signature is
recorded with sig_ok false and the reason; the summary counts such a request as refused when it
went to a hospital_v2 path or carried X-Box-Sign (the other formats are not signed).

Command line (tools/sim/README.md): `platform_sim.py --port 0` prints the port on the first line
of its output and serves until SIGTERM, Ctrl-C or --max-seconds; `platform_sim.py control URL
MODE` changes the answers of a running simulator.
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

from sim_server import ServedFake

CONTROL_PREFIX = "/__fake/"
DEFAULT_REPLY = {"status": 200, "json": {"success": True, "code": 0}}

# The answers a mode stands for. "reject" is the platform refusing the record itself (the
# gateway retries it and in the end sets it aside); "fail" a server error; "reset" a transport
# failure; "down" the platform's maintenance page during an outage.
MODES = {
    "accept": DEFAULT_REPLY,
    "reject": {"status": 200, "json": {"success": False, "code": 4001,
                                       "msg": "record refused by the platform simulator"}},
    "slow": {"status": 200, "json": {"success": True, "code": 0}, "delay": 3.0},
    "fail": {"status": 500, "body": "internal error"},
    "reset": {"reset": True},
    "down": {"status": 503, "body": "platform down for maintenance"},
}
# Reading paths by adapter format, and the status report paths (kept apart in the summary).
STATUS_PATHS = ("/machine/box-status", "/api/machine/status")
V2_PREFIX = "/machine/box-"  # the hospital_v2 paths, the signed ones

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
        self.mode = "accept"
        self.windows = []  # timed modes: [start, end, mode name, reply] in monotonic seconds
        self.max_batch = None
        self.access_key = None
        self.secret = None
        self.record_mode = "full"
        self.keep = None  # most requests kept in full mode (None: all)
        self.stopping = threading.Event()
        self.clear()

    def clear(self):
        self.requests = []
        self.n_requests = 0
        self.n_records = 0
        self.data_conns = set()
        self.sig_mismatches = 0
        self.next_conn = 0
        self.reading_ids = set()
        self.duplicates = 0
        self.status_reports = 0
        self.refused = 0
        self.devices = {}
        self.changes = []  # identity changes not yet announced

    def configure(self, cfg):
        if "rules" in cfg:
            self.rules = [dict(r, used=0) for r in cfg["rules"]]
        if "default" in cfg:
            self.default = cfg["default"]
            self.mode = "script"
        if "max_batch" in cfg:
            self.max_batch = cfg["max_batch"]
        if "access_key" in cfg:
            self.access_key = cfg["access_key"]
        if "secret" in cfg:
            self.secret = cfg["secret"]
        if "record" in cfg:
            self.record_mode = cfg["record"]
        if "keep" in cfg:
            self.keep = cfg["keep"]
            self._trim()

    def set_mode(self, mode, delay=None, seconds=None, now=None):
        """A named answer for every request: for `seconds` from now, or as the default."""
        if mode not in MODES:
            raise ValueError("mode %r: one of %s" % (mode, ", ".join(MODES)))
        reply = dict(MODES[mode])
        if delay is not None:
            reply["delay"] = float(delay)
        if seconds is None:
            self.default = reply
            self.mode = mode
            self.windows = []
        else:
            t = time.monotonic() if now is None else now
            self.windows.append([t, t + float(seconds), mode, reply])

    def timed(self, now):
        """The timed mode in force now: (name, reply, seconds left) or None."""
        self.windows = [w for w in self.windows if w[1] > now]
        for start, end, name, reply in self.windows:
            if start <= now:
                return name, reply, end - now
        return None

    def _trim(self):
        if self.keep is not None and len(self.requests) > self.keep:
            del self.requests[:len(self.requests) - self.keep]

    def stats(self):
        return {"requests": self.n_requests, "records": self.n_records,
                "connections": len(self.data_conns), "sig_mismatches": self.sig_mismatches}

    def summary(self):
        now = time.monotonic()
        t = self.timed(now)
        return {"readings": len(self.reading_ids), "duplicates": self.duplicates,
                "status_reports": self.status_reports,
                "refused": self.refused, "requests": self.n_requests,
                "sig_mismatches": self.sig_mismatches,
                "mode": t[0] if t else self.mode,
                "mode_left": round(t[2], 1) if t else 0,
                "devices": {k: dict(v) for k, v in sorted(self.devices.items())}}

    def note_accepted(self, path, doc):
        """Counts what an accepted request carried, by the format it came in."""
        if path.split("?", 1)[0] in STATUS_PATHS:
            self.status_reports += 1
            return
        for dev, ident, rid in _readings_of(doc):
            if rid:
                key = dev + "\x00" + rid
                if key in self.reading_ids:
                    self.duplicates += 1
                self.reading_ids.add(key)
            entry = self.devices.setdefault(dev, {"readings": 0})
            entry["readings"] += 1
            changed = {k: v for k, v in ident.items() if entry.get(k) != v}
            if changed:
                before = {k: entry[k] for k in changed if k in entry}
                entry.update(changed)
                if before:
                    self.changes.append((dev, changed, before))


def _readings_of(doc):
    """(device, identity, record id) of each reading in a request body, for the four formats
    a gateway sends: one record per request (hospital_v1, hospital_v2), a batch envelope
    (passthrough) or machines with items (mock)."""
    if not isinstance(doc, dict):
        return []
    out = []
    if isinstance(doc.get("batch"), list):
        for r in doc["batch"]:
            if isinstance(r, dict):
                out.append((str(r.get("dev") or doc.get("dev") or ""), {}, str(r.get("id") or "")))
    elif isinstance(doc.get("machines"), list):
        for m in doc["machines"]:
            if not isinstance(m, dict):
                continue
            ident = {"machine_no": m.get("machineNo", ""), "dept": m.get("deptName", ""),
                     "bed": m.get("bed", "")}
            for _ in m.get("items") or []:
                out.append((str(m.get("srcDev", "")), ident, ""))
    elif "equId" in doc or "devSn" in doc:
        out.append((str(doc.get("equId", "")), {"sn": doc.get("devSn", ""), "ip": doc.get("ip", "")},
                    str(doc.get("id") or "")))
    elif "equipmentId" in doc:
        out.append((str(doc.get("equipmentId", "")),
                    {"sn": doc.get("equipmentSerialNumber", ""), "ip": doc.get("ip", "")}, ""))
    return out


def _accepts(reply):
    """Whether a reply is an acceptance under the platform's success rule: a 2xx status and
    no {"success": false} or error code in a JSON body."""
    if reply.get("reset"):
        return False
    if not 200 <= int(reply.get("status", 200)) < 300:
        return False
    doc = reply.get("json")
    if doc is None:
        try:
            doc = json.loads(str(reply.get("body", "")))
        except ValueError:
            return True
    if not isinstance(doc, dict):
        return True
    if doc.get("success") is False:
        return False
    code = doc.get("code")
    if isinstance(code, (int, float)) and not isinstance(code, bool):
        return code in (0, 200)
    return True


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
    server_version = "platform-sim"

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
        st = self.server.state
        if self.path == CONTROL_PREFIX + "requests":
            with st.lock:
                return self._send(200, json.dumps(st.requests).encode())
        if self.path == CONTROL_PREFIX + "stats":
            with st.lock:
                return self._send(200, json.dumps(st.stats()).encode())
        if self.path == CONTROL_PREFIX + "summary":
            with st.lock:
                return self._send(200, json.dumps(st.summary(), ensure_ascii=False).encode())
        return self._send(404, b"not found")

    def do_POST(self):
        body = self.body
        if self.path.startswith(CONTROL_PREFIX):
            return self._control(body)
        st = self.server.state
        headers = self.raw_headers
        # In counting mode decode only what a count or a rule needs: an envelope ("batch" first
        # by key order), or any body when a rule matches on a record member. In full mode every
        # body is decoded for the summary.
        doc = None
        wants_doc = st.record_mode == "full" or body.startswith(b'{"batch"') or any(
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
                st._trim()
            reply = None
            timed = st.timed(time.monotonic())
            if timed is not None:
                reply = timed[1]
            if reply is None and st.max_batch is not None and isinstance(doc, dict) \
                    and isinstance(doc.get("batch"), list) and len(doc["batch"]) > st.max_batch:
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
        sent = self._answer(reply)
        if st.record_mode == "full":
            with st.lock:
                # A wrong signature is a refusal at a real platform, whatever the script says;
                # the formats other than hospital_v2 are not signed.
                signed = self.path.startswith(V2_PREFIX) or any(
                    k.lower() == "x-box-sign" for k, _ in headers)
                if sent and _accepts(reply) and not (signed and sig_ok is False):
                    st.note_accepted(self.path, doc)
                else:
                    st.refused += 1

    def _control(self, body):
        st = self.server.state
        name = self.path[len(CONTROL_PREFIX):]
        with st.lock:
            try:
                cfg = json.loads(body or b"{}")
                if name == "script":
                    st.configure(cfg)
                elif name == "mode":
                    st.set_mode(cfg.get("mode", "accept"), cfg.get("delay"), cfg.get("seconds"))
                elif name == "clear":
                    st.clear()
                else:
                    return self._send(404, b"not found")
            except (ValueError, TypeError, AttributeError) as e:
                return self._send(400, str(e).encode())
        return self._send(200, b'{"ok":true}')

    def _answer(self, reply):
        """Sends the reply; False when no answer went out (a reset, or a stop mid-delay)."""
        delay = float(reply.get("delay", 0))
        if delay > 0 and self.server.state.stopping.wait(delay):
            self.close_connection = True
            return False
        if reply.get("reset"):
            # SO_LINGER with a zero time-out: close() sends RST instead of FIN.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
            self.close_connection = True
            return False
        if "json" in reply:
            body = json.dumps(reply["json"], separators=(",", ":"), ensure_ascii=False).encode()
        else:
            body = str(reply.get("body", "")).encode()
        extra = [("Location", reply["location"])] if "location" in reply else []
        return self._send(int(reply.get("status", 200)), body, extra)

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
            return True
        except OSError:
            self.close_connection = True
            return False


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def handle_error(self, request, client_address):
        # A client that hangs up (or a reset we sent ourselves) is not worth a traceback.
        if isinstance(sys.exc_info()[1], (ConnectionError, OSError)):
            return
        super().handle_error(request, client_address)


def _loopback(host):
    if host in ("::1", "localhost"):
        return True
    parts = host.split(".")
    return len(parts) == 4 and parts[0] == "127" and all(p.isdigit() and int(p) < 256 for p in parts)


class FakePlatform(ServedFake):
    """The platform simulator in this process. Use as a context manager, or start() and stop()."""

    def __init__(self, host="127.0.0.1", port=0, access_key=None, secret=None, record="full",
                 keep=None):
        if not _loopback(host):
            raise ValueError("the platform simulator listens on loopback only")
        self._host = "127.0.0.1" if host == "localhost" else host
        self._server = _Server((host, port), _Handler)
        self._server.state = _State()
        self._server.state.configure({"access_key": access_key, "secret": secret, "record": record,
                                      "keep": keep})

    @property
    def url(self):
        host = "[%s]" % self._host if ":" in self._host else self._host
        return "http://%s:%d" % (host, self.port)

    def script(self, rules=None, default=None, max_batch=None, **settings):
        """Sets the script. Rules as in the module text; settings: access_key, secret, record,
        keep."""
        cfg = dict(settings)
        if rules is not None:
            cfg["rules"] = rules
        if default is not None:
            cfg["default"] = default
        if max_batch is not None:
            cfg["max_batch"] = max_batch
        with self._server.state.lock:
            self._server.state.configure(cfg)

    def mode(self, mode, delay=None, seconds=None):
        """Answers every request as `mode` (see MODES): from now on, or for `seconds`."""
        with self._server.state.lock:
            self._server.state.set_mode(mode, delay, seconds)

    def outage(self, seconds, after=0.0):
        """The platform is down (503) for `seconds`, starting `after` seconds from now."""
        with self._server.state.lock:
            self._server.state.set_mode("down", seconds=seconds, now=time.monotonic() + after)

    def requests(self):
        with self._server.state.lock:
            return [dict(r) for r in self._server.state.requests]

    def stats(self):
        with self._server.state.lock:
            return self._server.state.stats()

    def summary(self):
        with self._server.state.lock:
            return self._server.state.summary()

    def take_changes(self):
        """Identity changes of devices since the last call: [(device, new values, old values)]."""
        with self._server.state.lock:
            out, self._server.state.changes = self._server.state.changes, []
            return out


# ---- Command line ----

def _window(text):
    """AFTER:FOR in seconds, as given to --outage."""
    after, sep, length = text.partition(":")
    try:
        a, n = float(after), float(length)
    except ValueError:
        a = n = -1
    if not sep or a < 0 or n <= 0:
        raise argparse.ArgumentTypeError("%r: want AFTER:FOR in seconds, e.g. 30:45" % text)
    return a, n


def _describe(dev, ident):
    names = {"sn": "serial", "bed": "bed", "dept": "area", "machine_no": "machine", "ip": "ip"}
    return ", ".join("%s %s" % (names.get(k, k), v or "-") for k, v in sorted(ident.items()))


def _report_line(s):
    mode = s["mode"] + (" (%.0f s left)" % s["mode_left"] if s["mode_left"] else "")
    accepted = sum(d["readings"] for d in s["devices"].values())
    return ("platform-sim: %d readings accepted from %d devices, %d status reports, %d refused; "
            "answering: %s" % (accepted, len(s["devices"]), s["status_reports"], s["refused"],
                               mode))


def _serve_main(args):
    fake = FakePlatform(args.host, args.port, args.access_key, args.secret, args.record,
                        keep=args.keep)
    if args.mode != "accept" or args.delay is not None:
        fake.mode(args.mode, delay=args.delay)
    for after, length in args.outage or ():
        fake.outage(length, after=after)
    fake.start()
    print(fake.port, flush=True)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    deadline = time.monotonic() + args.max_seconds
    next_report = time.monotonic() + args.report_every if args.report_every > 0 else None
    last_mode = None
    while not done.is_set():
        left = deadline - time.monotonic()
        if left <= 0:
            break
        done.wait(min(left, 0.5))
        if next_report is None:
            continue
        # Talkative mode: device identity changes (an enrolment shows here) and mode changes
        # at once, a summary line every --report-every seconds.
        for dev, new, old in fake.take_changes():
            print("platform-sim: %s now arrives as %s (was %s)" % (dev, _describe(dev, new),
                                                                 _describe(dev, old)), flush=True)
        s = fake.summary()
        if s["mode"] != last_mode or time.monotonic() >= next_report:
            print(_report_line(s), flush=True)
            last_mode = s["mode"]
            next_report = time.monotonic() + args.report_every
    fake.stop()
    return 0


def _control_main(args):
    import urllib.error
    import urllib.request
    base = args.url.rstrip("/")
    try:
        if args.action in ("summary", "stats", "requests"):
            with urllib.request.urlopen(base + CONTROL_PREFIX + args.action, timeout=10) as r:
                print(json.dumps(json.loads(r.read()), ensure_ascii=False, indent=2))
            return 0
        if args.action == "clear":
            path, doc = "clear", {}
        else:
            path, doc = "mode", {"mode": args.action}
            if args.delay is not None:
                doc["delay"] = args.delay
            if args.seconds is not None:
                doc["seconds"] = args.seconds
        req = urllib.request.Request(base + CONTROL_PREFIX + path, data=json.dumps(doc).encode(),
                                     method="POST")
        with urllib.request.urlopen(req, timeout=10) as r:
            r.read()
        print("platform-sim: %s %s" % (args.action, "for %g s" % args.seconds
                                       if args.seconds is not None else "from now on"))
        return 0
    except (urllib.error.URLError, OSError) as e:
        print("platform-sim: %s: %s" % (base, e), file=sys.stderr)
        return 1


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    if not argv or argv[0] not in ("serve", "control", "-h", "--help"):
        argv.insert(0, "serve")
    ap = argparse.ArgumentParser(
        prog="platform_sim.py",
        description="hospital platform simulator: accepts, rejects, slows down or fails on "
                    "command and checks hospital_v2 signatures; loopback only",
        epilog="Without a command it serves.")
    sub = ap.add_subparsers(dest="cmd")
    s = sub.add_parser("serve", help="serve until SIGTERM, Ctrl-C or --max-seconds; prints the port")
    s.add_argument("--host", default="127.0.0.1", help="loopback address to bind")
    s.add_argument("--port", type=int, default=0, help="0: an ephemeral port")
    s.add_argument("--access-key", help="with --secret: check the X-Box-* signature of every request")
    s.add_argument("--secret")
    s.add_argument("--record", choices=["full", "count"], default="full",
                   help="count: keep only the counters (long benchmark runs)")
    s.add_argument("--keep", type=int, help="keep only the latest N requests (long runs)")
    s.add_argument("--mode", choices=sorted(MODES), default="accept",
                   help="how to answer: accept, reject (success false), slow (accept after "
                        "--delay), fail (500), reset (TCP reset), down (503)")
    s.add_argument("--delay", type=float, help="seconds before each answer (slow mode: 3)")
    s.add_argument("--outage", type=_window, action="append", metavar="AFTER:FOR",
                   help="answer 503 for FOR seconds, starting AFTER seconds from the start "
                        "(repeatable)")
    s.add_argument("--report-every", type=float, default=0,
                   help="print a summary line every N seconds, and every change of a device's "
                        "identity (serial number, bed) at once; 0: quiet")
    s.add_argument("--max-seconds", type=float, default=3600, help="stop by itself after this long")
    c = sub.add_parser("control", help="change or read a running simulator")
    c.add_argument("url", help="the simulator's base address, e.g. http://127.0.0.1:8700")
    c.add_argument("action", choices=sorted(MODES) + ["summary", "stats", "requests", "clear"],
                   help="a mode to answer with, or what to read")
    c.add_argument("--seconds", type=float, help="answer so for this long only (an outage)")
    c.add_argument("--delay", type=float, help="seconds before each answer")
    args = ap.parse_args(argv)
    if args.cmd == "control":
        return _control_main(args)
    if not _loopback(args.host):
        ap.error("the platform simulator listens on loopback only")
    return _serve_main(args)


if __name__ == "__main__":
    sys.exit(main())
