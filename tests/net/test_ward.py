"""Self-tests of the fake ward: the namespaces come and go cleanly, and the fake box answers real
clients (curl, OpenSSH's ssh, UDP datagrams, HTTP servers) as a box would, so that suites
built on it test the gateway against a correct peer."""

import base64
import hashlib
import hmac
import io
import json
import os
import signal
import subprocess
import sys
import tarfile
import textwrap
import time

import pytest

from ward import Ward, list_namespaces, remove_leftovers
from ward_box import WardBox
from ward_gateway import start_gateway
from ward_peer import WardPeer

TOKEN = "ward-token-1"
PASSWORD = "box pass 'quoted'"
LEGACY_OPTS = ["-o", "KexAlgorithms=+diffie-hellman-group1-sha1",
               "-o", "HostKeyAlgorithms=+ssh-rsa", "-o", "Ciphers=+aes128-cbc"]


def _host_links():
    r = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True, timeout=10)
    return sorted(line.split(":")[1].strip() for line in r.stdout.splitlines())


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie still answers kill(0); it is gone for our purposes.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def _wait_dead(pids, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and any(_alive(p) for p in pids):
        time.sleep(0.05)
    return [p for p in pids if _alive(p)]


def _eventually(fn, timeout=5.0):
    """fn() once it is true (the box reacts to its tools' journal lines within 0.1 s)."""
    deadline = time.monotonic() + timeout
    while not fn() and time.monotonic() < deadline:
        time.sleep(0.05)
    return fn()


def _box(ward, name="box1", **kw):
    kw.setdefault("knobs", {})
    kw["knobs"].setdefault("post_every", 0)
    kw["knobs"].setdefault("agent_every", 0)
    return WardBox(ward, ward.add(name), devid=kw.pop("devid", "BOX-1"), token=TOKEN,
                   password=PASSWORD, **kw).start()


def _curl(ward, node, url, method="GET"):
    r = ward.run(node, ["curl", "-s", "-m", "5", "-X", method, "-o", "/dev/null", "-w",
                        "%{http_code}", url], timeout=15)
    return r.returncode, r.stdout


class _SSH:
    """OpenSSH's client run in a ward namespace: password through SSH_ASKPASS, host keys
    checked against a known_hosts file of the test."""

    def __init__(self, ward, node, tmp, password=PASSWORD):
        self.ward, self.node, self.tmp = ward, node, tmp
        self.askpass = os.path.join(tmp, "askpass.sh")
        self.pwfile = os.path.join(tmp, "password")
        self.known_hosts = os.path.join(tmp, "known_hosts")
        with open(self.pwfile, "w") as f:
            f.write(password)
        with open(self.askpass, "w") as f:
            f.write("#!/bin/sh\ncat '%s'\n" % self.pwfile)
        os.chmod(self.askpass, 0o755)
        open(self.known_hosts, "w").close()

    def trust(self, box):
        with open(self.known_hosts, "w") as f:
            f.write(box.known_hosts_line() + "\n")

    def run(self, box, command, opts=(), timeout=30):
        argv = ["ssh", "-F", "/dev/null", "-o", "UserKnownHostsFile=" + self.known_hosts,
                "-o", "GlobalKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=yes",
                "-o", "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1",
                "-o", "PreferredAuthentications=password,keyboard-interactive",
                "-o", "ConnectTimeout=5"] + list(opts) + ["%s@%s" % (box.user, box.ip), command]
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.tmp,
               "SSH_ASKPASS": self.askpass, "SSH_ASKPASS_REQUIRE": "force", "DISPLAY": ":0"}
        return self.ward.run(self.node, argv, env=env, timeout=timeout,
                             stdin=subprocess.DEVNULL)


# ---- the ward itself ----

