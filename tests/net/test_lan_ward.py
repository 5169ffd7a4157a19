"""The gateway's LAN side against fake boxes in the fake ward, the real binary in a namespace of
its own: a new box learns where to report from a beacon (the answer to its query, or the
periodic broadcast) and its readings arrive; a query flood from one sender is answered at the
limited rate, per sender; a box whose heartbeat address has the wrong port is found by the URL
fixer's scan, pushed the patch package through its face's /ota, runs it in its busybox root and
reports back, and its agent then asks this gateway.

The SSH client's host-key pin and legacy algorithms are tested against an SSH server in
tests/unit/box/ssh_client_test.cpp: no route of the binary runs a command on a box yet."""

import hashlib
import hmac
import json
import os
import sys

import pytest

from ward_box import WardBox
from ward_gateway import PORT, start_gateway, wait_log

TOKEN = "ward-lan-token"
# The URL fixer's waits are divided by this (scan every second, and the grace before a box
# that never heartbeats here is accused: 10 s instead of 10 minutes).
WAIT_DIVISOR = 60

pytestmark = pytest.mark.skipif(not os.environ.get("NERIN_BIN"), reason="NERIN_BIN is not set")


def _gateway(ward, tmp_path, **cfg):
    return start_gateway(ward, tmp_path, TOKEN, env={"NERIN_URLFIX_WAIT_DIVISOR": str(WAIT_DIVISOR)}, **cfg)


def _box(ward, name, devid, url="", server="", **knobs):
    k = {"post_every": 0, "agent_every": 0, "query_at_start": False}
    k.update(knobs)
    return WardBox(ward, ward.add(name), devid=devid, token=TOKEN, url=url, server=server,
                   knobs=k).start()


def _signed(url):
    return hmac.new(TOKEN.encode(), url.encode(), hashlib.sha256).hexdigest()


def _status(ward, node, base):
    r = ward.run(node, ["curl", "-s", "-m", "10", base + "/status"], timeout=15)
    return json.loads(r.stdout)


# ---- beacons ----

def test_new_boxes_hear_a_beacon_and_start_reporting(ward, tmp_path):
    gw, log, base = _gateway(ward, tmp_path, discover_port=0)
    # One box asks (its query at start, again every 3 s until answered); the other only
    # listens, so it learns from the broadcast that comes every 10 s.
    asking = _box(ward, "box1", "BOX-ASK", query_at_start=True, query_every=3, post_every=1)
    listening = _box(ward, "box2", "BOX-LISTEN", post_every=1)

    heard_at = {}
    for box in (asking, listening):
        heard = box.wait_journal(lambda e: e["adopted"], src="beacon", kind="beacon", timeout=25)
        heard_at[box] = heard["t"]
        doc = heard["beacon"]
        assert heard["peer"] == gw.ip and heard["verdict"] == "ok", heard
        assert doc["url"] == base + "/ingest" and doc["ota"] == base, doc
        assert doc["sig"] == _signed(base + "/ingest") and doc["svc"] == "neringw", doc
        assert box.uci_get("nerin_web.main.url") == base + "/ingest"
        assert box.uci_get("nerin_web.main.server") == base
        # Its poster now delivers to this gateway, which queues the readings.
        post = box.wait_journal(lambda e: e.get("status") == 200, src="poster", kind="post",
                                timeout=15)
        assert post["url"] == base + "/ingest", post
        assert json.loads(post["answer"]).get("ok") in (True, 1), post
    # The asking box was answered straight back, well before the next broadcast reached the
    # other one.
    assert heard_at[asking] < heard_at[listening] - 2, heard_at


_FLOOD = r"""
import json, socket, sys, time
gw, port, first, later = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 0))
def burst(n, listen):
    for _ in range(n):
        s.sendto(b"neringw?", (gw, port))
    got, end = [], time.monotonic() + listen
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return got
        s.settimeout(left)
        try:
            data, peer = s.recvfrom(2048)
        except socket.timeout:
            return got
        got.append([peer[0], data.decode("utf-8", "replace")])
t0 = time.monotonic()
out = {"flood": burst(first, 1.0)}
time.sleep(max(0.0, 2.6 - (time.monotonic() - t0)))
out["later"] = burst(later, 1.0)
print(json.dumps(out))
"""


def test_a_query_flood_from_one_sender_is_answered_at_the_limited_rate(ward, tmp_path):
    gw, log, base = _gateway(ward, tmp_path, discover_port=0)
    senders = [ward.add("tester1"), ward.add("tester2")]
    for node in senders:
        # 20 queries at once, then 3 more about 2.6 s later: a burst of 5 answers, then one
        # answer per 2 s. The second sender has a bucket of its own.
        r = ward.run(node, [sys.executable, "-c", _FLOOD, gw.ip, "9099", "20", "3"], timeout=20)
        assert r.returncode == 0, r.stderr
        got = json.loads(r.stdout)
        assert (len(got["flood"]), len(got["later"])) == (5, 1), (node.name, got)
        for peer, text in got["flood"] + got["later"]:
            doc = json.loads(text)
            assert peer == gw.ip and doc["url"] == base + "/ingest", doc
            assert doc["sig"] == _signed(doc["url"]), doc


# ---- the URL fixer's direct push ----

def test_box_with_the_wrong_heartbeat_port_is_repaired_by_a_push(ward, tmp_path):
    gw, log, base = _gateway(ward, tmp_path, box_url_fix_off=False)
    wrong = "http://%s:%d" % (gw.ip, PORT + 1)
    # The box reports here but its agent asks a port where nobody listens. Its face takes the
    # gateway's tokenless push (the gateway is the address it trusts for writing).
    box = _box(ward, "box1", "BOX-HB", url=base + "/ingest", server=wrong,
               write_trusted=[gw.ip])
    first = box.ctl("check")["answer"]
    assert first is None and "error" in box.journal("agent", "check")[-1]
    assert box.ctl("post", n=1)["status"] == 200  # now the gateway knows the box

    wait_log(log, "盒子心跳自愈:BOX-HB 上报地址正常(%s/ingest)却从未心跳到本前置机,多半是心跳地址"
              "端口填错,准备主动推配置补丁" % base, timeout=60)
    done = box.wait_journal(src="box", kind="install", timeout=60)
    assert done["ok"] is True and done["via"] == "face" and done["rc"] == 0, done
    assert done["url"] == base + "/fixpkg" and done["version"] == "urlfix", done
    wait_log(log, "盒子心跳自愈:BOX-HB 已主动推配置补丁(%s),盒子回执 200:" % base)

    # The script moved the heartbeat address to this gateway's port, left the report address
    # alone, and said so through /fixreport.
    assert box.uci_get("nerin_web.main.server") == base
    assert box.uci_get("nerin_web.main.url") == base + "/ingest"
    reports = _status(ward, gw, base)["box_url_fix"]["reports"]
    got = [(r["ip"], r.get("id"), r["rc"], r.get("msg")) for r in reports]
    hp = "%s:%d" % (gw.ip, PORT)
    assert got == [(box.ip, "BOX-HB", "srv", "%s:%d-to-%s" % (gw.ip, PORT + 1, hp)),
                       (box.ip, "BOX-HB", "skip", "already-http")], got

    # The agent's next request goes to this gateway (which has no update check to answer it
    # with yet: any HTTP status proves where it went), and the readings still arrive.
    box.ctl("check")
    asked = box.journal("agent", "check")[-1]
    assert asked["url"].startswith(base + "/ota/check?") and "status" in asked, asked
    assert box.ctl("post", n=1)["status"] == 200
