"""Replay of history through the real binary: a time window of an enrolled device is counted,
then sent again to the fake platform, marked as replays, and a second real replay while one
runs is refused."""

import json
import threading
import time

import pytest

from conftest import api, api_login, free_port, post_ingest, wait_for_count

PASS = "replay-pass"
TOKEN = "box-token"
BUSY = "已有一个重推在执行,请稍候再试"


def compact(obj):
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"))


def rec(rid, dev, type_, ts):
    return {"id": rid, "dev": dev, "type": type_, "ts": ts, "bts": ts,
            "data": {"qb": 250, "tmp": 36.6}}


@pytest.fixture
def replay_gateway(start_gateway, write_config, workdir):
    """start(url) -> (process, port, cookie): passthrough to url, d1 enrolled."""

    def start(url):
        port = free_port()
        cfg = write_config({
            "listen": "127.0.0.1:%d" % port,
            "admin_pass": PASS,
            "token": TOKEN,
            "mapping_file": str(workdir / "mapping.json"),
            "hospital": {"adapter": "passthrough", "url": url, "rate_limit_max": -1,
                         "timeout_sec": 5},
        })
        # The window is given in local time: the gateway runs in UTC+8 here.
        gp = start_gateway("-c", cfg, env={"no_proxy": "*", "NO_PROXY": "*", "TZ": "Asia/Shanghai"})
        gp.wait_for_line("启动:监听")
        cookie = api_login(port, PASS)
        status, body, _ = api(port, "POST", "/api/activate",
                              {"devid": "d1", "bed": "1", "equipment_sn": "SN-1"}, cookie)
        assert (status, body["ok"]) == (200, True), body
        return gp, port, cookie

    return start


def replay(port, cookie, run, frm="2026-12-16T08:10", to="2026-12-16T08:30:00", devid="d1"):
    status, body, _ = api(port, "POST", "/api/replay",
                          {"devid": devid, "from": frm, "to": to, "run": run}, cookie)
    assert status == 200, body
    return body


def test_replay_resends_exactly_the_window(replay_gateway, fake_platform):
    fake = fake_platform
    gp, port, cookie = replay_gateway(fake.url + "/hosp/")
    records = [rec("r0", "d1", "treat", "2026-12-16T08:09:59+08:00"),
               rec("r1", "d1", "treat", "2026-12-16T08:10:00+08:00"),
               rec("r2", "d1", "bp", "2026-12-16T00:20:00Z"),
               rec("r3", "d1", "alarm", "2026-12-16T08:20:00+08:00"),
               rec("r4", "d1", "treat", "2026-12-16T08:30:00+08:00"),
               rec("r5", "d1", "treat", "2026-12-16T08:30:01+08:00")]
    status, body = post_ingest(port, "d1", records, token=TOKEN)
    assert status == 200, body
    status, body = post_ingest(port, "d2", [rec("x1", "d2", "treat", "2026-12-16T08:15:00+08:00")],
                               token=TOKEN)
    assert status == 200, body
    assert fake.wait_for(lambda f: len(f.requests()) >= 1, 15), fake.requests()
    # Forwarded and committed: the backlog is empty.
    deadline = time.monotonic() + 10
    while api(port, "GET", "/status")[1]["queue"]["backlog"] != 0:
        assert time.monotonic() < deadline
        time.sleep(0.1)
    fake.clear()

    # Changes need a session; other methods are refused.
    assert api(port, "POST", "/api/replay", {"devid": "d1"})[0] == 403
    status, body, _ = api(port, "GET", "/api/replay", cookie=cookie)
    assert (status, body) == (405, {"msg": "POST only", "ok": False})
    assert replay(port, cookie, True, devid="d9") == {
        "ok": False, "msg": "设备不在台账(仅已激活设备可重推)", "matched": 0, "treat": 0, "bp": 0,
        "first_ts": "", "last_ts": "", "skipped": 0, "enqueued": 0}
    assert replay(port, cookie, False, frm="2026-12-16T08:30", to="2026-12-16T08:30")["msg"] == \
        "时间范围无效(起始须早于结束)"

    counted = replay(port, cookie, False)
    assert counted == {"ok": True, "matched": 3, "treat": 2, "bp": 1,
                       "first_ts": "2026-12-16T00:20:00Z", "last_ts": "2026-12-16T08:30:00+08:00",
                       "skipped": 0}
    time.sleep(0.6)
    assert fake.requests() == []  # counting sends nothing

    ran = replay(port, cookie, True)
    assert ran["ok"] is True and ran["enqueued"] == 3 and ran["matched"] == 3, ran
    assert "backlog" in ran
    wait_for_count(gp, "重推:devid=d1 范围 2026-12-16T08:10 ~ 2026-12-16T08:30:00 入队 3 条"
                       "(treat 2 / bp 1,操作 IP 127.0.0.1)", 1)
    assert fake.wait_for(lambda f: len(f.requests()) >= 1, 15)
    time.sleep(0.6)  # one more idle cycle: nothing further
    sent = []
    for req in fake.requests():
        sent.extend(json.loads(req["body"])["batch"])
    want = []
    for r in records[1:3] + records[4:5]:
        marked = dict(r, rp=1)
        want.append(marked)
    assert sent == want
    fake.clear()

    # Replayed records are never replayed again.
    deadline = time.monotonic() + 10
    while api(port, "GET", "/status")[1]["queue"]["backlog"] != 0:
        assert time.monotonic() < deadline
        time.sleep(0.1)
    assert replay(port, cookie, False)["matched"] == 3