def test_teardown_leaves_nothing_even_when_the_test_raises(netns):
    links_before = _host_links()
    pids = []
    with pytest.raises(RuntimeError, match="test failed"):
        with Ward() as w:
            prefix, tmp = w.prefix, w.tmp
            box = _box(w)
            other = w.add("gw")
            sleeper = w.popen(other, ["sleep", "300"])
            pids = [sleeper.pid, box.proc.pid] + [
                int(p) for p in subprocess.run(["ip", "netns", "pids", box.node.ns],
                                               capture_output=True, text=True).stdout.split()]
            assert len(pids) >= 3  # the box's own processes are inside its namespace
            assert {box.node.ns, other.ns, w.hub} <= set(list_namespaces())
            raise RuntimeError("test failed")
    assert not [ns for ns in list_namespaces() if ns.startswith(prefix)]
    assert _wait_dead(pids) == []
    assert _host_links() == links_before
    assert not os.path.exists(tmp)


def test_sigterm_tears_the_ward_down(netns, tmp_path):
    script = textwrap.dedent("""
        import sys, time
        sys.path[:0] = %r
        from ward import Ward
        with Ward() as w:
            n = w.add("gw")
            p = w.popen(n, ["sleep", "300"])
            print(w.prefix, p.pid, flush=True)
            time.sleep(60)
    """ % [os.path.dirname(os.path.abspath(__file__))])
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
    try:
        prefix, pid = proc.stdout.readline().split()
        assert any(ns.startswith(prefix) for ns in list_namespaces())
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(30) == 128 + signal.SIGTERM
    finally:
        if proc.poll() is None:
            proc.kill()
    assert not [ns for ns in list_namespaces() if ns.startswith(prefix)]
    assert _wait_dead([int(pid)]) == []


def test_leftovers_of_a_killed_run_are_removed_and_live_runs_kept(ward):
    dead = subprocess.Popen(["true"])
    dead.wait()
    stale = "nward-%d-abcdef-box1" % dead.pid
    live = "nward-%d-fedcba-box1" % os.getpid()
    subprocess.run(["ip", "netns", "add", stale], check=True)
    subprocess.run(["ip", "netns", "add", live], check=True)
    try:
        assert stale in remove_leftovers()
        names = list_namespaces()
        assert stale not in names and live in names
    finally:
        subprocess.run(["ip", "netns", "del", stale], capture_output=True)
        subprocess.run(["ip", "netns", "del", live], capture_output=True)


# ---- the box's HTTP face ----

def test_face_token_rule_from_the_lan_and_from_the_box_itself(ward):
    box = _box(ward)
    tester = ward.add("tester")
    cases = [
        # (where from, url, method, expected status)
        (tester, box.face_url + "/probe", "GET", "200"),
        (tester, box.face_url + "/stop", "POST", "403"),
        (tester, box.face_url + "/stop?token=wrong", "POST", "403"),
        (tester, box.face_url + "/stop?token=" + TOKEN, "POST", "200"),
        (tester, box.face_url + "/start?url=http://x/ingest", "GET", "403"),
        (box.node, "http://127.0.0.1:8088/start", "POST", "200"),
        # The box's own ward address is not "local": only 127.0.0.1 is.
        (box.node, box.face_url + "/stop", "POST", "403"),
    ]
    got = [_curl(ward, where, url, method)[1] for where, url, method, _ in cases]
    assert got == [c[3] for c in cases]
    peers = [(e["path"], e["peer"], e["token_ok"]) for e in box.journal("face", "request")]
    assert ("/start", "127.0.0.1", True) in peers
    assert ("/stop", box.ip, False) in peers

    box.knobs(face_refuse=True)
    assert _curl(ward, tester, box.face_url + "/probe")[0] == 7  # connection refused
    box.knobs(face_refuse=False)
    assert _curl(ward, tester, box.face_url + "/probe")[1] == "200"


# ---- SSH ----

