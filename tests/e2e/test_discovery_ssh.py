"""Discovery beacons and the box SSH host-key pins, through the real binary.

The beacon tests run the gateway in a network namespace of their own, joined by a veth pair to
a second namespace where a listener plays the box: beacons and queries never leave the two
namespaces, which are removed at the end even when a test fails. They need root and `ip`.
"""

import hashlib
import hmac
import json
import os
import shutil
import subprocess
import textwrap

import pytest

from conftest import GatewayProcess, api, api_login, free_port

TOKEN = "disc-token-1"
PASS = "adm-pass-1"


def sh(*args, check=True):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=30, check=check)


@pytest.fixture
def two_namespaces():
    """(gateway namespace, box namespace, subnet prefix) joined by a veth pair."""
    if os.geteuid() != 0 or not shutil.which("ip"):
        pytest.skip("needs root and ip(8) for network namespaces")
    tag = "%d" % (os.getpid() % 100000)
    gw, bx = "nerin-dgw-" + tag, "nerin-dbx-" + tag
    prefix = "10.213.%d" % (os.getpid() % 250)
    try:
        sh("ip", "netns", "add", gw)
        sh("ip", "netns", "add", bx)
        sh("ip", "link", "add", "vg" + tag, "netns", gw, "type", "veth", "peer", "name", "vb" + tag,
           "netns", bx)
        for ns, dev, addr in ((gw, "vg" + tag, prefix + ".1/24"), (bx, "vb" + tag, prefix + ".2/24")):
            sh("ip", "-n", ns, "addr", "add", addr, "dev", dev)
            sh("ip", "-n", ns, "link", "set", dev, "up")
            sh("ip", "-n", ns, "link", "set", "lo", "up")
        yield gw, bx, prefix
    finally:
        sh("ip", "netns", "del", gw, check=False)
        sh("ip", "netns", "del", bx, check=False)


# Runs in the box namespace: waits for one broadcast beacon, then asks `queries` times and
# prints what it got as JSON.
BOX_SCRIPT = textwrap.dedent("""
    import json, socket, sys, time
    port, gw_ip, queries = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    out = {"beacon": None, "beacon_from": None, "answers": []}
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", port))
    s.settimeout(15)
    data, frm = s.recvfrom(2048)
    out["beacon"], out["beacon_from"] = data.decode(), frm[0]
    q = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    q.settimeout(0.5)
    for text in [b"neringw", b"NERINGW?"] + [b"  neringw?\\n"] * queries:
        q.sendto(text, (gw_ip, port))
        try:
            data, frm = q.recvfrom(2048)
            out["answers"].append([text.decode(), data.decode(), frm[1]])
        except socket.timeout:
            out["answers"].append([text.decode(), None, None])
    print(json.dumps(out))
""")


def start_in(ns, nerin_bin, workdir, cfg):
    path = workdir / "gateway.json"
    path.write_text(json.dumps(cfg), encoding="utf-8")
    return GatewayProcess("ip", ["netns", "exec", ns, nerin_bin, "-c", str(path)], cwd=str(workdir))


