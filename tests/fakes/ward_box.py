#!/usr/bin/env python3
"""A fake collector box for the fake ward (tests/net/ward.py), written from the box's side.

One process per box, started inside the box's network namespace as init of a PID namespace of
its own (`unshare --pid --fork --mount-proc`), so ending it ends everything the box ran. It
composes:

- the HTTP face of fake_box.FakeBox on port 8088, listening on the box's ward address and on
  127.0.0.1; writing calls need `token` equal to the box's token, except from 127.0.0.1 (the box
  itself) and from the addresses in the knob `write_trusted`. `/ota?url=` really fetches the
  package, unpacks it and runs its install script in the box root, and answers with the
  script's output (text/plain);
- the poster (FakeBox.post) sending one reading every `post_every` seconds to the report
  address live in the box's memory (loaded from uci `nerin_web.main.url`);
- the agent: every `agent_every` seconds it re-reads `nerin_web.main.server` and asks
  `GET <server>/ota/check?id&mac&act&devid&ver&run&up&src&hw`; an offer (`latest` above the
  box version, a non-blank `url`, `can_upgrade` 1 or "1") is fetched, its SHA-256 checked
  against `sha256`, unpacked and its install script run in the box root;
- the beacon listener on the discovery port (9099): a beacon with `svc` "neringw" whose `sig`
  is absent or equals HMAC-SHA256(token, url) is adopted when it differs from what the
  listener last applied: `url` becomes `nerin_web.main.url`, `ota` `nerin_web.main.server`
  (`beacon_require_sig` refuses unsigned beacons). It sends the query datagram "neringw?" to the
  ward's broadcast address at start (`query_at_start`) and every `query_every` seconds;
- the SSH server of ward_ssh.py, its commands chrooted in the box root of ward_root.py.

Configuration lives in the root's /etc/config/nerin_web (devid, url, server, token, mac, act):
the box's scripts change it with uci, the box's processes with ward_root.uci_set. A `uci commit`
reloads the poster's address at once unless `follow_commit` is off (then only a reload or
restart of nerin_web, `reload_config` or `/start?url=` does); restarting nerindiscover makes the
listener take the current configuration as what it last applied.

Journal: <root>/var/ward/journal.jsonl, one JSON object a line with `t`, `src` (face, poster,
agent, beacon, ssh, box, root = the box tools of ward_root.py, syslog) and `kind`.

Control: a Unix socket <boxdir>/ctl.sock speaking one JSON line each way (see WardBox.ctl).

The test side is WardBox: `WardBox(ward, node, devid=..., token=..., url=..., server=...,
knobs={...}).start()`, then .ctl(op, ...), .journal(...), .wait_journal(...), .uci_get(key),
.known_hosts_line(), .stop(). Ward teardown ends the box even without .stop().
"""

import argparse
import hashlib
import hmac
import io
import json
import os
import signal
import socket
import socketserver
import subprocess
import sys
import tarfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_box import FaceHandler, FaceServer, FakeBox, answer_scripted  # noqa: E402
import ward_root  # noqa: E402

FACE_PORT = 8088
DISCOVER_PORT = 9099
WRITE_PATHS = {"/start", "/stop", "/cfg/wan", "/cfg/wifi", "/cfg/console", "/cfg/wifi-sta",
               "/cfg/access", "/ota"}
# Capabilities a box command never gets: the host's clock, rebooting, kernel modules, raw I/O.
DROPPED_CAPS = "-sys_time,-sys_boot,-sys_module,-sys_rawio,-wake_alarm,-sys_ptrace"
BOX_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
MAX_PACKAGE = 32 << 20

DEFAULT_KNOBS = {
    "post_every": 5.0,          # seconds between readings; 0 = only on ctl "post"
    "agent_every": 30.0,        # seconds between update checks; 0 = only on ctl "check"
    "query_every": 0.0,         # seconds between query datagrams; 0 = never by itself
    "query_at_start": True,
    "follow_commit": True,
    "beacon_require_sig": False,
    "write_trusted": [],        # addresses allowed to write without token
    "face_refuse": False,       # no HTTP listener (connection refused)
    "install_refuse": False,    # offers and /ota are answered but never installed
    "install_timeout": 120.0,
    "hw": "mt7628/64M/fake",
    "ssh_refuse": False,
    "ssh_legacy": False,
    "ssh_auth_delay": 0.0,
    "ssh_exec_delay": 0.0,
    "ssh_password_refuse": False,
    "ssh_kbdint": True,
    "ssh_max_cmd_seconds": 600.0,
}
# Knobs whose change reopens a listener.
_SSH_KNOBS = {"ssh_refuse", "ssh_legacy"}
_FACE_KNOBS = {"face_refuse"}