def test_ssh_password_login_runs_commands_in_the_box_root(ward, tmp_path):
    box = _box(ward, url="http://10.0.0.9:9090/ingest")
    tester = ward.add("tester")
    ssh = _SSH(ward, tester, str(tmp_path))
    ssh.trust(box)

    r = ssh.run(box, "uci get nerin_web.main.url; ls /etc/init.d")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.split("\n")
    assert lines[0] == "http://10.0.0.9:9090/ingest"
    assert {"nerin_web", "nerindiscover", "nerincert"} <= set(lines[1:4])
    exit_entry = box.wait_journal(src="ssh", kind="exit")
    assert exit_entry["rc"] == 0 and exit_entry["output"].startswith("http://10.0.0.9")

    r = ssh.run(box, "stty size; exit 3", opts=["-tt"])
    assert r.returncode == 3 and "24 80" in r.stdout  # a real pty of the default size

    os.makedirs(tmp_path / "wrong")
    wrong = _SSH(ward, tester, str(tmp_path / "wrong"), password="nope")
    wrong.trust(box)
    r = wrong.run(box, "true")
    assert r.returncode == 255 and "Permission denied" in r.stderr
    assert [e["ok"] for e in box.journal("ssh", "login")][-1] is False

    # A new host key: OpenSSH refuses the box until the test trusts the new key.
    box.ctl("host_key")
    r = ssh.run(box, "true")
    assert r.returncode == 255 and "REMOTE HOST IDENTIFICATION HAS CHANGED" in r.stderr
    ssh.trust(box)
    assert ssh.run(box, "true").returncode == 0


def test_legacy_knob_needs_legacy_algorithms(ward, tmp_path):
    box = _box(ward, knobs={"ssh_legacy": True})
    tester = ward.add("tester")
    ssh = _SSH(ward, tester, str(tmp_path))
    ssh.trust(box)
    r = ssh.run(box, "uci get nerin_web.main.devid")
    assert r.returncode == 255 and "no matching" in r.stderr
    r = ssh.run(box, "uci get nerin_web.main.devid", opts=LEGACY_OPTS)
    assert r.returncode == 0 and r.stdout == "BOX-1\n", r.stderr
    r = ssh.run(box, "true", opts=["-o", "Ciphers=aes128-ctr"] + LEGACY_OPTS)
    assert r.returncode == 255 and "no matching cipher" in r.stderr  # only aes128-cbc

    box.knobs(ssh_refuse=True)
    r = ssh.run(box, "true", opts=LEGACY_OPTS)
    assert r.returncode == 255 and "Connection refused" in r.stderr
    box.knobs(ssh_refuse=False)
    assert ssh.run(box, "true", opts=LEGACY_OPTS).returncode == 0


# ---- configuration, poster and repair ----

def test_repair_script_over_ssh_moves_the_next_reading(ward, tmp_path):
    tester = ward.add("tester")
    peer = WardPeer(ward, tester, ports=[8001, 8002]).start()
    box = _box(ward, url=peer.url("/ingest", 8001))
    ssh = _SSH(ward, tester, str(tmp_path))
    ssh.trust(box)

    assert box.ctl("post")["status"] == 200
    first = peer.wait("/ingest", 8001)[0]
    assert first["headers"]["X-Device-Id"] == "BOX-1" and first["headers"]["X-Token"] == TOKEN
    assert json.loads(first["body"])["dev"] == "BOX-1"

    new = peer.url("/ingest", 8002)
    r = ssh.run(box, "uci set nerin_web.main.url='%s' && uci commit nerin_web" % new)
    assert r.returncode == 0, r.stderr
    box.wait_journal(lambda e: e["url"] == new, src="box", kind="url")
    assert box.uci_get("nerin_web.main.url") == new
    assert box.ctl("post")["status"] == 200
    assert len(peer.wait("/ingest", 8002)) == 1
    assert _curl(ward, tester, box.face_url + "/config")[1] == "200"

    # With follow_commit off the collector keeps its address until nerin_web restarts.
    box.knobs(follow_commit=False)
    old = peer.url("/ingest", 8001)
    commits = len(box.journal("root", "uci-committed"))
    assert ssh.run(box, "uci set nerin_web.main.url='%s'; uci commit" % old).returncode == 0
    box.wait_journal(src="root", kind="uci-committed", after=commits)
    time.sleep(0.3)  # what the box would do about it, it does within 0.1 s
    box.ctl("post")
    assert len(peer.wait("/ingest", 8002, count=2)) == 2
    moves = len(box.journal("box", "url"))
    assert ssh.run(box, "/etc/init.d/nerin_web restart").returncode == 0
    box.wait_journal(lambda e: e["url"] == old, src="box", kind="url", after=moves)
    box.ctl("post")
    assert len(peer.wait("/ingest", 8001, count=2)) == 2

    # What repair scripts prefer: one local GET of the face's /start, no token.
    r = ssh.run(box, "wget -q -O - 'http://127.0.0.1:8088/start?url=%s'" % new)
    assert '"ok":1' in r.stdout, r.stdout + r.stderr
    assert box.uci_get("nerin_web.main.url") == new
    box.ctl("post")
    assert len(peer.wait("/ingest", 8002, count=3)) == 3


