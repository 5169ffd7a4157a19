#!/usr/bin/env python3
"""A fake collector box for tests.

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
"""

import http.client
import json
import random
import socket
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

FACE_PORT = 8088
WRITE_PATHS = {"/start", "/stop", "/cfg/wan", "/cfg/wifi", "/cfg/console", "/cfg/wifi-sta",
               "/cfg/access", "/ota"}
START_KEYS = ["src", "port", "peer", "dev", "baud", "brand", "model", "devid", "url", "token",
              "interval"]


def _colon_mac(mac):
    m = mac.replace(":", "").lower()
    return ":".join(m[i:i + 2] for i in range(0, 12, 2))


class _Handler(BaseHTTPRequestHandler):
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

        rule = box._take_rule(path)
        if rule is not None:
            if rule.get("delay"):
                time.sleep(rule["delay"])
            if rule.get("reset"):
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            if "status" in rule or "body" in rule or "json" in rule:
                text = rule.get("body")
                if "json" in rule:
                    text = json.dumps(rule["json"], ensure_ascii=False)
                self._send(rule.get("status", 200), text or "",
                           rule.get("content_type", "application/json"))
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


class _Server(ThreadingHTTPServer):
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

    # ---- lifecycle ----

    def start(self):
        self._server = _Server((self.ip, self.face_port), _Handler)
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
                       "sent": self.sent, "failed": self.failed, "pending": 0, "machine": 1,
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


def main():
    """Standalone: python3 fake_box.py IP DEVID MAC TOKEN [GATEWAY_URL]; serves until Ctrl-C or
    --max-seconds (600) pass."""
    import argparse
    p = argparse.ArgumentParser()
    p.add_argument("ip")
    p.add_argument("devid")
    p.add_argument("mac")
    p.add_argument("token")
    p.add_argument("gateway_url", nargs="?")
    p.add_argument("--max-seconds", type=float, default=600)
    a = p.parse_args()
    with FakeBox(a.ip, a.devid, a.mac, a.token, a.gateway_url) as box:
        print(box.face_url, flush=True)
        deadline = time.monotonic() + a.max_seconds
        try:
            while time.monotonic() < deadline:
                time.sleep(0.2)
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
