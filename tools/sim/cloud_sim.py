#!/usr/bin/env python3
"""The vendor operations cloud simulator: a stand-in for the vendor's cloud in tests and when
trying the gateway by hand.

Written from the cloud's side of each exchange, sharing nothing with the gateway's code: it signs
control envelopes with its own Ed25519 key and seals their secret members with its own AES-GCM,
so a mistake in the gateway's verifying or decoding cannot hide by being made twice.

It is an HTTP/1.1 server on loopback (one thread per connection) that serves:

    GET  /ota/check               with rep=1 in the query: the gateway's heartbeat; any other
                                  query: a box's update check relayed by the gateway
    POST /api/gateway/report      the operations report (headers and body recorded)
    GET  /gwupdate/manifest.json  the document given to set_manifest(), else 404
    GET  <path>                   a file given to serve(), else 404

Every request is recorded (method, path, raw query, query members, headers as received, body,
peer) and answered by a per-route script: a queue of replies, each used once, in arrival order,
then the route's default reply. A reply is a dict:

    status: 200           body: "text" | json: {...}     headers: {"Name": "value"}
    delay: 2.5            wait this long before answering (a slow cloud)
    drop: True            close the connection without an answer
    reset: True           close it with a TCP reset

A heartbeat reply may instead describe the cloud's answer, which the fake builds at answer time
(after any delay) as {"ok": true, "now_ms": ..., "clock_set": ..., "sec": ...}:

    time: "ms" | "s" | "both" | "none"   which time members to send (default "ms"); "s" sends
                          whole seconds in "now"
    offset_ms: -3000      shift the cloud time against this machine's clock
    now_ms / now          send exactly these values instead (any JSON value)
    clock_set: 1          sent as given (any JSON value)
    control: {...}        control members; the fake builds an envelope for this beat: signed
                          with its key, naming the gateway id of the query (or `target`),
                          echoing the query's cn (or `cn`); rp (text) and ra ({code, devid},
                          or a text sealed as it is) are sealed with the vendor token (or
                          `token`); dm, rj, lr and any other member go in plain; an rj whose
                          cred is a plain object is sealed with cred_secret
    bad: "forged" | ...   spoil the envelope on purpose (see BAD_KINDS; a list for several)
    v, iat                envelope version (default 1) and issue time (default now)
    sec: "text"           send this envelope text as it is
    replay: True          send the previous beat's envelope again, byte for byte
    extra: {...}          further members of the answer

Control over HTTP, for a fake run as a process:

    GET  /__fake/requests         every recorded request
    GET  /__fake/key              {"pubkey": hex}
    POST /__fake/script           {"route": "beat", "replies": [...], "default": {...},
                                   "replace": true}
    POST /__fake/manifest         the body becomes the manifest document
    POST /__fake/clear            forget recorded requests

Standalone: python3 tools/sim/cloud_sim.py --port 0 prints the port on its first line and the
public key (hexadecimal) on its second, then serves until SIGTERM or --max-seconds.
python3 tools/sim/cloud_sim.py envelope --gateway-id G --cn C --control '{...}' prints one
envelope (with --seed, --iat and --nonce it is the same on every run: a fixture for unit tests).
"""

import argparse
import base64
import copy
import hashlib
import hmac
import json
import os
import signal
import socket
import struct
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from sim_server import ServedFake

HEARTBEAT_PATH = "/ota/check"
REPORT_PATH = "/api/gateway/report"
MANIFEST_PATH = "/gwupdate/manifest.json"
CONTROL_PREFIX = "/__fake/"

# Key-derivation labels, one per kind of sealed member (12 ASCII characters each).
LABEL_RP = "nerin-rp-key"   # new console password
LABEL_RA = "nerin-ra-key"   # remote-assist order
LABEL_NC = "nerin-nc-key"   # credentials of a certificate-installation job