# ---- beacons ----

_SEND = ("import socket,sys; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); "
         "s.setsockopt(socket.SOL_SOCKET,socket.SO_BROADCAST,1); "
         "s.sendto(sys.argv[1].encode(),(sys.argv[2],int(sys.argv[3])))")


def _beacon(base, sig="good", token=TOKEN):
    url = base + "/ingest"
    doc = {"svc": "neringw", "url": url, "ota": base, "ver": "v0.4.145"}
    if sig == "good":
        doc["sig"] = hmac.new(token.encode(), url.encode(), hashlib.sha256).hexdigest()
    elif sig == "bad":
        doc["sig"] = "0" * 64
    return json.dumps(doc, separators=(",", ":"))


def test_beacons_are_adopted_by_signature_rule(ward):
    box = _box(ward)
    tester = ward.add("tester")
    cases = [
        # (signature, require_sig knob, adopted)
        ("good", False, True),
        ("bad", False, False),
        ("none", False, True),
        ("none", True, False),
        ("good", True, True),
    ]
    for i, (sig, require, adopted) in enumerate(cases):
        box.knobs(beacon_require_sig=require)
        base = "http://10.1.2.%d:9090" % (i + 1)
        seen = len(box.journal("beacon", "beacon"))
        r = ward.run(tester, [sys.executable, "-c", _SEND, _beacon(base, sig), ward.broadcast,
                              "9099"])
        assert r.returncode == 0, r.stderr
        e = box.wait_journal(src="beacon", kind="beacon", after=seen)
        assert e["adopted"] is adopted, (sig, require, e)
        if adopted:
            assert box.uci_get("nerin_web.main.url") == base + "/ingest"
            assert box.uci_get("nerin_web.main.server") == base
            assert box.ctl("state")["url"] == base + "/ingest"
        else:
            assert box.uci_get("nerin_web.main.server") != base
    # The same beacon again changes nothing: the listener keeps what it last applied.
    seen = len(box.journal("beacon", "beacon"))
    ward.run(tester, [sys.executable, "-c", _SEND, _beacon("http://10.1.2.5:9090"),
                      ward.broadcast, "9099"])
    assert box.wait_journal(src="beacon", kind="beacon", after=seen)["adopted"] is False


def test_query_datagram_gets_a_beacon_back(ward):
    box = _box(ward, knobs={"query_at_start": False})
    gw = ward.add("gw")
    answer = _beacon("http://%s:9090" % gw.ip)
    responder = ward.popen(gw, [sys.executable, "-c", textwrap.dedent("""
        import socket, sys
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("0.0.0.0", 9099)); s.settimeout(15)
        print("bound", flush=True)
        data, peer = s.recvfrom(512)
        s.sendto(sys.argv[1].encode(), peer)
        print(data.decode(), peer[0], peer[1])
    """), answer], stdout=subprocess.PIPE, text=True)
    assert responder.stdout.readline() == "bound\n"
    box.ctl("query")
    out, _ = responder.communicate(timeout=20)
    assert out.split() == ["neringw?", box.ip, "9099"]
    e = box.wait_journal(src="beacon", kind="beacon")
    assert e["adopted"] is True and e["verdict"] == "ok"
    assert box.uci_get("nerin_web.main.url") == "http://%s:9090/ingest" % gw.ip


