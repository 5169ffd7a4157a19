#!/usr/bin/env python3
"""The collector box simulator: boxes for tests, and a ward of them for the demo.

Written from the box's side, sharing nothing with the gateway's code. One FakeBox owns one
loopback address (127.x.y.z, anything but 127.0.0.1) and uses it for everything it does:

- its HTTP face listens on <address>:8088 (plain HTTP/1.1, parameters in the query string,
  POST without a body), so a gateway that saw the box post from <address> reaches the face at
  <address>:8088 with no extra wiring;
- its ingest poster binds the client socket's source address to <address> and posts kb/44
  batch envelopes to the gateway's /ingest with X-Device-Id, X-Token and X-Box-Mac, like the
  box's firmware.

The face:

    GET  /probe        identity (box_id, mac), running state, ledger echo, Wi-Fi client, NICs,
                       access status (access_only_gateway, access_pending)
    GET  /config       token (the box's ingest token), url (report address), the placement
                       the box remembers (bed, machine_no, dept, treat_modes as one
                       comma-separated string, equipment_sn, brand, model, src)
    GET  /state /version /diag /hwinfo /nettest      small JSON documents
    POST /start        takes src port peer dev baud brand model devid url token interval;
                       answers ok, running, src
    POST /stop         answers ok, running, src
    POST /cfg/wan /cfg/wifi /cfg/console /cfg/wifi-sta     records the settings, answers ok
    POST /cfg/access   on=1: restricts the face to the gateway's address with a pending code
                       (withdrawn by itself after access_revert_secs unless confirmed);
                       on=0: lifts it; confirm=<code>: makes a pending restriction final
    GET or POST /ota   url: where to fetch a package (recorded)

Writing calls (every POST, and /ota) need `token` equal to the box's ingest token; a wrong or
missing token answers 403. A real box also lets calls from 127.0.0.1 in without a token; on
loopback every peer comes from 127.0.0.1, so that exemption is off unless local_exempt=True.
While the face is restricted, callers other than gateway_ip get 403.

Every request is recorded (method, path, query as a dict, peer address, token verdict) for
assertions. fake.script(path, ...) overrides the answer of one path: status/body/json, a delay
in seconds, or reset (close without an answer); times=N limits it to the next N calls.

A SimulatedBox is a FakeBox with the box's collector running: it reads a simulated dialysis
machine (dialysis.py) and posts its treatment readings, blood pressure and state changes like
the firmware does: readings wait in the box's buffer until the gateway has answered 200, a
refused or unanswered post is sent again later with back-off, and an answer lost on the way
(dup_rate) makes the box send the same records again, which the gateway must recognise.

Command line (tools/sim/README.md): `box_sim.py run --gateway URL --boxes N` runs a ward of
N boxes on 127.0.0.2, 127.0.0.3, ...; `box_sim.py face IP DEVID MAC TOKEN [URL]` serves one
box's face for a check with curl.
"""

import argparse
import http.client
import ipaddress
import json
import random
import signal
import socket
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from dialysis import Machine

FACE_PORT = 8088
WRITE_PATHS = {"/start", "/stop", "/cfg/wan", "/cfg/wifi", "/cfg/console", "/cfg/wifi-sta",
               "/cfg/access", "/ota"}
START_KEYS = ["src", "port", "peer", "dev", "baud", "brand", "model", "devid", "url", "token",
              "interval"]


def _colon_mac(mac):
    m = mac.replace(":", "").lower()
    return ":".join(m[i:i + 2] for i in range(0, 12, 2))



def answer_scripted(handler, rule):
    """Plays a scripted rule on a face request: waits its delay, then resets the connection or
    sends its answer. True when the request is answered (nothing more to do); False when the
    rule only delayed it or there is no rule."""
    if rule is None:
        return False
    if rule.get("delay"):
        time.sleep(rule["delay"])
    if rule.get("reset"):
        handler.close_connection = True
        handler.connection.shutdown(socket.SHUT_RDWR)
        return True
    if "status" in rule or "body" in rule or "json" in rule:
        text = rule.get("body")
        if "json" in rule:
            text = json.dumps(rule["json"], ensure_ascii=False)
        handler._send(rule.get("status", 200), text or "", rule.get("content_type", "application/json"))
        return True
    return False