def test_second_real_replay_is_refused_while_one_runs(replay_gateway, workdir):
    # A forwarded queue of 99,000 readings of d1, written before the start: the run that
    # re-queues them takes long enough to be caught in the act.
    qdir = workdir / "queue"
    qdir.mkdir()
    lines = []
    for i in range(99000):
        ts = "2026-12-16T08:%02d:%02d+08:00" % (i // 60 % 60, i % 60)
        lines.append(compact(rec("h%d" % i, "d1", "treat", ts)))
    data = ("\n".join(lines) + "\n").encode()
    (qdir / "seg-000001.ndjson").write_bytes(data)
    (qdir / "cursor.json").write_text('{"seg":1,"offset":%d}' % len(data))

    # The platform is unreachable: nothing leaves the queue during the test.
    gp, port, cookie = replay_gateway("http://127.0.0.1:%d/hosp/" % free_port())

    # The two requests race for the guard; an attempt in which the probe won, or in which the
    # run ended before a probe arrived, is made again.
    enqueued = 0
    refused = None
    for _ in range(12):
        result = {}

        def first():
            result["body"] = replay(port, cookie, True, frm="2026-12-16T08:00", to="2026-12-16T09:00")

        t = threading.Thread(target=first)
        t.start()
        probe_refused = None
        while t.is_alive() and probe_refused is None:
            # A window with nothing in it: a probe that gets the guard queues nothing.
            body = replay(port, cookie, True, frm="2020-01-01T00:00", to="2020-01-01T01:00")
            if body["ok"] is False:
                probe_refused = body
        t.join(60)
        run = result["body"]
        if run["ok"]:
            assert run["enqueued"] == 99000, run
            enqueued += run["enqueued"]
            if probe_refused is not None:
                refused = probe_refused
                break
        else:
            assert (run["msg"], run.get("enqueued")) == (BUSY, 0), run
    assert refused is not None and refused["msg"] == BUSY, refused
    # Counting is never refused, and the guard is free again.
    assert replay(port, cookie, False, frm="2026-12-16T08:00", to="2026-12-16T08:00:30")["matched"] == 868
    assert replay(port, cookie, True, frm="2020-01-01T00:00", to="2020-01-01T01:00")["ok"] is True
    status = api(port, "GET", "/status")[1]["queue"]
    assert status["backlog"] == enqueued
