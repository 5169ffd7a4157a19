"""The queue's second disk through the real binary, on two small tmpfs disks this test mounts
(and removes) inside its own directory: a nearly full main disk sends new readings to the
spill disk; with the spill disk missing at a restart the gateway runs on the main disk alone;
once the disk is back and saved again in the console its readings are adopted and every
reading reaches the platform exactly once. Also the console route's refusals.

Needs root for mount(8); CI runs as root."""

import json
import os
import subprocess
import time

import pytest

from conftest import FakePlatform, api, api_login, free_port, post_ingest

PASS = "spill-pass-3"
TOKEN = "box-token"
TS = "2026-12-16T08:30:00+08:00"
FAST_WAITS = {"NERIN_FWD_WAIT_DIVISOR": "1000", "no_proxy": "*", "NO_PROXY": "*"}
MiB = 1048576


def _mount_tmpfs(path, mb):
    os.makedirs(path, exist_ok=True)
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dm" % mb, "tmpfs", str(path)],
                       capture_output=True, text=True)
    return r.returncode == 0


@pytest.fixture
def disks(tmp_path):
    """Two tmpfs disks: main (128 MiB, filled to about 48 MiB free) and a spill disk (128 MiB)
    under tmp_path/disks/d2. Unmounted at the end, whatever happened."""
    if os.geteuid() != 0:
        pytest.skip("mounting a test disk needs root")
    main = tmp_path / "main"
    d2 = tmp_path / "disks" / "d2"
    mounted = []
    try:
        for path in (main, d2):
            if not _mount_tmpfs(path, 128):
                pytest.skip("tmpfs cannot be mounted here")
            mounted.append(path)
        with open(main / "ballast", "wb") as f:
            f.write(b"\0" * (80 * MiB))
        (d2 / "q").mkdir()
        yield main, d2
    finally:
        # The spill disk may have been moved away by the test.
        away = tmp_path / "disks-away"
        if away.exists():
            os.rename(away, tmp_path / "disks")
        for path in reversed(mounted):
            subprocess.run(["umount", "-l", str(path)], capture_output=True)


class Gw:
    def __init__(self, start_gateway, write_config, queue_dir, spill_dir, url=""):
        self.start_gateway = start_gateway
        self.port = free_port()
        self.cfg = write_config({
            "listen": "127.0.0.1:%d" % self.port, "admin_pass": PASS, "token": TOKEN,
            "queue_dir": str(queue_dir), "queue_spill_dir": str(spill_dir),
            "queue_spill_free_mb": 64,
            "hospital": {"adapter": "passthrough", "url": url, "rate_limit_max": -1,
                         "timeout_sec": 5}})
        self.gp = None
        self.start()

    def start(self):
        self.gp = self.start_gateway("-c", self.cfg, env=FAST_WAITS)
        self.gp.wait_for_line("启动:监听")
        self.cookie = api_login(self.port, PASS)

    def restart(self):
        assert self.gp.stop() == 0
        self.start()

    def status(self):
        status, body, _ = api(self.port, "GET", "/status")
        assert status == 200
        return body

    def spill(self, doc, cookie=True):
        return api(self.port, "POST", "/api/queue-spill", doc,
                   cookie=self.cookie if cookie else None)[:2]

    def post(self, ids):
        recs = [{"id": i, "dev": "dev-1", "type": "bp", "ts": TS, "data": {"sys": 120}}
                for i in ids]
        status, body = post_ingest(self.port, "dev-1", recs, token=TOKEN)
        assert status == 200, body


def delivered_ids(fake):
    ids = []
    for r in fake.requests():
        ids += [rec["id"] for rec in json.loads(r["body"])["batch"]]
    return ids