class FaceHandler(BaseHTTPRequestHandler):
    """The box's HTTP face; the ward box reuses it with its own _serve."""

    protocol_version = "HTTP/1.1"
    server_version = "nerin-box/fake"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        self._serve("GET")

    def do_POST(self):
        self._serve("POST")

    def _serve(self, method):
        box = self.server.box
        parsed = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(parsed.query, keep_blank_values=True))
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        peer = self.client_address[0]
        path = parsed.path
        writing = path in WRITE_PATHS and (method == "POST" or path == "/ota")
        token_ok = query.get("token") == box.token or (box.local_exempt and peer == "127.0.0.1")
        box._record({"method": method, "path": path, "query": query, "peer": peer,
                     "body": body.decode("utf-8", "replace"), "token_ok": token_ok,
                     "connection": self.headers.get("Connection", ""),
                     "conn_id": id(self.connection)})

        if answer_scripted(self, box._take_rule(path)):
            return

        if box._restricted_against(peer):
            self._send(403, json.dumps({"ok": 0, "msg": "only the gateway may use this box"}))
            return
        if writing and not token_ok:
            self._send(403, json.dumps({"ok": 0, "msg": "bad token"}))
            return
        status, doc = box._answer(method, path, query, peer)
        self._send(status, json.dumps(doc, ensure_ascii=False))

    def _send(self, status, text, ctype="application/json"):
        data = text.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class FaceServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # a client that went away mid-answer is no concern of the box