# Ways to spoil an envelope on purpose. "replay" is a beat reply of its own (replay: True).
BAD_KINDS = {
    "forged": "signed with another Ed25519 key",
    "other_id": "names another gateway (the id with '-other' appended)",
    "v2": "version 2, validly signed",
    "wrong_cn": "echoes a fresh challenge instead of the beat's",
    "padded": "both Base64 halves carry '=' fill (the payload is grown until it needs one)",
    "padded_payload": "only the payload half carries '=' fill",
    "padded_sig": "only the signature half carries '=' fill",
    "reformatted": "the payload is re-indented after signing (same members, other bytes)",
    "nonce16": "every sealed member uses a 16-byte nonce",
    "aad_other": "every sealed member is bound to another gateway id",
    "wrong_token": "every sealed member is keyed with another vendor token",
    "unpadded_blob": "the '=' fill of the sealed members' Base64 is stripped",
}

_COMMON_KEYS = {"status", "body", "json", "headers", "delay", "drop", "reset", "content_type"}
_BEAT_KEYS = {"time", "offset_ms", "now_ms", "now", "clock_set", "control", "bad", "v", "iat",
              "sec", "replay", "extra", "target", "cn", "token"}
ROUTES = ("beat", "ota", "report", "manifest")

REASONS = {200: "OK", 204: "No Content", 400: "Bad Request", 401: "Unauthorized",
           403: "Forbidden", 404: "Not Found", 405: "Method Not Allowed",
           429: "Too Many Requests", 500: "Internal Server Error", 502: "Bad Gateway",
           503: "Service Unavailable", 504: "Gateway Timeout"}


# ---- Encodings and keys ----

def b64url(data):
    """URL-safe Base64 without '=' fill (the envelope halves, the challenge)."""
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64std(data):
    """Standard Base64 with '=' fill (the sealed members' n and c)."""
    return base64.b64encode(data).decode("ascii")


def new_challenge():
    """A challenge as a gateway makes one: 16 random bytes, URL-safe Base64, no fill."""
    return b64url(os.urandom(16))


def derive_key(secret, label, gateway_id):
    """HMAC-SHA256 keyed by the secret over the 12-character label followed by the gateway id."""
    if len(label) != 12 or not label.isascii():
        raise ValueError("a key label is 12 ASCII characters, got %r" % label)
    return hmac.new(secret.encode("utf-8"), (label + gateway_id).encode("utf-8"),
                    hashlib.sha256).digest()


def seal_blob(secret, label, gateway_id, plaintext, nonce=None, aad=None):
    """AES-256-GCM under derive_key(...), the gateway id as additional data (unless aad is
    given); returns {"n": nonce, "c": ciphertext + 16-byte tag}, both standard Base64."""
    if isinstance(plaintext, str):
        plaintext = plaintext.encode("utf-8")
    nonce = os.urandom(12) if nonce is None else nonce
    aad = gateway_id if aad is None else aad
    ct = AESGCM(derive_key(secret, label, gateway_id)).encrypt(nonce, plaintext, aad.encode("utf-8"))
    return {"n": b64std(nonce), "c": b64std(ct)}


def private_key_from_seed(seed):
    """An Ed25519 key from 32 bytes (or 64 hexadecimal characters); a fresh one for None."""
    if seed is None:
        return Ed25519PrivateKey.generate()
    if isinstance(seed, str):
        seed = bytes.fromhex(seed)
    return Ed25519PrivateKey.from_private_bytes(seed)


def public_key_hex(private_key):
    return private_key.public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw).hex()