def test_beacons_and_query_answers_between_namespaces(two_namespaces, nerin_bin, workdir):
    gw_ns, box_ns, prefix = two_namespaces
    port = 5000 + os.getpid() % 1000
    cfg = {"listen": "127.0.0.1:18081", "queue_dir": str(workdir / "queue"), "token": TOKEN,
           "gateway_id": "gw-disc", "discover_port": port, "box_url_fix_off": True}
    gp = start_in(gw_ns, nerin_bin, workdir, cfg)
    try:
        gp.wait_for_line("启动:监听")
        res = subprocess.run(["ip", "netns", "exec", box_ns, "/usr/bin/python3", "-c", BOX_SCRIPT,
                              str(port), prefix + ".1", "7"],
                             capture_output=True, text=True, timeout=60)
        assert res.returncode == 0, res.stderr
        got = json.loads(res.stdout)
    finally:
        assert gp.stop() == 0

    url = "http://%s.1:18081/ingest" % prefix
    sig = hmac.new(TOKEN.encode(), url.encode(), hashlib.sha256).hexdigest()
    want = ('{"svc":"neringw","url":"%s","ota":"http://%s.1:18081","ver":"%s","gw_id":"gw-disc",'
            '"sig":"%s"}') % (url, prefix, json.loads(got["beacon"])["ver"], sig)
    assert got["beacon"] == want
    assert got["beacon_from"] == prefix + ".1"
    assert json.loads(got["beacon"])["ver"].startswith("v")

    answers = got["answers"]
    assert [a[1] for a in answers[:2]] == [None, None]  # not queries
    replies = [a for a in answers[2:] if a[1] is not None]
    # Answered from the discovery port with the same beacon, five times in a row, then limited.
    assert len(replies) == 5, answers
    assert all(r[1] == want and r[2] == port for r in replies)
    assert answers[-1][1] is None


def test_switch_off_sends_nothing_but_the_listener_binds(two_namespaces, nerin_bin, workdir):
    gw_ns, box_ns, prefix = two_namespaces
    cfg = {"listen": "127.0.0.1:18082", "queue_dir": str(workdir / "queue"), "token": TOKEN,
           "discover_port": -1, "box_url_fix_off": True}
    gp = start_in(gw_ns, nerin_bin, workdir, cfg)
    try:
        gp.wait_for_line("启动:监听")
        # Port 9099 is bound in the gateway's namespace although discovery is off.
        ss = sh("ip", "netns", "exec", gw_ns, "ss", "-Hlun", "sport", "= :9099")
        assert ":9099" in ss.stdout, ss.stdout
        res = subprocess.run(
            ["ip", "netns", "exec", box_ns, "/usr/bin/python3", "-c", textwrap.dedent("""
                import socket, sys
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.bind(("0.0.0.0", 9099))
                s.settimeout(11)
                try:
                    s.recvfrom(2048); print("beacon")
                except socket.timeout:
                    print("none")
                q = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                q.settimeout(1)
                q.sendto(b"neringw?", (sys.argv[1], 9099))
                try:
                    q.recvfrom(2048); print("answer")
                except socket.timeout:
                    print("none")
            """), prefix + ".1"], capture_output=True, text=True, timeout=60)
        assert res.returncode == 0, res.stderr
        assert res.stdout.split() == ["none", "none"]
    finally:
        assert gp.stop() == 0


def test_forget_a_pinned_host_key(nerin_bin, workdir, write_config, start_gateway):
    queue = workdir / "queue"
    queue.mkdir()
    pins = queue / "box_ssh_hostkeys.json"
    pins.write_text(json.dumps({
        "10.0.0.9": {"fp": "SHA256:old", "type": "ssh-rsa", "at": 1},
        "aabbcc001122": {"fp": "SHA256:keep", "type": "ssh-ed25519", "at": 2},
    }), encoding="utf-8")
    port = free_port()
    gp = start_gateway("-c", write_config({"listen": "127.0.0.1:%d" % port, "admin_pass": PASS}))
    gp.wait_for_line("启动:监听")
    path = "/api/box/ssh-hostkey-forget"
    status, _, _ = api(port, "POST", path, {"ip": "10.0.0.9"})
    assert status in (401, 403)
    cookie = api_login(port, PASS)
    status, body, _ = api(port, "POST", path, {"ip": "10.0.0.9"}, cookie=cookie)
    assert (status, body) == (200, {"ok": True, "removed": True, "key": "10.0.0.9"})
    assert json.loads(pins.read_text(encoding="utf-8")) == {
        "aabbcc001122": {"fp": "SHA256:keep", "type": "ssh-ed25519", "at": 2}}
    status, body, _ = api(port, "POST", path, {}, cookie=cookie)
    assert status == 200 and body["ok"] is False
    gp.wait_for_line("盒子SSH: 清除主机密钥记录 10.0.0.9")
    assert gp.stop() == 0