def _colon_mac(mac):
    m = mac.replace(":", "").replace("-", "").lower()
    return ":".join(m[i:i + 2] for i in range(0, 12, 2))


def _ver3(v):
    parts = (v or "").split(".")
    if len(parts) != 3 or not all(p.isdigit() for p in parts):
        return None
    return tuple(int(p) for p in parts)


def _clip(text, n=2000):
    return text if len(text) <= n else text[:n] + "…"


def _unpack(body, dest):
    """Unpacks a gzip-compressed tar into dest: regular files and directories only, no name
    leaving dest. Returns the names of the files in archive order."""
    names = []
    with tarfile.open(fileobj=io.BytesIO(body), mode="r:gz") as tf:
        for m in tf:
            name = m.name[2:] if m.name.startswith("./") else m.name
            parts = name.split("/")
            if not name or name.startswith("/") or ".." in parts:
                raise tarfile.TarError("unsafe name %r" % m.name)
            path = os.path.join(dest, *parts)
            if m.isdir():
                os.makedirs(path, exist_ok=True)
            elif m.isfile():
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with tf.extractfile(m) as src, open(path, "wb") as out:
                    out.write(src.read())
                os.chmod(path, m.mode & 0o755)
                names.append(name)
    return names


# =====================================================================================
# The box process
# =====================================================================================

class _FaceHandler(FaceHandler):
    server_version = "nerin-box/ward"

    def _serve(self, method):
        box = self.server.box
        fake = box.fake
        parsed = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(parsed.query, keep_blank_values=True))
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        peer = self.client_address[0]
        path = parsed.path
        # Every method of a writing path writes (box scripts call /start with GET).
        writing = path in WRITE_PATHS
        token = fake.token
        token_ok = (bool(token) and query.get("token") == token) or peer == "127.0.0.1" \
            or peer in (box.knobs.get("write_trusted") or [])
        fake._record({"method": method, "path": path, "query": query, "peer": peer,
                      "body": body.decode("utf-8", "replace"), "token_ok": token_ok,
                      "connection": self.headers.get("Connection", ""),
                      "conn_id": id(self.connection)})
        box.journal("face", "request", method=method, path=path, query=query, peer=peer,
                    token_ok=token_ok)

        if answer_scripted(self, fake._take_rule(path)):
            return
        if fake._restricted_against(peer):
            self._send(403, '{"ok":0,"msg":"only the gateway may use this box"}')
            return
        if writing and not token_ok:
            self._send(403, '{"ok":0,"msg":"bad token"}')
            return
        if path == "/ota":
            status, text = box.install(query.get("url", ""), None, via="face")
            self._send(status, text, "text/plain; charset=utf-8")
            return
        status, doc = fake._answer(method, path, query, peer)
        if status == 200 and path == "/start" and query.get("url"):
            # One call changes memory, configuration and the collector together.
            ward_root.uci_set(box.root, {"nerin_web.main.url": query["url"]})
            box.journal("box", "url", url=query["url"], why="start")
        # Compact, as the box's firmware writes it: scripts look for "ok":1 in the answer.
        self._send(status, json.dumps(doc, ensure_ascii=False, separators=(",", ":")))


class _CtlHandler(socketserver.StreamRequestHandler):
    def handle(self):
        line = self.rfile.readline(1 << 20)
        try:
            req = json.loads(line)
            reply = self.server.box.control(req)
        except Exception as e:  # the test gets the reason instead of a hang
            reply = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
        self.wfile.write((json.dumps(reply, ensure_ascii=False) + "\n").encode("utf-8"))


class _Ctl(socketserver.ThreadingUnixStreamServer):
    daemon_threads = True