class FakeBox:
    """One fake box on one loopback address. Use as a context manager or start()/stop()."""

    def __init__(self, ip, devid, mac, token, gateway_url=None, placement=None,
                 gateway_ip="127.0.0.1", local_exempt=False, access_revert_secs=60,
                 face_port=FACE_PORT, version="2.6.1", post_token=None):
        assert ip.startswith("127.") and ip != "127.0.0.1", "a loopback address of its own"
        self.ip = ip
        self.devid = devid
        self.mac = mac.replace(":", "").lower()
        self.token = token
        # What the poster sends as X-Token: the box's own token unless a test sets another
        # (a box whose face token differs from the gateway's ingest token).
        self.post_token = token if post_token is None else post_token
        self.gateway_url = gateway_url
        self.gateway_ip = gateway_ip
        self.local_exempt = local_exempt
        self.access_revert_secs = access_revert_secs
        self.face_port = face_port
        self.version = version
        self.placement = {"bed": "", "machine_no": "", "dept": "", "treat_modes": "",
                          "equipment_sn": "", "brand": "", "model": "", "src": "real"}
        self.placement.update(placement or {})
        self.running = 1
        self.settings = {}  # what the /cfg/* and /start calls set, by path
        self.ota_urls = []
        self.only_gateway = 0
        self.pending = ""
        self._pending_since = 0.0
        self._mu = threading.Lock()
        self._requests = []
        self._rules = []
        self._server = None
        self._thread = None
        self._seq = 0
        self.sent = 0
        self.failed = 0
        self.pending_records = 0  # readings waiting in the box's buffer (the face's "pending")

    # ---- lifecycle ----

    def start(self):
        self._server = FaceServer((self.ip, self.face_port), FaceHandler)
        self._server.box = self
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.1}, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._thread.join(timeout=5)
            self._server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def face_url(self):
        return "http://%s:%d" % (self.ip, self.face_port)

    # ---- assertions and scripting ----

    def requests(self, path=None):
        with self._mu:
            return [dict(r) for r in self._requests if path is None or r["path"] == path]

    def clear(self):
        with self._mu:
            self._requests.clear()

    def script(self, path, times=None, **reply):
        """Overrides the answer of path: status, body or json, content_type, delay, reset."""
        with self._mu:
            self._rules.append({"path": path, "times": times, "reply": reply})

    def wait_for(self, predicate, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate(self):
                return True
            time.sleep(0.05)
        return predicate(self)

    def _record(self, entry):
        with self._mu:
            self._requests.append(entry)

    def _take_rule(self, path):
        with self._mu:
            for rule in self._rules:
                if rule["path"] != path:
                    continue
                if rule["times"] is not None:
                    if rule["times"] <= 0:
                        continue
                    rule["times"] -= 1
                return rule["reply"]
        return None

    # ---- the face's own behaviour ----

    def _access_locked(self):
        # An unconfirmed restriction is withdrawn by the box itself.
        if self.pending and time.monotonic() - self._pending_since > self.access_revert_secs:
            self.only_gateway = 0
            self.pending = ""
        return {"ok": 1, "access_only_gateway": self.only_gateway, "access_pending": self.pending}

    def _restricted_against(self, peer):
        with self._mu:
            self._access_locked()
            return self.only_gateway == 1 and peer != self.gateway_ip

    def _answer(self, method, path, query, peer):
        with self._mu:
            access = self._access_locked()
            if path == "/probe":
                doc = {"ok": 1, "box_id": self.mac, "mac": _colon_mac(self.mac),
                       "version": self.version, "src": self.placement["src"], "sim": 0,
                       "brand": self.placement["brand"], "model": self.placement["model"],
                       "device": "/dev/ttyS1", "baud": 9600, "port": "", "peer": "",
                       "url": self.gateway_url or "", "devid": self.devid,
                       "running": self.running, "frame_age": 1, "last_http": 200,
                       "sent": self.sent, "failed": self.failed,
                       "pending": self.pending_records, "machine": 1,
                       "serial_present": 1, "rx_bytes": 1024, "tx_bytes": 256, "poll_cmd": "",
                       "bed": self.placement["bed"], "machine_no": self.placement["machine_no"],
                       "dept": self.placement["dept"], "client_ip": self.ip,
                       "sta": {"on": 0, "assoc": 0, "ip": ""},
                       "nics": [{"name": "br-lan", "mac": _colon_mac(self.mac), "ip": self.ip}],
                       "time": int(time.time())}
                doc.update(access)
                return 200, doc
            if path == "/config":
                doc = {"token": self.token, "url": self.gateway_url or "", "devid": self.devid}
                doc.update(self.placement)
                return 200, doc
            if path == "/state":
                return 200, {"ok": 1, "running": self.running, "src": self.placement["src"]}
            if path == "/version":
                return 200, {"ok": 1, "version": self.version}
            if path == "/diag":
                return 200, {"ok": 1, "lines": ["serial ok", "uplink ok"]}
            if path == "/hwinfo":
                return 200, {"ok": 1, "board": "fake-mt7628", "mem_kb": 65536}
            if path == "/nettest":
                return 200, {"ok": 1, "gateway": "reachable"}
            if path == "/start":
                self.settings["/start"] = {k: query[k] for k in START_KEYS if k in query}
                if query.get("src"):
                    self.placement["src"] = query["src"]
                if query.get("url"):
                    self.gateway_url = query["url"]
                self.running = 1
                return 200, {"ok": 1, "running": 1, "src": self.placement["src"]}
            if path == "/stop":
                self.running = 0
                return 200, {"ok": 1, "running": 0, "src": self.placement["src"]}
            if path in ("/cfg/wan", "/cfg/wifi", "/cfg/console", "/cfg/wifi-sta"):
                self.settings[path] = {k: v for k, v in query.items() if k != "token"}
                return 200, {"ok": 1}
            if path == "/cfg/access":
                if "confirm" in query:
                    if self.pending and query["confirm"] == self.pending:
                        self.pending = ""
                    return 200, self._access_locked()
                if query.get("on") == "1":
                    self.only_gateway = 1
                    self.pending = "%08x" % random.getrandbits(32)
                    self._pending_since = time.monotonic()
                elif query.get("on") == "0":
                    self.only_gateway = 0
                    self.pending = ""
                return 200, self._access_locked()
            if path == "/ota":
                self.ota_urls.append(query.get("url", ""))
                return 200, {"ok": 1}
        return 404, {"ok": 0, "msg": "not found"}

    # ---- the ingest poster ----

    def record(self, rid=None, type_="status", data=None, ts=None):
        """One reading as the box's collector writes it."""
        with self._mu:
            self._seq += 1
            seq = self._seq
        now = ts or time.strftime("%Y-%m-%dT%H:%M:%S+08:00", time.gmtime(time.time() + 8 * 3600))
        return {"id": rid or "%s-%d-%d" % (self.devid, int(time.time()), seq), "dev": self.devid,
                "type": type_, "ts": now, "bts": now, "port": "/dev/ttyS1",
                "data": data if data is not None else {"state": "run"}}

    def post(self, records, gateway_url=None, timeout=10):
        """Posts one batch envelope from this box's address. Returns (status, body text)."""
        url = urllib.parse.urlsplit(gateway_url or self.gateway_url)
        body = json.dumps({"ver": "kb/44", "dev": self.devid, "batch": records},
                          ensure_ascii=False, separators=(",", ":")).encode("utf-8")
        conn = http.client.HTTPConnection(url.hostname, url.port or 80, timeout=timeout,
                                          source_address=(self.ip, 0))
        try:
            conn.request("POST", url.path or "/ingest", body=body,
                         headers={"Content-Type": "application/json",
                                  "X-Device-Id": self.devid, "X-Token": self.post_token,
                                  "X-Box-Mac": _colon_mac(self.mac).upper()})
            resp = conn.getresponse()
            text = resp.read().decode("utf-8", "replace")
        finally:
            conn.close()
        with self._mu:
            if resp.status == 200:
                self.sent += len(records)
            else:
                self.failed += len(records)
        return resp.status, text


def free_box_ip(rng=random):
    """A loopback address in 127.77.0.0/16 whose port 8088 is free right now."""
    for _ in range(50):
        ip = "127.77.%d.%d" % (rng.randrange(0, 256), rng.randrange(2, 255))
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind((ip, FACE_PORT))
            except OSError:
                continue
            return ip
    raise RuntimeError("no free loopback address for a fake box")


# ---- A box with its collector running ----

BRANDS = (("fresenius", "4008S"), ("toray", "TR-8000"), ("nipro", "NCU-18"),
          ("bbraun", "Dialog+"), ("wego", "W-T2008"))
BUFFER_MAX = 20000  # readings a box keeps while the gateway does not take them


def _rfc3339_cst(t):
    """A time as the box writes it: China Standard Time with its offset."""
    return time.strftime("%Y-%m-%dT%H:%M:%S+08:00", time.gmtime(t + 8 * 3600))


class SimulatedBox(FakeBox):
    """A FakeBox whose collector reads a simulated dialysis machine and posts to the gateway.

    interval: seconds between two treatment readings (and posts); bp_every: simulated minutes
    between blood-pressure readings (one also at each session start and at the box's start);
    batch: most readings in one post; dup_rate: the chance that the answer to a successful
    post is lost, so the box sends the same readings again; clock_skew: seconds the dialysis
    machine's clock is off from the box's. The poster runs on a thread between start() and
    stop(); stop() leaves undelivered readings in `backlog`."""

    def __init__(self, ip, devid, mac, token, gateway_url, machine, placement=None,
                 interval=5.0, bp_every=30.0, batch=20, dup_rate=0.0, clock_skew=0.0,
                 rng=None, **kw):
        super().__init__(ip, devid, mac, token, gateway_url, placement=placement, **kw)
        self.machine = machine
        self.interval = interval
        self.bp_every = bp_every
        self.batch = batch
        self.dup_rate = dup_rate
        self.clock_skew = clock_skew
        self.rng = rng or random.Random(devid)
        self.backlog = []       # readings not yet acknowledged, oldest first
        self.delivered = 0      # distinct readings the gateway acknowledged
        self.delivered_by_type = {}
        self.resent = 0         # posts sent again after a lost answer
        self.refused = 0        # posts answered with another status than 200
        self.unanswered = 0     # posts that got no answer at all
        self.dropped = 0        # readings pushed out of a full buffer
        self.last_error = ""
        self._boot = int(time.time())
        self._state = None
        self._next_bp = None
        self._stop_posting = threading.Event()
        self._poster = None

    def start(self):
        super().start()
        self._stop_posting.clear()
        self._poster = threading.Thread(target=self._run, daemon=True, name="box-" + self.devid)
        self._poster.start()
        return self

    def stop(self):
        self._stop_posting.set()
        if self._poster is not None:
            self._poster.join(timeout=15)
            self._poster = None
        super().stop()

    def counts(self):
        with self._mu:
            return {"delivered": self.delivered,
                    **{"delivered_" + k: v for k, v in self.delivered_by_type.items()},
                    "waiting": len(self.backlog),
                    "resent": self.resent, "refused": self.refused,
                    "unanswered": self.unanswered, "dropped": self.dropped}

    # -- the collector: readings into the buffer --

    def _reading(self, type_, data, now):
        with self._mu:
            self._seq += 1
            seq = self._seq
        return {"id": "%s-%d-%d" % (self.devid, self._boot, seq), "dev": self.devid,
                "type": type_, "ts": _rfc3339_cst(now + self.clock_skew),
                "bts": _rfc3339_cst(now), "port": "/dev/ttyS1", "data": data}

    def collect(self, now):
        """The readings of one reading cycle at real time now, added to the buffer."""
        out = []
        state = self.machine.state(now)
        if state != self._state:
            out.append(self._reading("status", {"state": state}, now))
            if state == "run":
                self._next_bp = now  # the pressure before the session starts
        out.append(self._reading("treat", self.machine.treat(now), now))
        if self._next_bp is None or now >= self._next_bp:
            out.append(self._reading("bp", self.machine.bp(now), now))
            self._next_bp = now + self.bp_every * 60.0 / self.machine.speed
        self._state = state
        with self._mu:
            self.backlog.extend(out)
            over = len(self.backlog) - BUFFER_MAX
            if over > 0:
                del self.backlog[:over]
                self.dropped += over
            self.pending_records = len(self.backlog)
        return out

    # -- the poster: the buffer to the gateway --

    def flush_once(self):
        """Posts the head of the buffer once. Returns True when the gateway took it."""
        with self._mu:
            head = list(self.backlog[:self.batch])
            url = self.gateway_url
        if not head or not url:
            return True
        try:
            status, text = self.post(head, gateway_url=url)
        except (OSError, http.client.HTTPException) as e:
            with self._mu:
                self.unanswered += 1
                self.last_error = str(e)
            return False
        if status != 200:
            with self._mu:
                self.refused += 1
                self.last_error = "HTTP %d %s" % (status, text.strip()[:200])
            return False
        with self._mu:
            if self.rng.random() < self.dup_rate:
                # The answer got lost on the way: the box cannot know the gateway has the
                # readings and sends them again.
                self.resent += 1
                return True
            ids = {r["id"] for r in head}
            self.backlog = [r for r in self.backlog if r["id"] not in ids]
            self.delivered += len(ids)
            for r in head:
                self.delivered_by_type[r["type"]] = self.delivered_by_type.get(r["type"], 0) + 1
            self.pending_records = len(self.backlog)
            self.last_error = ""
        return True

    def _run(self):
        # Boxes of a ward do not post in step: each starts somewhere in its first interval.
        if self._stop_posting.wait(self.rng.uniform(0, self.interval)):
            return
        next_read = next_post = time.monotonic()
        failures = 0
        while not self._stop_posting.is_set():
            now = time.monotonic()
            # The collector reads the machine on its own rhythm, whatever the gateway does.
            if now >= next_read:
                if self.running:
                    self.collect(time.time())
                next_read = now + self.interval
            if not self.running:
                next_post = next_read  # stopped from the face: nothing to post
            elif now >= next_post:
                if self.flush_once():
                    failures = 0
                    with self._mu:
                        more = len(self.backlog) > 0
                    # A backlog after an outage goes out batch after batch, not one per reading.
                    next_post = time.monotonic() + 0.05 if more else next_read
                else:
                    failures += 1
                    next_post = time.monotonic() + min(self.interval * 2 ** min(failures - 1, 4), 30.0)
            self._stop_posting.wait(max(0.0, min(next_read, next_post) - time.monotonic()))


def ward_address(first_ip, i):
    """The loopback address of the i-th box (0-based) of a ward that starts at first_ip."""
    ip = ipaddress.IPv4Address(first_ip) + i
    if not ip.is_loopback or str(ip) == "127.0.0.1":
        raise ValueError("box %d would get %s: boxes take loopback addresses other than "
                         "127.0.0.1" % (i + 1, ip))
    return str(ip)


def make_ward(gateway_url, boxes=20, first_ip="127.0.0.2", token="", prefix="box-",
              interval=5.0, speed=1.0, bp_every=30.0, batch=20, dup_rate=0.02, seed=1,
              duration_min=240, pause_min=30):
    """N simulated boxes, not yet started. Box i (1-based) is `<prefix><i>` on the i-th
    address from first_ip, with MAC 02:4e:52:00:<i>, placed in area A区 or B区 at bed i and
    mid-way through a session of its own."""
    rng = random.Random(seed)
    t0 = time.time()
    out = []
    for i in range(boxes):
        n = i + 1
        brand, model = BRANDS[i % len(BRANDS)]
        placement = {"bed": str(n), "machine_no": "%02d" % n,
                     "dept": "A区" if n <= (boxes + 1) // 2 else "B区",
                     "treat_modes": "HD,HDF", "equipment_sn": "YB-SIM-%03d" % n,
                     "brand": brand, "model": model, "src": "real"}
        machine = Machine(seed="%s/%d" % (seed, n), t0=t0,
                          started_min=rng.uniform(0, duration_min + pause_min),
                          duration_min=duration_min, pause_min=pause_min, speed=speed)
        out.append(SimulatedBox(ward_address(first_ip, i), "%s%02d" % (prefix, n),
                                "02:4e:52:00:%02x:%02x" % (n // 256, n % 256), token,
                                gateway_url, machine, placement=placement, interval=interval,
                                bp_every=bp_every, batch=batch, dup_rate=dup_rate,
                                clock_skew=rng.uniform(-20, 20),
                                rng=random.Random("%s/%d/post" % (seed, n))))
    return out


def ward_counts(boxes):
    """The ward's counts: delivered (and delivered_<type>), waiting, resent, refused,
    unanswered, dropped."""
    total = {"boxes": len(boxes), "delivered": 0, "delivered_treat": 0, "delivered_bp": 0,
             "delivered_status": 0, "waiting": 0, "resent": 0, "refused": 0, "unanswered": 0,
             "dropped": 0}
    for b in boxes:
        for k, v in b.counts().items():
            total[k] = total.get(k, 0) + v
    return total


# ---- Command line ----

def _run_main(args):
    try:
        boxes = make_ward(args.gateway, boxes=args.boxes, first_ip=args.first_ip, token=args.token,
                          prefix=args.prefix, interval=args.interval, speed=args.speed,
                          bp_every=args.bp_every, batch=args.batch, dup_rate=args.dup_rate,
                          seed=args.seed)
    except ValueError as e:
        print("box-sim: %s" % e, file=sys.stderr)
        return 2
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    started = []
    try:
        for b in boxes:
            try:
                started.append(b.start())
            except OSError as e:
                print("box-sim: box %s cannot serve its face on %s:%d: %s"
                      % (b.devid, b.ip, b.face_port, e), file=sys.stderr)
                return 2
        print("box-sim: %d boxes %s … %s on %s … %s (faces on port %d), posting to %s"
              % (len(boxes), boxes[0].devid, boxes[-1].devid, boxes[0].ip, boxes[-1].ip,
                 FACE_PORT, args.gateway), flush=True)
        deadline = time.monotonic() + args.seconds if args.seconds else None
        next_report = time.monotonic() + args.report_every if args.report_every > 0 else None
        while not done.is_set():
            if deadline is not None and time.monotonic() >= deadline:
                break
            done.wait(0.5)
            if next_report is not None and time.monotonic() >= next_report:
                c = ward_counts(boxes)
                print("box-sim: %d readings delivered, %d waiting in the boxes, %d resent after "
                      "a lost answer, %d posts refused, %d unanswered"
                      % (c["delivered"], c["waiting"], c["resent"], c["refused"],
                         c["unanswered"]), flush=True)
                next_report = time.monotonic() + args.report_every
    finally:
        # Every poster stops first, so the boxes do not wait on each other's last post.
        for b in started:
            b._stop_posting.set()
        for b in started:
            b.stop()
    c = ward_counts(boxes)
    if args.summary_file:
        with open(args.summary_file, "w", encoding="utf-8") as f:
            json.dump(c, f)
    print("box-sim: stopped; %d readings delivered, %d left undelivered in the boxes"
          % (c["delivered"], c["waiting"]), flush=True)
    return 0


def _face_main(args):
    with FakeBox(args.ip, args.devid, args.mac, args.token, args.gateway_url) as box:
        print(box.face_url, flush=True)
        done = threading.Event()
        signal.signal(signal.SIGTERM, lambda *_: done.set())
        signal.signal(signal.SIGINT, lambda *_: done.set())
        done.wait(args.max_seconds)
    return 0


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    if argv and argv[0] not in ("run", "face", "-h", "--help"):
        argv.insert(0, "face")  # the older form: IP DEVID MAC TOKEN [URL]
    ap = argparse.ArgumentParser(
        prog="box_sim.py",
        description="collector box simulator: boxes on their own loopback addresses that post "
                    "dialysis readings to a gateway and answer on their HTTP face (port 8088)")
    sub = ap.add_subparsers(dest="cmd", required=True)
    r = sub.add_parser("run", help="a ward of boxes posting readings until Ctrl-C, SIGTERM or "
                                   "--seconds")
    r.add_argument("--gateway", required=True, help="the gateway's base address, e.g. "
                                                    "http://127.0.0.1:9090")
    r.add_argument("--boxes", type=int, default=20, help="how many boxes (20)")
    r.add_argument("--first-ip", default="127.0.0.2",
                   help="address of the first box; the others follow (127.0.0.2)")
    r.add_argument("--token", default="", help="the gateway's box token (X-Token)")
    r.add_argument("--prefix", default="box-", help="device ids are PREFIX01, PREFIX02, ...")
    r.add_argument("--interval", type=float, default=5.0,
                   help="seconds between two treatment readings of a box (5)")
    r.add_argument("--speed", type=float, default=1.0,
                   help="how much faster than real time the sessions run (1)")
    r.add_argument("--bp-every", type=float, default=30.0,
                   help="minutes of session time between blood-pressure readings (30)")
    r.add_argument("--batch", type=int, default=20, help="most readings in one post (20)")
    r.add_argument("--dup-rate", type=float, default=0.02,
                   help="chance that the answer to a post is lost and the box sends the same "
                        "readings again (0.02)")
    r.add_argument("--seed", default="1", help="the same seed gives the same ward")
    r.add_argument("--seconds", type=float, default=0, help="stop after this long (0: never)")
    r.add_argument("--report-every", type=float, default=0,
                   help="print the ward's counts every N seconds (0: quiet)")
    r.add_argument("--summary-file", help="write the final counts here as JSON")
    f = sub.add_parser("face", help="one box's HTTP face only, for a check with curl")
    f.add_argument("ip")
    f.add_argument("devid")
    f.add_argument("mac")
    f.add_argument("token")
    f.add_argument("gateway_url", nargs="?")
    f.add_argument("--max-seconds", type=float, default=600)
    args = ap.parse_args(argv)
    if args.cmd == "run":
        if args.boxes < 1 or args.interval <= 0 or args.speed <= 0 or args.batch < 1:
            ap.error("--boxes, --interval, --speed and --batch must be positive")
        if not 0 <= args.dup_rate < 1:
            ap.error("--dup-rate is a chance from 0 up to (not including) 1")
        host = urllib.parse.urlsplit(args.gateway).hostname or ""
        try:
            if not ipaddress.ip_address(host).is_loopback:
                raise ValueError
        except ValueError:
            if host != "localhost":
                ap.error("the simulated boxes post to a gateway on loopback only")
        return _run_main(args)
    return _face_main(args)


if __name__ == "__main__":
    sys.exit(main())
