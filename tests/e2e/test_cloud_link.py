"""The vendor cloud link through the real binary against the fake cloud: the heartbeat's
rhythm and query members, the cloud's time and clock order, the operations report with its
token header, the tracker's state file, and a gateway without an id or a vendor server.

The clock order runs with NERIN_CLOCK_SET_DRYRUN=1, so no test here can move this machine's
clock even when it runs as root."""

import datetime
import http.client
import json
import os
import re
import sys
import time
from pathlib import Path

import pytest

from conftest import api, free_port

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "fakes"))

from fake_cloud import FakeCloud  # noqa: E402

GW_ID = "GW-E2E 1"
VENDOR_TOKEN = "vt-e2e-0123456789"
BOX_TOKEN = "box-token"
# Heartbeat 30 s -> 300 ms; reports every 600 ms, tracker flush every 300 ms.
FAST = {"NERIN_CLOUD_WAIT_DIVISOR": "100", "NERIN_CLOCK_SET_DRYRUN": "1",
        "no_proxy": "*", "NO_PROXY": "*"}
QUERY_KEYS = ["cn", "dmrev", "fresh", "hosp_rev", "id", "lrrev", "name", "rep", "run", "t",
              "up", "ver"]
CST = datetime.timezone(datetime.timedelta(hours=8))


@pytest.fixture
def cloud():
    with FakeCloud(vendor_token=VENDOR_TOKEN) as c:
        yield c


@pytest.fixture
def gateway(start_gateway, write_config):
    """gateway(cloud_url, **overrides) -> (process, port)."""

    def start(cloud_url, env=None, **overrides):
        port = free_port()
        cfg = {"listen": "127.0.0.1:%d" % port, "token": BOX_TOKEN, "gateway_id": GW_ID,
               "vendor_server": cloud_url, "vendor_token": VENDOR_TOKEN,
               "hospital": {"adapter": "mock"}}
        cfg.update(overrides)
        gp = start_gateway("-c", write_config(cfg), env=dict(FAST, **(env or {})))
        gp.wait_for_line("启动:监听")
        return gp, port

    return start


def post_treat(port, dev, state="run"):
    ts = datetime.datetime.now(CST).isoformat(timespec="seconds")
    body = json.dumps({"ver": "kb/44", "dev": dev, "batch": [
        {"id": "r-%s-%f" % (dev, time.time()), "type": "treat", "ts": ts, "data": {"state": state}}]})
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("POST", "/ingest", body=body.encode(), headers={
        "Content-Type": "application/json", "X-Device-Id": dev, "X-Token": BOX_TOKEN})
    resp = conn.getresponse()
    resp.read()
    conn.close()
    assert resp.status == 200
    return ts


def test_heartbeats_every_period_with_every_member(gateway, cloud):
    gp, port = gateway(cloud.url)
    started = time.time()
    beats = cloud.wait_beats(4, timeout=15)
    assert len(beats) >= 4
    challenges = set()
    ups = []
    for b in beats[:4]:
        assert b["method"] == "GET" and b["path"] == "/ota/check"
        assert [k for k, _ in b["query_pairs"]] == QUERY_KEYS
        q = b["query"]
        assert q["id"] == q["name"] == GW_ID
        assert (q["fresh"], q["rep"], q["run"]) == ("0", "1", "1")
        assert (q["dmrev"], q["hosp_rev"], q["lrrev"]) == ("0", "0", "0")
        assert re.fullmatch(r"v\d+\.\d+\.\d+", q["ver"])
        assert abs(int(q["t"]) - b["at"]) <= 5
        assert re.fullmatch(r"[A-Za-z0-9_-]{22}", q["cn"])
        challenges.add(q["cn"])
        ups.append(int(q["up"]))
        assert b["body"] == ""
        # The heartbeat never carries the vendor token.
        assert VENDOR_TOKEN not in json.dumps(b["headers"])
    assert len(challenges) == 4  # a fresh challenge every beat
    assert ups == sorted(ups) and ups[0] >= 0
    # One beat at once, then one per (shortened) period: not a burst, not a stall.
    gaps = [b2["at"] - b1["at"] for b1, b2 in zip(beats, beats[1:4])]
    assert all(0.15 <= g <= 3 for g in gaps), gaps
    assert beats[0]["at"] - started < 5
    # The fake cloud speaks plain http: the operator is told once that the token is exposed.
    warning = "厂商服务器为明文 http://,网关令牌(X-Gateway-Token)未加密传输;请厂商改为 https://"
    assert sum(warning in line for line in gp.lines) == 1
    status, body, _ = api(port, "GET", "/status")
    assert status == 200 and body["vendor_warning"] == warning
    # The plain-http cloud is pointed out once.
    gp.wait_for_line("网关令牌(X-Gateway-Token)未加密传输")
    time.sleep(0.5)
    assert sum("未加密传输" in l for l in gp.lines) == 1