class BoxProcess:
    """Everything one box runs; lives in the box's namespaces."""

    def __init__(self, cfg):
        self.cfg = cfg
        self.boxdir = cfg["boxdir"]
        self.root = os.path.join(self.boxdir, "root")
        self.ip = cfg["ip"]
        self.broadcast = cfg["broadcast"]
        self.knobs = dict(DEFAULT_KNOBS)
        self.knobs.update(cfg.get("knobs") or {})
        self.ssh_user = cfg.get("user", "root")
        self.ssh_password = cfg["password"]
        self.ssh_port = int(cfg.get("ssh_port", 22))
        self.ssh_addrs = [self.ip, "127.0.0.1"]
        self.host_key_path = os.path.join(self.boxdir, "ssh_host_key")
        self.discover_port = int(cfg.get("discover_port", DISCOVER_PORT))
        self.version = cfg.get("version", "0.2.42")
        self.started = time.monotonic()
        self.stopping = threading.Event()
        self._jmu = threading.Lock()
        self._install_mu = threading.Lock()
        self._installs = 0
        self._faces = []
        self._threads = []
        self.beacon_applied = None
        self.fake = None
        self.ssh = None

    # ---- journal and configuration ----

    @property
    def journal_path(self):
        return os.path.join(self.root, ward_root.JOURNAL.lstrip("/"))

    def journal(self, src, kind, **fields):
        entry = {"t": round(time.time(), 3), "src": src, "kind": kind}
        entry.update(fields)
        line = json.dumps(entry, ensure_ascii=False) + "\n"
        with self._jmu:
            with open(self.journal_path, "a", encoding="utf-8") as f:
                f.write(line)

    def uci(self, opt):
        return ward_root.uci_get(self.root, "nerin_web.main." + opt) or ""

    def load_memory(self, why):
        """The collector's memory from the committed configuration."""
        fake = self.fake
        url, token, devid = self.uci("url"), self.uci("token"), self.uci("devid")
        with fake._mu:
            changed = fake.gateway_url != url
            fake.gateway_url = url
            fake.token = token
            fake.post_token = token
            fake.devid = devid
        if changed:
            self.journal("box", "url", url=url, why=why)

    def reset_beacon_baseline(self):
        self.beacon_applied = (self.uci("url"), self.uci("server"))

    # ---- running things in the box root ----

    @staticmethod
    def child_setup():
        """In a box command before exec: the signals the box process keeps blocked for its
        signal thread are unblocked again, or Ctrl-C and TERM would not reach commands."""
        signal.pthread_sigmask(signal.SIG_SETMASK, set())

    def root_argv(self, argv):
        return ["setpriv", "--bounding-set", DROPPED_CAPS, "--", "chroot", self.root] + argv

    def root_env(self, extra=None):
        env = {"PATH": BOX_PATH, "HOME": "/root", "USER": self.ssh_user, "LOGNAME": self.ssh_user,
               "SHELL": "/bin/sh", "TZ": "UTC"}
        env.update(extra or {})
        return env

    def run_in_root(self, script, timeout):
        """Runs a shell command in the box root; (exit status, output)."""
        p = subprocess.Popen(self.root_argv(["/bin/sh", "-c", script]), stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             env=self.root_env(), start_new_session=True,
                             preexec_fn=self.child_setup)
        try:
            out, _ = p.communicate(timeout=timeout)
            rc = p.returncode
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            out, _ = p.communicate()
            rc = -9
        try:
            os.killpg(p.pid, signal.SIGKILL)  # what the script left in the background
        except OSError:
            pass
        return rc, out.decode("utf-8", "replace")

    # ---- packages ----

    def install(self, url, sha256, via):
        """Fetches a package, checks its digest (when given), unpacks it and runs its install
        script. Returns (HTTP status for the face, text)."""
        if not url:
            self.journal("box", "install", via=via, url=url, ok=False, error="no url")
            return 400, "no url"
        if self.knobs.get("install_refuse"):
            self.journal("box", "install", via=via, url=url, ok=False, error="refused")
            return 503, "refused by knob"
        with self._install_mu:
            try:
                with urllib.request.urlopen(url, timeout=60) as r:
                    body = r.read(MAX_PACKAGE + 1)
            except (urllib.error.URLError, OSError, ValueError) as e:
                self.journal("box", "install", via=via, url=url, ok=False,
                             error="download: %s" % e)
                return 502, "download failed: %s" % e
            if len(body) > MAX_PACKAGE:
                self.journal("box", "install", via=via, url=url, ok=False, error="too large")
                return 502, "package too large"
            digest = hashlib.sha256(body).hexdigest()
            if sha256 is not None and digest != sha256.strip().lower():
                self.journal("box", "install", via=via, url=url, ok=False, sha256=digest,
                             error="sha256 mismatch (want %s)" % sha256)
                return 409, "sha256 mismatch"
            self._installs += 1
            rel = "/tmp/ota-%d" % self._installs
            dest = os.path.join(self.root, rel.lstrip("/"))
            os.makedirs(dest)
            try:
                names = _unpack(body, dest)
            except (tarfile.TarError, OSError, EOFError) as e:
                self.journal("box", "install", via=via, url=url, ok=False, sha256=digest,
                             error="unpack: %s" % e)
                return 502, "unpack failed: %s" % e
            script = "vorkel/install.sh" if "vorkel/install.sh" in names else next(
                (n for n in names if n.endswith("/install.sh") or n == "install.sh"), None)
            if script is None:
                self.journal("box", "install", via=via, url=url, ok=False, sha256=digest,
                             files=names, error="no install.sh")
                return 502, "no install script in package"
            sdir, sname = os.path.split(script)
            rc, out = self.run_in_root("cd %s/%s && sh ./%s" % (rel, sdir, sname),
                                       float(self.knobs.get("install_timeout", 120)))
            version = ""
            vpath = os.path.join(dest, sdir, "VERSION")
            if os.path.isfile(vpath):
                with open(vpath, encoding="utf-8", errors="replace") as f:
                    version = f.read().strip()
            if _ver3(version):
                self.version = version
                with self.fake._mu:
                    self.fake.version = version
            self.journal("box", "install", via=via, url=url, ok=True, sha256=digest,
                         files=names, rc=rc, version=version, output=_clip(out))
            return 200, out

    # ---- the poster ----

    def post_once(self, n=1):
        fake = self.fake
        url = fake.gateway_url
        if not url or not fake.running:
            self.journal("poster", "skip", url=url, running=fake.running)
            return None
        try:
            status, text = fake.post([fake.record() for _ in range(n)], gateway_url=url)
        except (OSError, ValueError) as e:
            self.journal("poster", "post", url=url, n=n, error=str(e))
            return None
        self.journal("poster", "post", url=url, n=n, status=status, answer=_clip(text, 300))
        return status

    # ---- the agent ----

    def check_once(self):
        server = self.uci("server").rstrip("/")
        if not server:
            self.journal("agent", "skip", why="no server")
            return None
        fake = self.fake
        devid = self.uci("devid")
        mac = _colon_mac(self.uci("mac") or fake.mac).upper()
        q = {"id": devid or mac, "mac": mac, "act": self.uci("act") or "1", "devid": devid,
             "ver": self.version, "run": str(fake.running),
             "up": str(int(time.monotonic() - self.started)), "src": fake.placement["src"],
             "hw": self.knobs.get("hw", "")}
        url = server + "/ota/check?" + urllib.parse.urlencode(q)
        try:
            with urllib.request.urlopen(url, timeout=12) as r:
                status, text = r.status, r.read(1 << 20).decode("utf-8", "replace")
        except urllib.error.HTTPError as e:
            status, text = e.code, e.read(1 << 20).decode("utf-8", "replace")
        except (urllib.error.URLError, OSError, ValueError) as e:
            self.journal("agent", "check", url=url, error=str(e))
            return None
        try:
            answer = json.loads(text)
        except ValueError:
            answer = None
        self.journal("agent", "check", url=url, status=status,
                     answer=answer if isinstance(answer, dict) else _clip(text, 500))
        if not isinstance(answer, dict):
            return answer
        latest, ver = _ver3(str(answer.get("latest", ""))), _ver3(self.version)
        offer_url = answer.get("url")
        if (latest and ver and latest > ver and isinstance(offer_url, str) and offer_url.strip()
                and answer.get("can_upgrade") in (1, "1")):
            sha = answer.get("sha256")
            self.install(offer_url.strip(), sha if isinstance(sha, str) else "", via="agent")
        return answer

    # ---- the beacon listener and query sender ----

    def _beacon_loop(self, sock):
        while not self.stopping.is_set():
            try:
                data, peer = sock.recvfrom(512)
            except socket.timeout:
                continue
            except OSError:
                if self.stopping.is_set():
                    return
                continue
            self.on_datagram(data, peer)

    def on_datagram(self, data, peer):
        if peer[0] == self.ip:
            return  # its own query, heard through the broadcast
        text = data.decode("utf-8", "replace").strip()
        if text.startswith("neringw?"):
            self.journal("beacon", "query-seen", peer=peer[0])
            return
        try:
            doc = json.loads(text)
        except ValueError:
            doc = None
        if not isinstance(doc, dict) or doc.get("svc") != "neringw":
            self.journal("beacon", "ignored", peer=peer[0], text=_clip(text, 200))
            return
        url, ota, sig = doc.get("url"), doc.get("ota"), doc.get("sig")
        token = self.fake.token
        if sig is None:
            verdict = "unsigned"
        elif token and hmac.compare_digest(
                hmac.new(token.encode(), str(url).encode(), hashlib.sha256).hexdigest(), str(sig)):
            verdict = "ok"
        else:
            verdict = "bad"
        adopt = (verdict == "ok" or (verdict == "unsigned"
                                     and not self.knobs.get("beacon_require_sig")))
        if not (isinstance(url, str) and url.startswith(("http://", "https://"))
                and isinstance(ota, str) and ota.startswith(("http://", "https://"))):
            adopt = False
        changed = adopt and (url, ota) != self.beacon_applied
        if changed:
            ward_root.uci_set(self.root, {"nerin_web.main.url": url,
                                          "nerin_web.main.server": ota})
            self.beacon_applied = (url, ota)
            self.load_memory("beacon")
        self.journal("beacon", "beacon", peer=peer[0], beacon=doc, verdict=verdict,
                     adopted=changed)

    def send_query(self, to=None):
        target = (to or self.broadcast, self.discover_port)
        self._udp.sendto(b"neringw?", target)
        self.journal("beacon", "query", to=target[0])

    # ---- syslog (/dev/log in the root) ----

    def _syslog_loop(self, sock):
        while not self.stopping.is_set():
            try:
                data = sock.recv(8192)
            except socket.timeout:
                continue
            except OSError:
                return
            self.journal("syslog", "log", line=data.decode("utf-8", "replace").rstrip("\n\0"))

    # ---- watching the box tools ----

    def _watch_loop(self):
        """Reacts to what the box tools recorded: commits, init scripts, reloads."""
        with open(self.journal_path, "rb") as f:
            f.seek(0, os.SEEK_END)
            buf = b""
            while not self.stopping.is_set():
                chunk = f.read()
                if not chunk:
                    time.sleep(0.05)
                    continue
                buf += chunk
                *lines, buf = buf.split(b"\n")
                for line in lines:
                    try:
                        e = json.loads(line, strict=False)
                    except ValueError:
                        continue
                    if e.get("src") == "root":
                        self.on_tool(e.get("kind"), e.get("args") or [])

    def on_tool(self, kind, args):
        if kind == "uci-committed" and self.knobs.get("follow_commit", True):
            self.load_memory("commit")
        elif kind == "reload_config":
            self.load_memory("reload_config")
        elif kind == "init" and len(args) >= 2:
            svc, action = args[0], args[1]
            if svc == "nerin_web":
                if action in ("start", "restart", "reload", "boot"):
                    self.load_memory("nerin_web " + action)
                    self.fake.running = 1
                elif action == "stop":
                    self.fake.running = 0
            elif svc == "nerindiscover" and action in ("start", "restart", "reload"):
                self.reset_beacon_baseline()

    # ---- periodic work ----

    def _every(self, knob, fn):
        last = time.monotonic()
        while not self.stopping.wait(0.1):
            every = float(self.knobs.get(knob) or 0)
            if every > 0 and time.monotonic() - last >= every:
                last = time.monotonic()
                try:
                    fn()
                except Exception as e:  # a fault of one cycle must not end the box
                    self.journal("box", "error", where=knob, error="%s: %s" % (type(e).__name__, e))

    # ---- listeners ----

    def open_faces(self):
        self.close_faces()
        if self.knobs.get("face_refuse"):
            return
        for addr in (self.ip, "127.0.0.1"):
            srv = FaceServer((addr, FACE_PORT), _FaceHandler)
            srv.box = self
            t = threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.1},
                                 daemon=True)
            t.start()
            self._faces.append(srv)

    def close_faces(self):
        for srv in self._faces:
            srv.shutdown()
            srv.server_close()
        self._faces = []

    def _thread(self, target, *args):
        t = threading.Thread(target=target, args=args, daemon=True)
        t.start()
        self._threads.append(t)

    # ---- control ----

    def control(self, req):
        op = req.get("op")
        if op == "ping":
            return {"ok": True}
        if op == "knobs":
            changed = set(req.get("set") or {})
            self.knobs.update(req.get("set") or {})
            if changed & _SSH_KNOBS:
                self.ssh.restart()
            if changed & _FACE_KNOBS:
                self.open_faces()
            return {"ok": True, "knobs": self.knobs}
        if op == "state":
            fake = self.fake
            return {"ok": True, "url": fake.gateway_url, "token": fake.token,
                    "running": fake.running, "version": self.version,
                    "beacon_applied": self.beacon_applied, "knobs": self.knobs}
        if op == "post":
            return {"ok": True, "status": self.post_once(int(req.get("n", 1)))}
        if op == "check":
            return {"ok": True, "answer": self.check_once()}
        if op == "query":
            self.send_query(req.get("to"))
            return {"ok": True}
        if op == "script":
            args = {k: v for k, v in req.items() if k not in ("op", "path", "times")}
            self.fake.script(req["path"], times=req.get("times"), **args)
            return {"ok": True}
        if op == "host_key":
            os.unlink(self.host_key_path)
            os.unlink(self.host_key_path + ".pub")
            import ward_ssh
            ward_ssh.load_or_make_host_key(self.host_key_path, self.cfg.get("host_key_type",
                                                                             "ssh-rsa"))
            self.ssh.restart()
            return {"ok": True, "public": self._public_key()}
        if op == "threads":  # where every thread of the box is, for debugging a stuck box
            import traceback
            return {"ok": True, "threads": {
                str(tid): "".join(traceback.format_stack(frame))
                for tid, frame in sys._current_frames().items()}}
        if op == "stop":
            self.stopping.set()
            return {"ok": True}
        return {"ok": False, "error": "unknown op %r" % op}

    def _public_key(self):
        with open(self.host_key_path + ".pub", encoding="ascii") as f:
            return f.read().strip()

    # ---- start and run ----

    def run(self):
        import ward_ssh
        cfg = self.cfg
        ward_root.build_root(self.root, {"nerin_web": [("main", "nerin_web", {
            "devid": cfg["devid"], "url": cfg.get("url", ""), "server": cfg.get("server", ""),
            "token": cfg.get("token", ""), "mac": _colon_mac(cfg["mac"]),
            "act": cfg.get("act", "1")})]})
        subprocess.run(["mount", "-t", "proc", "proc", os.path.join(self.root, "proc")],
                       check=True, timeout=10)
        # FakeBox wants a loopback address of its own; the ward box is addressed by its
        # ward address instead, and serves the face itself (see _FaceHandler).
        self.fake = FakeBox("127.0.0.2", cfg["devid"], cfg["mac"], cfg.get("token", ""),
                            placement=cfg.get("placement"), gateway_ip=cfg.get("gateway_ip", ""),
                            local_exempt=True, version=self.version)
        self.fake.ip = self.ip
        self.load_memory("boot")
        self.reset_beacon_baseline()

        ward_ssh.load_or_make_host_key(self.host_key_path, cfg.get("host_key_type", "ssh-rsa"))
        self.ssh = ward_ssh.BoxSSH(self)
        self.ssh.start()
        self.open_faces()

        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        udp.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        udp.bind(("0.0.0.0", self.discover_port))
        udp.settimeout(0.5)
        self._udp = udp
        log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        log_path = os.path.join(self.root, "dev/log")
        if os.path.lexists(log_path):
            os.unlink(log_path)
        log.bind(log_path)
        os.chmod(log_path, 0o666)
        log.settimeout(0.5)

        ctl_path = os.path.join(self.boxdir, "ctl.sock")
        if os.path.lexists(ctl_path):
            os.unlink(ctl_path)
        ctl = _Ctl(ctl_path, _CtlHandler)
        ctl.box = self
        self._thread(ctl.serve_forever, 0.1)
        self._thread(self._beacon_loop, udp)
        self._thread(self._syslog_loop, log)
        self._thread(self._watch_loop)
        self._thread(self._every, "post_every", self.post_once)
        self._thread(self._every, "agent_every", self.check_once)
        self._thread(self._every, "query_every", self.send_query)
        if self.knobs.get("query_at_start"):
            self.send_query()

        self.journal("box", "ready", ip=self.ip, pid=os.getpid())
        ready = {"ip": self.ip, "public_key": self._public_key(), "ctl": ctl_path}
        tmp = os.path.join(self.boxdir, "ready.json.tmp")
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(ready, f)
        os.replace(tmp, os.path.join(self.boxdir, "ready.json"))

        deadline = time.monotonic() + float(cfg.get("max_seconds", 3600))
        while not self.stopping.wait(0.2):
            if time.monotonic() > deadline:
                self.journal("box", "max-seconds")
                break
        self.journal("box", "stop")
        ctl.shutdown()
        self.close_faces()
        self.ssh.stop()
        udp.close()
        log.close()