def test_readings_on_a_spill_disk_that_was_missing_at_restart_arrive_once(
        disks, tmp_path, start_gateway, write_config):
    main, d2 = disks
    spill_dir = d2 / "q"
    gw = Gw(start_gateway, write_config, main / "queue", spill_dir)

    # The main disk is below the 64 MiB threshold: new segments go to the spill disk.
    gw.post(["s%d" % i for i in range(5)])
    st = gw.status()
    assert st["spill_active"] is True and st["spill_ok"] is True
    assert st["spill_note"].startswith("主盘可用 ") and st["spill_note"].endswith("已切备用目录")
    assert st["spill_free_bytes"] == 64 * MiB and st["spill_ovr"] is False
    assert any(n.startswith("seg-") for n in os.listdir(spill_dir))

    # Restart with the spill disk missing: the directory is refused, never made underneath.
    gw.gp.stop()
    os.rename(tmp_path / "disks", tmp_path / "disks-away")
    gw.start()
    gw.gp.wait_for_line("🔴 备用队列目录不可用,本次退回单目录运行(%s)" % spill_dir)
    assert not spill_dir.exists()
    st = gw.status()
    assert st["spill_need_reenable"] is True and st["spill_ok"] is False
    assert st["spill_dir"] == str(spill_dir) and st["spill_active"] is False
    gw.post(["m%d" % i for i in range(3)])  # to the main disk

    # The disk is back; saving the same directory again adopts what it holds.
    os.rename(tmp_path / "disks-away", tmp_path / "disks")
    status, body = gw.spill({"dir": str(spill_dir), "free_mb": 64})
    assert status == 200 and body["ok"] is True, body
    assert body["spill_dir"] == str(spill_dir) and body["spill_free"] == 64 * MiB
    assert body["spill_disk_total_bytes"] == 128 * MiB
    st = gw.status()
    assert "spill_need_reenable" not in st and st["spill_ovr"] is True
    gw.gp.wait_for_line("备用队列目录已更新:%s(水位 64.0MB,操作 IP 127.0.0.1)" % spill_dir)

    with FakePlatform() as fake:
        status, body, _ = api(gw.port, "POST", "/api/hospital-url", {"url": fake.url},
                              cookie=gw.cookie)
        assert body["ok"] is True, body
        want = ["s%d" % i for i in range(5)] + ["m%d" % i for i in range(3)]
        assert fake.wait_for(lambda f: len(delivered_ids(f)) >= len(want), 20), delivered_ids(fake)
        deadline = time.monotonic() + 10
        while gw.status()["queue"]["backlog"] != 0 and time.monotonic() < deadline:
            time.sleep(0.1)
        assert gw.status()["queue"]["backlog"] == 0
        got = delivered_ids(fake)
        assert sorted(got) == sorted(want)
        assert got.index("s0") < got.index("s4")  # the spill disk's readings keep their order


def test_console_route_refusals_and_confirmation(disks, tmp_path, start_gateway, write_config):
    main, d2 = disks
    spill_dir = d2 / "q"
    gw = Gw(start_gateway, write_config, main / "queue", spill_dir)

    assert gw.spill({"dir": ""}, cookie=False)[0] == 403
    cases = [
        ({"dir": "relative/q", "free_mb": 64}, "请填绝对路径"),
        ({"dir": str(main / "same-disk"), "free_mb": 64}, "这个目录和队列目录在同一块盘上"),
    ]
    for doc, msg in cases:
        status, body = gw.spill(doc)
        assert status == 200 and body["ok"] is False and body["msg"].startswith(msg), (doc, body)

    # An out-of-range threshold becomes 500 MiB; the same directory only changes it.
    status, body = gw.spill({"dir": str(spill_dir), "free_mb": 10})
    assert body["ok"] is True and body["spill_free"] == 500 * MiB, body
    assert body["spill_disk_total_bytes"] == 128 * MiB

    # Leaving a directory that cannot be read needs the operator's confirmation.
    os.rename(tmp_path / "disks", tmp_path / "disks-away")
    status, body = gw.spill({"dir": "", "free_mb": 64})
    assert body["ok"] is False and body["need_force"] is True, body
    assert body["msg"].startswith("需要确认:备用目录 %s 现在读不到(" % spill_dir)
    status, body = gw.spill({"dir": "", "free_mb": 64, "force": True})
    assert body == {"ok": True, "spill_dir": "", "spill_free": 64 * MiB}, body
    gw.gp.wait_for_line("备用队列目录已更新:(已关闭)(水位 64.0MB,操作 IP 127.0.0.1)")

    # The change survives a restart (the overrides store wins over gateway.json).
    gw.restart()
    st = gw.status()
    assert st["spill_dir"] == "" and st["spill_ovr"] is True
    assert "spill_need_reenable" not in st