def _compact(doc):
    return json.dumps(doc, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


def _is_blob(v):
    return isinstance(v, dict) and "n" in v and "c" in v


def make_envelope(private_key, gateway_id, cn, control=None, token="", *, v=1, iat=None,
                  bad=(), nonce=None, cred_secret=None):
    """Builds the envelope text for one beat: Base64url(payload) "." Base64url(signature).

    The payload is {"v", "id", "cn", "iat", then the control members in their order}, written
    as compact JSON and signed as transmitted. rp, ra and an rj's cred are sealed (see the
    module text); `nonce` fixes the nonce of every sealed member (a fixture); `bad` names the
    spoilers of BAD_KINDS to apply. Returns (envelope, payload bytes as transmitted)."""
    bad = {bad} if isinstance(bad, str) else set(bad or ())
    unknown = bad - set(BAD_KINDS)
    if unknown:
        raise ValueError("unknown bad envelope kinds %s" % sorted(unknown))
    control = dict(control or {})
    if iat is None:
        iat = int(time.time())

    key_token = token + "-wrong" if "wrong_token" in bad else token
    aad = gateway_id + "-other" if "aad_other" in bad else None
    if "nonce16" in bad:
        nonce = os.urandom(16) if nonce is None else (nonce * 2)[:16]
    sealed = 0

    def seal(label, plain, secret):
        nonlocal sealed
        if secret is None or secret == "":
            raise ValueError("sealing a member needs a secret (vendor token / cred secret)")
        sealed += 1
        blob = seal_blob(secret, label, gateway_id, plain, nonce=nonce, aad=aad)
        if "unpadded_blob" in bad:
            blob = {k: s.rstrip("=") for k, s in blob.items()}
        return blob

    members = {}
    for name, value in control.items():
        if name == "rp" and not _is_blob(value):
            value = seal(LABEL_RP, str(value), key_token)
        elif name == "ra" and not _is_blob(value):
            plain = value if isinstance(value, str) else _compact(value)
            value = seal(LABEL_RA, plain, key_token)
        elif name == "rj" and isinstance(value, dict) and isinstance(value.get("cred"), dict) \
                and not _is_blob(value["cred"]):
            secret = cred_secret + "-wrong" if cred_secret and "wrong_token" in bad else cred_secret
            value = dict(value, cred=seal(LABEL_NC, _compact(value["cred"]), secret))
        members[name] = value
    if bad & {"nonce16", "aad_other", "wrong_token", "unpadded_blob"} and not sealed:
        raise ValueError("%s needs a sealed member (rp, ra or an rj cred)" % sorted(bad))

    payload = {"v": 2 if "v2" in bad else v,
               "id": gateway_id + "-other" if "other_id" in bad else gateway_id,
               "cn": new_challenge() if "wrong_cn" in bad else cn,
               "iat": iat}
    payload.update(members)
    body = _compact(payload)

    pad_payload = bool(bad & {"padded", "padded_payload"})
    if pad_payload:
        # Grow the payload by an ignored member until its Base64 needs '=' fill.
        filler = ""
        while len(body) % 3 == 0:
            filler += "x"
            body = _compact(dict(payload, pad=filler))

    signer = Ed25519PrivateKey.generate() if "forged" in bad else private_key
    sig = signer.sign(body)
    sent = body
    if "reformatted" in bad:
        sent = json.dumps(json.loads(body), ensure_ascii=False, indent=2).encode("utf-8")

    p_half = b64url(sent)
    s_half = b64url(sig)
    if pad_payload:
        p_half = base64.urlsafe_b64encode(sent).decode("ascii")
    if bad & {"padded", "padded_sig"}:
        s_half = base64.urlsafe_b64encode(sig).decode("ascii")  # 64 bytes: always "=="
    return p_half + "." + s_half, sent


# ---- The server ----

def _check_reply(route, reply):
    if not isinstance(reply, dict):
        raise ValueError("a reply is a dict, got %r" % (reply,))
    allowed = _COMMON_KEYS | (_BEAT_KEYS if route == "beat" else set())
    unknown = set(reply) - allowed
    if unknown:
        raise ValueError("unknown reply keys %s for route %s" % (sorted(unknown), route))
    if reply.get("time", "ms") not in ("ms", "s", "both", "none"):
        raise ValueError("time is one of ms, s, both, none")
    bad = reply.get("bad", ())
    bad = {bad} if isinstance(bad, str) else set(bad)
    if bad - set(BAD_KINDS):
        raise ValueError("unknown bad envelope kinds %s" % sorted(bad - set(BAD_KINDS)))
    return copy.deepcopy(reply)


class _Route:
    def __init__(self, default):
        self.queue = []
        self.default = default


class _State:
    def __init__(self, key, vendor_token, cred_secret):
        self.lock = threading.Lock()  # guards everything below
        self.key = key
        self.vendor_token = vendor_token
        self.cred_secret = cred_secret
        self.routes = {"beat": _Route({}), "ota": _Route({"status": 200, "json": {}}),
                       "report": _Route({"status": 200, "json": {"ok": True}}),
                       "manifest": _Route(None)}   # None: the manifest document, else 404
        self.manifest = None          # bytes or None
        self.files = {}               # path -> reply
        self.last_sec = None          # the envelope of the latest beat that carried one
        self.stopping = threading.Event()
        self.clear()

    def clear(self):
        self.requests = []
        self.seq = 0

    def script(self, route, replies, default, replace):
        if route not in self.routes:
            raise ValueError("route is one of %s" % ", ".join(ROUTES))
        checked = [_check_reply(route, r) for r in replies]
        if route == "beat":
            for r in checked + ([default] if default is not None else []):
                self.trial_envelope(r)
        r = self.routes[route]
        if replace:
            r.queue = []
        r.queue.extend(checked)
        if default is not None:
            r.default = _check_reply(route, default)

    def trial_envelope(self, reply):
        """Builds the envelope a beat reply asks for once with a made-up id and challenge,
        so that a reply that cannot be built fails when it is scripted."""
        if "control" in reply and not reply.get("replay") and "sec" not in reply:
            make_envelope(self.key, "gw-trial", new_challenge(), reply["control"],
                          reply.get("token", self.vendor_token), v=reply.get("v", 1),
                          iat=reply.get("iat"), bad=reply.get("bad", ()),
                          cred_secret=self.cred_secret)

    def next_reply(self, route):
        r = self.routes[route]
        return r.queue.pop(0) if r.queue else copy.deepcopy(r.default)


def _read_body(handler):
    if handler.headers.get("Transfer-Encoding", "").lower() == "chunked":
        out = b""
        while True:
            size = int(handler.rfile.readline(1024).split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while handler.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                    pass
                return out
            out += handler.rfile.read(size)
            handler.rfile.readline(8)
    try:
        length = int(handler.headers.get("Content-Length") or 0)
    except ValueError:
        length = 0
    return handler.rfile.read(length) if length > 0 else b""


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-cloud"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        self._serve(b"")

    def do_HEAD(self):
        self._serve(b"")

    def do_POST(self):
        self._serve(_read_body(self))

    def do_PUT(self):
        self._serve(_read_body(self))

    def _serve(self, body):
        st = self.server.state
        path, _, raw_query = self.path.partition("?")
        if path.startswith(CONTROL_PREFIX):
            return self._control(path[len(CONTROL_PREFIX):], body)
        pairs = urllib.parse.parse_qsl(raw_query, keep_blank_values=True)
        query = {}
        for k, v in pairs:
            query.setdefault(k, v)
        if path == HEARTBEAT_PATH and self.command == "GET":
            route = "beat" if query.get("rep") == "1" else "ota"
        elif path == REPORT_PATH and self.command == "POST":
            route = "report"
        elif path == MANIFEST_PATH and self.command in ("GET", "HEAD"):
            route = "manifest"
        else:
            route = "file"
        headers = list(self.headers.items())
        with st.lock:
            st.seq += 1
            entry = {"seq": st.seq, "at": time.time(), "route": route, "method": self.command,
                     "path": path, "raw_query": raw_query, "query": query, "query_pairs": pairs,
                     "headers": headers, "peer": self.client_address[0],
                     "body": body.decode("utf-8", "replace"), "outcome": None,
                     "status": None, "reply_body": None, "sec": None, "control": None}
            if route == "report":
                entry["token"] = self.headers.get("X-Gateway-Token")
                try:
                    entry["json"] = json.loads(body)
                except ValueError:
                    entry["json"] = None
            st.requests.append(entry)
            if route == "file":
                reply = copy.deepcopy(st.files.get(path, {"status": 404, "json": {"error": "not found"}}))
            else:
                reply = st.next_reply(route)
            if route == "manifest" and reply is None:
                reply = ({"status": 200, "body": st.manifest} if st.manifest is not None
                         else {"status": 404, "json": {"error": "no manifest"}})
        self._answer(route, reply, entry, query)

    def _answer(self, route, reply, entry, query):
        st = self.server.state
        delay = float(reply.get("delay", 0) or 0)
        if delay > 0 and st.stopping.wait(delay):
            self.close_connection = True
            return
        if reply.get("reset"):
            with st.lock:
                entry["outcome"] = "reset"
            # SO_LINGER with a zero time-out: close() sends RST instead of FIN.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
            self.close_connection = True
            return
        if reply.get("drop"):
            with st.lock:
                entry["outcome"] = "dropped"
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.close_connection = True
            return
        status = int(reply.get("status", 200))
        with st.lock:
            if route == "beat" and "body" not in reply and "json" not in reply:
                try:
                    doc, sec, control = self._beat_answer(reply, query)
                except ValueError as e:
                    status, doc, sec, control = 500, {"error": "fake cloud: %s" % e}, None, None
                entry["sec"], entry["control"] = sec, control
                if sec is not None:
                    st.last_sec = sec
                body = _compact(doc)
            elif "json" in reply:
                body = _compact(reply["json"])
            else:
                b = reply.get("body", "")
                body = b if isinstance(b, bytes) else str(b).encode("utf-8")
            entry["outcome"], entry["status"] = "answered", status
            entry["reply_body"] = body.decode("utf-8", "replace")
        ctype = reply.get("content_type", "application/json")
        self._send(status, body, ctype, reply.get("headers", {}))

    def _beat_answer(self, reply, query):
        """REQUIRES: state lock held. Returns (answer object, envelope or None, control)."""
        st = self.server.state
        ms = int(time.time() * 1000) + int(reply.get("offset_ms", 0))
        doc = {"ok": True}
        mode = reply.get("time", "ms")
        if mode in ("ms", "both"):
            doc["now_ms"] = ms
        if mode in ("s", "both"):
            doc["now"] = ms // 1000
        for k in ("now_ms", "now", "clock_set"):
            if k in reply:
                doc[k] = reply[k]
        sec, control = None, None
        if reply.get("replay"):
            if st.last_sec is None:
                raise ValueError("no previous envelope to replay")
            sec = st.last_sec
        elif "sec" in reply:
            sec = reply["sec"]
        elif "control" in reply:
            control = reply["control"]
            sec, _ = make_envelope(
                st.key, reply.get("target", query.get("id", "")), reply.get("cn", query.get("cn", "")),
                control, reply.get("token", st.vendor_token), v=reply.get("v", 1),
                iat=reply.get("iat"), bad=reply.get("bad", ()), cred_secret=st.cred_secret)
        if sec is not None:
            doc["sec"] = sec
        doc.update(reply.get("extra", {}))
        return doc, sec, control

    def _control(self, name, body):
        st = self.server.state
        with st.lock:
            if self.command == "GET" and name == "requests":
                return self._send(200, json.dumps(st.requests, ensure_ascii=False).encode("utf-8"))
            if self.command == "GET" and name == "key":
                return self._send(200, _compact({"pubkey": public_key_hex(st.key)}))
            if self.command != "POST":
                return self._send(404, b'{"error":"not found"}')
            try:
                if name == "script":
                    cfg = json.loads(body or b"{}")
                    st.script(cfg.get("route", "beat"), cfg.get("replies", []),
                              cfg.get("default"), bool(cfg.get("replace")))
                elif name == "manifest":
                    st.manifest = body
                elif name == "clear":
                    st.clear()
                else:
                    return self._send(404, b'{"error":"not found"}')
            except (ValueError, TypeError, AttributeError) as e:
                return self._send(400, _compact({"error": str(e)}))
        return self._send(200, b'{"ok":true}')

    def _send(self, status, body, ctype="application/json", extra=None):
        head = "HTTP/1.1 %d %s\r\n" % (status, REASONS.get(status, "Status"))
        head += "Content-Type: %s\r\nContent-Length: %d\r\n" % (ctype, len(body))
        for k, v in (extra or {}).items():
            head += "%s: %s\r\n" % (k, v)
        if self.close_connection:
            head += "Connection: close\r\n"
        head += "\r\n"
        try:
            self.wfile.write(head.encode("utf-8") + (b"" if self.command == "HEAD" else body))
        except OSError:
            self.close_connection = True


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        if isinstance(sys.exc_info()[1], (ConnectionError, OSError)):
            return
        super().handle_error(request, client_address)


def _loopback(host):
    parts = host.split(".")
    return len(parts) == 4 and parts[0] == "127" and all(p.isdigit() and int(p) < 256 for p in parts)


class FakeCloud(ServedFake):
    """The fake cloud in this process. Use as a context manager, or start() and stop().

    seed: 32 bytes or 64 hex characters for a fixed signing key (a fresh key when None).
    vendor_token: the token the cloud holds for the gateway (seals rp and ra; the gateway's
    vendor_token must be the same). cred_secret: the secret that seals an rj job's cred."""

    def __init__(self, host="127.0.0.1", port=0, seed=None, vendor_token="", cred_secret=None):
        if not _loopback(host):
            raise ValueError("the fake cloud listens on loopback (127.0.0.0/8) only")
        self._host = host
        self._server = _Server((host, port), _Handler)
        self._server.state = _State(private_key_from_seed(seed), vendor_token, cred_secret)

    # -- life --

    @property
    def url(self):
        return "http://%s:%d" % (self._host, self.port)

    @property
    def pubkey_hex(self):
        """The verification key for gateway.json's vendor_pubkey (64 hexadecimal characters)."""
        return public_key_hex(self._server.state.key)

    # -- script --

    def script(self, route, *replies, default=None, replace=False):
        """Queues replies for route ("beat", "ota", "report", "manifest"), each used once in
        order; default (when given) answers once the queue is empty. replace drops the
        replies still queued. Unknown reply keys raise ValueError here, not at answer time."""
        with self._server.state.lock:
            self._server.state.script(route, replies, default, replace)

    def script_beats(self, *replies, default=None, replace=False):
        self.script("beat", *replies, default=default, replace=replace)

    def script_reports(self, *replies, default=None, replace=False):
        self.script("report", *replies, default=default, replace=replace)

    def set_manifest(self, doc):
        """The manifest document (dict, str or bytes); None: 404 again."""
        if isinstance(doc, dict):
            doc = _compact(doc)
        elif isinstance(doc, str):
            doc = doc.encode("utf-8")
        with self._server.state.lock:
            self._server.state.manifest = doc

    def serve(self, path, body=None, status=200, content_type="application/octet-stream", **reply):
        """Answers GET path with body (str or bytes) and status, or with a reply dict's keys."""
        r = dict(reply, status=status, content_type=content_type)
        if body is not None:
            r["body"] = body
        r = _check_reply("file", r)
        with self._server.state.lock:
            self._server.state.files[path] = r

    # -- envelopes --

    def envelope(self, gateway_id, cn, control=None, token=None, **kw):
        """An envelope signed with this fake's key (see make_envelope); token defaults to the
        fake's vendor token. Returns the envelope text."""
        st = self._server.state
        kw.setdefault("cred_secret", st.cred_secret)
        return make_envelope(st.key, gateway_id, cn, control,
                             st.vendor_token if token is None else token, **kw)[0]

    @property
    def last_sec(self):
        """The envelope of the latest beat that carried one (None before)."""
        with self._server.state.lock:
            return self._server.state.last_sec

    # -- records --

    def requests(self, route=None):
        """Recorded requests (copies), oldest first; route: "beat", "ota", "report",
        "manifest" or "file" to filter."""
        with self._server.state.lock:
            return [copy.deepcopy(r) for r in self._server.state.requests
                    if route is None or r["route"] == route]

    def beats(self):
        return self.requests("beat")

    def reports(self):
        return self.requests("report")

    def wait_beats(self, n, timeout=10.0):
        """Waits until n beats were answered (or dropped); returns the beats so far."""
        self.wait_for(lambda f: len([b for b in f.beats() if b["outcome"]]) >= n, timeout)
        return self.beats()


# ---- Command line ----

def _serve_main(args):
    fake = FakeCloud(args.host, args.port, seed=args.seed, vendor_token=args.vendor_token,
                     cred_secret=args.cred_secret)
    if args.manifest:
        with open(args.manifest, "rb") as f:
            fake.set_manifest(f.read())
    fake.start()
    print(fake.port, flush=True)
    print(fake.pubkey_hex, flush=True)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    done.wait(args.max_seconds)
    fake.stop()
    return 0


def _envelope_main(args):
    key = private_key_from_seed(args.seed)
    control = json.loads(args.control)
    env, payload = make_envelope(key, args.gateway_id, args.cn, control, args.token,
                                 v=args.v, iat=args.iat, bad=args.bad or (),
                                 nonce=bytes.fromhex(args.nonce) if args.nonce else None,
                                 cred_secret=args.cred_secret)
    print(json.dumps({"pubkey": public_key_hex(key), "sec": env,
                      "payload": payload.decode("utf-8")}, ensure_ascii=False))
    return 0


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    if not argv or argv[0] not in ("serve", "envelope", "-h", "--help"):
        argv.insert(0, "serve")
    ap = argparse.ArgumentParser(
        description="fake vendor cloud: heartbeat answers with signed control envelopes, the "
                    "operations report receiver and the update manifest, on loopback",
        epilog="Without a command it serves. The bad envelope kinds: " +
               "; ".join("%s: %s" % kv for kv in BAD_KINDS.items()))
    sub = ap.add_subparsers(dest="cmd")
    s = sub.add_parser("serve", help="serve until SIGTERM or --max-seconds; prints the port "
                                     "and the public key (hex), one a line")
    s.add_argument("--host", default="127.0.0.1", help="loopback address to bind")
    s.add_argument("--port", type=int, default=0, help="0: an ephemeral port")
    s.add_argument("--seed", help="64 hex characters: a fixed signing key")
    s.add_argument("--vendor-token", default="", help="the gateway's vendor token")
    s.add_argument("--cred-secret", help="secret that seals an rj job's cred")
    s.add_argument("--manifest", help="file served at " + MANIFEST_PATH)
    s.add_argument("--max-seconds", type=float, default=3600, help="stop by itself after this long")
    e = sub.add_parser("envelope", help="print one envelope as JSON {pubkey, sec, payload}")
    e.add_argument("--gateway-id", required=True)
    e.add_argument("--cn", required=True, help="the beat's challenge")
    e.add_argument("--control", default="{}", help='control members as JSON, e.g. {"rp":"new"}')
    e.add_argument("--token", default="", help="vendor token sealing rp and ra")
    e.add_argument("--cred-secret", help="secret sealing an rj job's cred")
    e.add_argument("--seed", help="64 hex characters: a fixed signing key")
    e.add_argument("--iat", type=int, help="issue time (default: now)")
    e.add_argument("--v", type=int, default=1, help="envelope version")
    e.add_argument("--nonce", help="hex nonce of the sealed members (default: random)")
    e.add_argument("--bad", action="append", choices=sorted(BAD_KINDS),
                   help="spoil the envelope (repeatable)")
    args = ap.parse_args(argv)
    if args.cmd == "envelope":
        return _envelope_main(args)
    if not _loopback(args.host):
        ap.error("the fake cloud listens on loopback (127.0.0.0/8) only")
    return _serve_main(args)


if __name__ == "__main__":
    sys.exit(main())