def _signal_thread(box):
    """SIGTERM from outside the box (the ward's teardown) stops it; the same signal from a box
    process is busybox `reboot` asking init, and SIGUSR1/SIGUSR2 are `halt`/`poweroff`: those
    are recorded and pretended."""
    sigs = {signal.SIGTERM, signal.SIGINT, signal.SIGUSR1, signal.SIGUSR2, signal.SIGHUP}
    while not box.stopping.is_set():
        info = signal.sigtimedwait(sigs, 0.5)
        if info is None:
            continue
        if info.si_pid == 0 or info.si_signo == signal.SIGINT:
            box.stopping.set()
            return
        name = {signal.SIGTERM: "reboot", signal.SIGUSR1: "halt",
                signal.SIGUSR2: "poweroff"}.get(info.si_signo, "hup")
        box.journal("box", name, from_pid=info.si_pid)


def box_main(argv=None):
    p = argparse.ArgumentParser(description="the fake ward box (run by WardBox)")
    p.add_argument("--config", required=True)
    a = p.parse_args(argv)
    with open(a.config, encoding="utf-8") as f:
        cfg = json.load(f)
    if os.getpid() != 1:
        sys.exit("ward_box: run me as init of a PID namespace of my own (unshare --pid --fork "
                 "--mount-proc): box tools like reboot and killall must not reach the host")
    # Signals are taken by one thread with sigtimedwait, which tells who sent them.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT, signal.SIGUSR1,
                                              signal.SIGUSR2, signal.SIGHUP})
    box = BoxProcess(cfg)
    threading.Thread(target=_signal_thread, args=(box,), daemon=True).start()
    box.run()