# ---- the agent and packages ----

def _package(script, version):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tf:
        for name, text, mode in (("vorkel/install.sh", script, 0o755),
                                 ("vorkel/VERSION", version, 0o644)):
            data = text.encode()
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(data), mode
            tf.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def test_agent_checks_and_installs_an_offer_only_with_the_right_digest(ward):
    tester = ward.add("tester")
    script = textwrap.dedent("""\
        #!/bin/sh
        touch /tmp/package-ran
        uci set nerin_web.main.server='http://10.9.9.9:9090'
        uci commit nerin_web
        logger -t nerin_web_urlfix "server fixed"
        echo "installed in $(pwd)"
    """)
    pkg = _package(script, "0.2.43\n")
    digest = hashlib.sha256(pkg).hexdigest()
    pkg_route = {"body_b64": base64.b64encode(pkg).decode(), "content_type": "application/gzip"}
    offer = {"latest": "0.2.43", "can_upgrade": 1, "url": "http://%s:8003/pkg.tgz" % tester.ip,
             "now": 1}
    good = WardPeer(ward, tester, [8003], {"/ota/check": {"json": dict(offer, sha256=digest)},
                                           "/pkg.tgz": pkg_route}).start()
    bad = WardPeer(ward, tester, [8004], {"/ota/check": {"json": dict(offer, sha256="ab" * 32)},
                                          "/pkg.tgz": pkg_route}).start()
    box = _box(ward, server=bad.url())

    box.ctl("check")
    check = bad.wait("/ota/check")[0]
    assert sorted(check["query"]) == sorted(["id", "mac", "act", "devid", "ver", "run", "up",
                                             "src", "hw"])
    assert check["query"]["id"] == "BOX-1" and check["query"]["ver"] == "0.2.42"
    e = box.wait_journal(src="box", kind="install")
    assert e["ok"] is False and "sha256" in e["error"]
    assert not os.path.exists(os.path.join(box.root, "tmp/package-ran"))

    # The agent re-reads its heartbeat base on every cycle.
    from ward_root import uci_set
    uci_set(box.root, {"nerin_web.main.server": good.url()})
    box.ctl("check")
    e = box.wait_journal(lambda e: e["ok"], src="box", kind="install")
    assert e["rc"] == 0 and e["output"] == "installed in /tmp/ota-1/vorkel\n"
    assert os.path.exists(os.path.join(box.root, "tmp/package-ran"))
    assert box.uci_get("nerin_web.main.server") == "http://10.9.9.9:9090"
    box.wait_journal(lambda e: "nerin_web_urlfix" in e["line"], src="syslog")
    assert box.ctl("state")["version"] == "0.2.43"

    # Offered 0.2.43 again at 0.2.43: no second install.
    uci_set(box.root, {"nerin_web.main.server": good.url()})
    box.ctl("check")
    assert good.wait("/ota/check", count=2)[1]["query"]["ver"] == "0.2.43"
    assert len(box.journal("box", "install")) == 2

    # The face's /ota runs a package too and answers with the script's output.
    r = ward.run(tester, ["curl", "-s", "-m", "30", "-X", "POST",
                          box.face_url + "/ota?token=%s&url=%s" % (TOKEN, offer["url"])],
                 timeout=40)
    assert r.stdout == "installed in /tmp/ota-2/vorkel\n"