def test_clock_order_and_cloud_time(gateway, cloud):
    cloud.script_beats({"offset_ms": 500, "clock_set": 1},
                       {"offset_ms": -30000, "clock_set": 1},
                       {"time": "none", "clock_set": "1"},
                       default={"time": "none"})
    gp, _ = gateway(cloud.url)
    gp.wait_for_line("云端下发时钟同步:偏差 <2s,无需动系统时钟")
    gp.wait_for_line("云端下发时钟同步,已校准系统时钟")
    line = gp.wait_for_line("时钟校准:系统时钟由 ")
    m = re.search(r"由 (\S+?) 改为 (\S+?)\(CST,偏差 (-?\d+) ms\)", line)
    assert m, line
    old = datetime.datetime.fromisoformat(m.group(1))
    new = datetime.datetime.fromisoformat(m.group(2))
    assert abs((new - old).total_seconds() * 1000 - int(m.group(3))) <= 1
    assert -32000 < int(m.group(3)) < -28000
    cloud.wait_beats(5, timeout=15)
    # The string "1" is no order; each order was logged once.
    assert sum("云端下发时钟同步" in l for l in gp.lines) == 2


def test_operations_report_with_token_header(gateway, cloud, workdir):
    cloud.script_reports(default={"status": 201, "json": {"ok": True}})
    gp, port = gateway(cloud.url)
    ts = post_treat(port, "bed-7")
    post_treat(port, "bed-8", state="standby")

    def with_box(c):
        return [r for r in c.reports() if r["json"] and r["json"]["boxes"] and
                {"bed-7", "bed-8"} <= {p["devid"] for p in r["json"]["pendings"]}]

    reports = cloud.wait_for(with_box, timeout=15)
    assert reports, cloud.reports()
    r = reports[0]
    assert r["method"] == "POST"
    assert r["token"] == VENDOR_TOKEN
    assert dict((k.lower(), v) for k, v in r["headers"])["content-type"] == "application/json"
    doc = r["json"]
    assert list(doc)[:4] == ["gateway_id", "boxes", "days", "health"]
    assert list(doc)[-1] == "pendings"
    assert doc["gateway_id"] == GW_ID
    assert [b["id"] for b in doc["boxes"]] == ["bed-7"]  # standby is not activity
    assert doc["boxes"][0]["last_treat_ts"] == ts
    assert 0 <= doc["boxes"][0]["treat_age"] <= 10
    today = datetime.datetime.now(CST).strftime("%Y-%m-%d")
    assert doc["days"][today]["bed-7"] == {"sessions": 1, "minutes": 0}
    assert isinstance(doc["health"], dict)
    # The tracker's state file is written by the periodic flush and read back at start.
    state = workdir / "queue" / "opsstate.json"
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and not (state.exists() and "bed-8" in state.read_text()):
        time.sleep(0.1)
    saved = json.loads(state.read_text())
    assert saved["devs"]["bed-7"]["last_active_ts"] == ts
    assert "last_active_at" not in saved["devs"]["bed-8"]
    assert gp.stop() == 0


def test_report_without_token_has_no_header(gateway, cloud):
    gateway(cloud.url, vendor_token="")
    reports = cloud.wait_for(lambda c: c.reports(), timeout=15)
    assert reports and reports[0]["token"] is None


def test_unreachable_cloud_keeps_beating(gateway):
    dead = "http://127.0.0.1:%d" % free_port()
    gp, _ = gateway(dead)
    # Nothing answers: every beat and report fails, the gateway runs on and stops cleanly.
    time.sleep(1.5)
    assert gp.proc.poll() is None
    assert gp.stop() == 0


@pytest.mark.parametrize("overrides,needle", [
    ({"gateway_id": ""}, "未配 gateway_id,跳过网关自身心跳"),
    ({"vendor_server": ""}, "未配 vendor_server,网关暂不上报厂商心跳"),
])
def test_no_request_without_id_or_server(gateway, cloud, overrides, needle):
    gp, _ = gateway(cloud.url, **overrides)
    gp.wait_for_line(needle)
    gp.wait_for_line("未配 vendor_server/gateway_id,治疗状态不上报厂商(仅本地聚合)")
    time.sleep(1.5)
    assert cloud.requests() == []
    assert sum(needle in l for l in gp.lines) == 1


def test_fallback_and_return_between_two_clouds(gateway):
    """The built-in endpoint lists are installation settings (empty in the source tree); the
    test knobs put a loopback primary host and fallback in their place."""
    fallback_port = free_port()
    fallback = "http://127.0.0.2:%d" % fallback_port
    env = {"NERIN_TEST_VENDOR_HOSTS": "localhost", "NERIN_TEST_VENDOR_FALLBACK": fallback}
    port = free_port()
    primary_url = "http://localhost:%d" % port
    with FakeCloud(host="127.0.0.2", port=fallback_port, vendor_token=VENDOR_TOKEN) as backup:
        gp, _ = gateway(primary_url, env=env)
        gp.wait_for_line("厂商上行双链路:主端点=%s 兜底=[%s]" % (primary_url, fallback))
        gp.wait_for_line("厂商上行:主端点 %s 不通(" % primary_url)
        gp.wait_for_line("已切到兜底端点 %s 完成本" % fallback)
        backup.wait_beats(2)
        assert backup.wait_for(lambda c: c.reports())
        # The primary comes back: the return probe (every 3 s here) moves the link home.
        with FakeCloud(host="127.0.0.1", port=port, vendor_token=VENDOR_TOKEN) as primary:
            gp.wait_for_line("厂商上行:主端点 %s 已恢复,切回(此前跑在兜底端点 %s)"
                             % (primary_url, fallback), timeout=20)
            assert any(r["path"] == "/gwupdate/manifest.json" for r in primary.requests())
            beats = primary.wait_beats(2)
            assert len(beats) >= 2
            assert beats[-1]["query"]["id"] == GW_ID