# =====================================================================================
# The test side
# =====================================================================================

class WardBoxError(RuntimeError):
    pass


class WardBox:
    """Starts and drives one ward box in `node` of `ward` (tests/net/ward.py)."""

    def __init__(self, ward, node, devid, token, mac=None, url="", server="", password="box-pass",
                 user="root", version="0.2.42", knobs=None, placement=None, act="1",
                 host_key_type="ssh-rsa", gateway_ip="", max_seconds=1800):
        self.ward = ward
        self.node = node
        self.boxdir = os.path.join(ward.tmp, node.name)
        self.root = os.path.join(self.boxdir, "root")
        octets = node.ip.split(".")
        self.mac = mac or "02:77:00:00:%02x:%02x" % (int(octets[2]), int(octets[3]))
        self.user = user
        self.password = password
        self.cfg = {"boxdir": self.boxdir, "ip": node.ip, "broadcast": ward.broadcast,
                    "devid": devid, "token": token, "mac": self.mac, "url": url, "server": server,
                    "user": user, "password": password, "version": version,
                    "knobs": knobs or {}, "placement": placement or {}, "act": act,
                    "host_key_type": host_key_type, "gateway_ip": gateway_ip,
                    "max_seconds": max_seconds}
        self.proc = None
        self.public_key = None

    @property
    def ip(self):
        return self.node.ip

    @property
    def face_url(self):
        return "http://%s:%d" % (self.node.ip, FACE_PORT)

    @property
    def journal_path(self):
        return os.path.join(self.root, ward_root.JOURNAL.lstrip("/"))

    def start(self, timeout=20):
        os.makedirs(self.boxdir, exist_ok=True)
        cfg_path = os.path.join(self.boxdir, "box.json")
        with open(cfg_path, "w", encoding="utf-8") as f:
            json.dump(self.cfg, f)
        self._log = open(os.path.join(self.boxdir, "box.log"), "ab")
        self.proc = self.ward.popen(self.node, [
            "unshare", "--pid", "--fork", "--mount-proc", "--kill-child",
            sys.executable, "-W", "ignore", os.path.abspath(__file__), "--config", cfg_path],
            stdin=subprocess.DEVNULL, stdout=self._log, stderr=self._log)
        ready = os.path.join(self.boxdir, "ready.json")
        deadline = time.monotonic() + timeout
        while not os.path.exists(ready):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise WardBoxError("ward box %s did not start: %s" % (self.node.name, self.log()))
            time.sleep(0.05)
        with open(ready, encoding="utf-8") as f:
            self.public_key = json.load(f)["public_key"]
        return self

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def stop(self, timeout=10):
        if self.proc is None or self.proc.poll() is not None:
            return
        try:
            self.ctl("stop")
            self.proc.wait(timeout)
        except (WardBoxError, OSError, subprocess.TimeoutExpired):
            self.ward.stop(self.proc)

    def log(self):
        try:
            with open(os.path.join(self.boxdir, "box.log"), encoding="utf-8",
                      errors="replace") as f:
                return f.read()[-3000:]
        except OSError:
            return ""

    def ctl(self, op, timeout=30, **args):
        """One control request: ping, state, knobs(set={...}), post(n=1), check, query(to=None),
        script(path=..., times=, status=, body=, json=, delay=, reset=), host_key, stop."""
        req = dict(args, op=op)
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            try:
                s.connect(os.path.join(self.boxdir, "ctl.sock"))
                s.sendall((json.dumps(req) + "\n").encode("utf-8"))
                data = b""
                while not data.endswith(b"\n"):
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
            except OSError as e:
                raise WardBoxError("ward box %s control: %s" % (self.node.name, e))
        reply = json.loads(data or b"{}")
        if not reply.get("ok"):
            raise WardBoxError("ward box %s %s: %s" % (self.node.name, op, reply.get("error")))
        if op == "host_key":
            self.public_key = reply["public"]
        return reply

    def knobs(self, **knobs):
        return self.ctl("knobs", set=knobs)["knobs"]

    def journal(self, src=None, kind=None):
        """The journal so far, optionally only entries of one src and/or kind."""
        out = []
        try:
            with open(self.journal_path, "rb") as f:
                for line in f:
                    try:
                        e = json.loads(line, strict=False)
                    except ValueError:
                        continue
                    if (src is None or e.get("src") == src) and \
                            (kind is None or e.get("kind") == kind):
                        out.append(e)
        except FileNotFoundError:
            pass
        return out

    def wait_journal(self, pred=None, src=None, kind=None, timeout=10.0, after=0):
        """The first entry (from index `after` of the filtered journal) matching pred; raises
        WardBoxError after timeout."""
        deadline = time.monotonic() + timeout
        while True:
            for e in self.journal(src, kind)[after:]:
                if pred is None or pred(e):
                    return e
            if time.monotonic() > deadline:
                raise WardBoxError("ward box %s: no journal entry src=%s kind=%s within %.0fs"
                                   % (self.node.name, src, kind, timeout))
            time.sleep(0.05)

    def uci_get(self, key):
        """The committed configuration value (e.g. "nerin_web.main.url"), or None."""
        return ward_root.uci_get(self.root, key)

    def known_hosts_line(self, host=None):
        key = " ".join(self.public_key.split()[:2])
        return "%s %s" % (host or self.node.ip, key)


if __name__ == "__main__":
    box_main()