def test_box_commands_cannot_set_the_host_clock_or_reboot_it(ward, tmp_path):
    box = _box(ward)
    tester = ward.add("tester")
    ssh = _SSH(ward, tester, str(tmp_path))
    ssh.trust(box)
    # Read the bounding set instead of trying `date -s`: were the drop ever lost, the attempt
    # itself would move the host's clock.
    r = ssh.run(box, "grep CapBnd /proc/self/status; reboot; echo reboot=$?")
    assert r.returncode == 0, r.stderr
    bounding = int(r.stdout.split()[1], 16)
    for cap in (25, 22, 16):  # CAP_SYS_TIME, CAP_SYS_BOOT, CAP_SYS_MODULE
        assert not bounding & (1 << cap)
    assert bounding & (1 << 18)  # CAP_SYS_CHROOT stays: it is how commands got here
    box.wait_journal(src="box", kind="reboot")
    assert box.ctl("ping")["ok"]  # the box is still there


# ---- the real gateway in the ward ----

@pytest.mark.skipif(not os.environ.get("NERIN_BIN"), reason="NERIN_BIN is not set")
def test_box_posts_reach_the_real_gateway_in_its_namespace(ward, tmp_path):
    gw, _, base = start_gateway(ward, tmp_path, TOKEN)
    box = _box(ward, url=base + "/ingest")
    assert box.ctl("post", n=2)["status"] == 200
    post = box.journal("poster", "post")[-1]
    assert json.loads(post["answer"]).get("ok") in (True, 1), post


def test_pty_ctrl_c_and_signal_requests_reach_the_command(ward, tmp_path):
    box = _box(ward)
    tester = ward.add("tester")
    ssh = _SSH(ward, tester, str(tmp_path))
    ssh.trust(box)
    # The capture pattern: a trap restarts the collector, Ctrl-C on the pty ends the tap tool.
    script = ("trap '/etc/init.d/nerin_web start' EXIT INT TERM HUP; "
              "/etc/init.d/nerin_web stop; vedure -d /dev/ttyS1 -b 9600 -x")
    argv = ward.argv(tester, ["ssh", "-tt", "-F", "/dev/null",
                              "-o", "UserKnownHostsFile=" + ssh.known_hosts,
                              "-o", "StrictHostKeyChecking=yes",
                              "-o", "PreferredAuthentications=password",
                              "root@" + box.ip, script])
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path),
           "SSH_ASKPASS": ssh.askpass, "SSH_ASKPASS_REQUIRE": "force", "DISPLAY": ":0"}
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)
    try:
        box.wait_journal(src="root", kind="vedure", timeout=15)
        assert _eventually(lambda: box.ctl("state")["running"] == 0)
        time.sleep(0.6)
        proc.stdin.write(b"\x03")
        proc.stdin.flush()
        out, _ = proc.communicate(timeout=15)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert b"RX 1 55 AA" in out and b"vedure: stopped" in out
    box.wait_journal(lambda e: e["args"][:2] == ["nerin_web", "start"], src="root", kind="init")
    assert _eventually(lambda: box.ctl("state")["running"] == 1)

    # A signal request (what a client sends when its command runs out of time) ends the
    # command's whole process group; asyncssh is the client here, OpenSSH cannot send one.
    client = textwrap.dedent("""
        import asyncio, sys, warnings
        warnings.simplefilter("ignore")
        import asyncssh
        async def main():
            async with asyncssh.connect(sys.argv[1], username="root", password=sys.argv[2],
                                        known_hosts=None) as conn:
                p = await conn.create_process("sleep 60 & sleep 61; echo never")
                await asyncio.sleep(1)
                p.send_signal("KILL")
                r = await asyncio.wait_for(p.wait(), 10)
                print(r.exit_signal[0] if r.exit_signal else r.exit_status)
        asyncio.run(main())
    """)
    r = ward.run(tester, [sys.executable, "-c", client, box.ip, PASSWORD], timeout=30)
    assert r.stdout.strip() == "KILL", r.stderr
    assert box.wait_journal(src="ssh", kind="signal")["signal"] == "KILL"
    left = ssh.run(box, "ps | grep -c '[s]leep 6[01]'")  # the box's own processes
    assert left.stdout.strip() == "0"
