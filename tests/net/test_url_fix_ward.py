"""The URL fixer against fake boxes in the fake ward: the real gateway in a namespace of its
own, boxes that heartbeat to it through their update agent; a box with an empty report address
and one pointing at another host are found by the scan, offered the patch package in the answer
to their next update check and run it in their busybox root, and the next scan finds them
repaired.

Needs the gateway's /ota/check (the OTA proxy); skipped while the binary has none. The fixer's
direct push cannot stand in for it: it only serves boxes that never check in here (the wrong
heartbeat port, tested in test_lan_ward.py), and an empty or foreign report address names no
base of this gateway to push."""

import json
import os

import pytest

from ward_box import WardBox
from ward_gateway import start_gateway, wait_log

TOKEN = "ward-ingest-token"
PASSWORD = "box-pass"


def _box(ward, name, devid, url, server):
    return WardBox(ward, ward.add(name), devid=devid, token=TOKEN, password=PASSWORD, url=url,
                   server=server, knobs={"post_every": 0, "agent_every": 0,
                                         "query_at_start": False}).start()


@pytest.mark.skipif(not os.environ.get("NERIN_BIN"), reason="NERIN_BIN is not set")
def test_boxes_with_wrong_report_addresses_are_repaired(ward, tmp_path):
    gw, log, _ = start_gateway(ward, tmp_path, TOKEN, env={"NERIN_URLFIX_WAIT_DIVISOR": "60"},
                               box_url_fix_off=False)
    base = "http://%s:9090" % gw.ip
    elsewhere = "http://%s.250:9090/ingest" % gw.ip.rsplit(".", 1)[0]  # nobody there

    empty = _box(ward, "box1", "BOX-1", "", base)
    other = _box(ward, "box2", "BOX-2", elsewhere, base)
    r = ward.run(gw, ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", base + "/ota/check"],
                 timeout=15)
    if r.stdout.strip() == "404":
        pytest.skip("the gateway has no /ota/check yet")

    # First check: the gateway learns how each box reaches it; the scan then judges them.
    for box in (empty, other):
        box.ctl("check")
    wait_log(log, "盒子上报地址自愈:发现 BOX-1 上报地址为空,准备经 OTA 下发配置补丁")
    wait_log(log, "盒子上报地址自愈:发现 BOX-2 上报地址 %s 指向的不是本前置机(盒子连的是 %s:9090)"
              % (elsewhere, gw.ip))

    # Next check: the answer is a patch offer, which the box installs.
    for box in (empty, other):
        box.ctl("check")
        done = box.wait_journal(src="box", kind="install", timeout=60)
        assert done["ok"] is True and done["url"] == base + "/fixpkg", done
        # The box's configuration now names this gateway (through the face's /start or, where
        # that fails, the uci fallback; both paths of the script are also run in
        # tests/e2e/test_url_fix.py).
        assert box.uci_get("nerin_web.main.url") == base + "/ingest"
    # Each script said what it did through /fixreport.
    status = ward.run(gw, ["curl", "-s", "-m", "10", base + "/status"], timeout=15)
    reports = json.loads(status.stdout)["box_url_fix"]["reports"]
    got = sorted((r["ip"], r.get("id"), r["rc"], r.get("msg")) for r in reports)
    assert got == [(empty.ip, "BOX-1", "ok", "http-empty"),
                   (other.ip, "BOX-2", "ok", "http-mismatch")], got

    # The next scans find both repaired, and the boxes' readings reach the gateway.
    for devid in ("BOX-1", "BOX-2"):
        wait_log(log, "盒子上报地址自愈:%s 已恢复上报地址 %s/ingest(下发 1 次)" % (devid, base))
    for box in (empty, other):
        assert box.ctl("post", n=1)["status"] == 200
