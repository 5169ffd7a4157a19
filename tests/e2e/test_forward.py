"""Forwarding through the real binary: readings posted to /ingest reach the fake hospital
platform in each adapter's format, enriched from the ledger file, in order per device, through
outages, oversized batches, poison records, redirects and a killed gateway."""

import json
import os
import re
import time
import urllib.request

import pytest

from conftest import (FAKE_ACCESS_KEY, FAKE_SECRET, FakePlatform, count_lines, free_port,
                      post_ingest, wait_for_count)

TOKEN = "box-token"
UP_TOKEN = "up-token"
TS = "2026-12-16T08:30:00+08:00"
INST = ("H001", "第一人民医院")
# What curl adds on its own; everything else on the wire comes from the forwarder.
CURL_HEADERS = {"host", "accept", "content-length"}
# Forwarder waits are shortened this many times where a test walks the back-off ladder.
FAST_WAITS = {"NERIN_FWD_WAIT_DIVISOR": "1000"}

LEDGER_FIELDS = ["machine_no", "dept", "bed", "note", "ip", "equipment_id", "equipment_sn",
                 "dev_type", "dev_model", "serial_no", "inst_id", "inst_name", "time_source"]


def ledger_row(**kw):
    return {k: kw.get(k, "") for k in LEDGER_FIELDS}


def write_ledger(path, rows):
    """Writes the mapping file as the gateway writes it (sorted keys, two-space indent, no final
    line feed), through a rename so the gateway never reads half a file."""
    text = json.dumps({k: rows[k] for k in sorted(rows)}, ensure_ascii=False, indent=2)
    tmp = str(path) + ".edit"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def rec(dev, rid, type_="treat", data=None, ts=TS, bts=TS):
    r = {"id": rid, "dev": dev, "type": type_, "ts": ts, "bts": bts}
    if data is not None:
        r["data"] = data
    return r


def compact(obj):
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"))


def sorted_body(obj):
    """The platform's JSON body: keys in ascending order, compact, raw UTF-8."""
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"), sort_keys=True)


def gateway_headers(req):
    return [(k, v) for k, v in req["headers"] if k.lower() not in CURL_HEADERS]


def fake_control(fake, name, doc):
    data = json.dumps(doc).encode()
    with urllib.request.urlopen(urllib.request.Request(
            fake.url + "/__fake/" + name, data=data, method="POST"), timeout=5) as r:
        assert r.status == 200


@pytest.fixture
def fwd_gateway(start_gateway, write_config, workdir):
    """fwd_gateway(hospital=..., env=None, ledger=None) -> (process, port, ledger path).

    A gateway on a free loopback port with the rate limiter off, the box credentials the fake
    checks, and a mapping file in its own directory (written first when rows are given)."""

    ledger_dir = workdir / "ledger"
    ledger_dir.mkdir()
    ledger_path = ledger_dir / "mapping.json"

    def start(hospital, env=None, ledger=None, port=None):
        if ledger is not None:
            write_ledger(ledger_path, ledger)
        port = port or free_port()
        h = {"rate_limit_max": -1, "access_key": FAKE_ACCESS_KEY, "secret": FAKE_SECRET,
             "inst_id": INST[0], "inst_name": INST[1], "timeout_sec": 5}
        h.update(hospital)
        path = write_config({"listen": "127.0.0.1:%d" % port, "token": TOKEN,
                             "mapping_file": str(ledger_path), "hospital": h})
        # Proxies stay out of the way: every request goes straight to the loopback fake.
        full_env = {"no_proxy": "*", "NO_PROXY": "*"}
        full_env.update(env or {})
        gp = start_gateway("-c", path, env=full_env)
        gp.wait_for_line("启动:监听")
        return gp, port, ledger_path

    return start


def post_ok(port, dev, records):
    status, body = post_ingest(port, dev, records, token=TOKEN)
    assert status == 200, body
    return body


def wait_requests(fake, n, timeout=15.0):
    got = fake.wait_for(lambda f: len(f.requests()) >= n, timeout)
    reqs = fake.requests()
    assert got, "the fake saw %d of %d requests within %.0fs" % (len(reqs), n, timeout)
    return reqs


# ---- Adapters: paths, headers and bodies, enriched from the ledger ----

LEDGER = {
    "dev-A": ledger_row(machine_no="M-01", dept="一区", bed="3", ip="10.1.2.3",
                        equipment_id="EQ-A", equipment_sn="SN-A"),
    "dev-B": ledger_row(dept="二区", equipment_sn="SN-B", inst_id="H777", inst_name="分院",
                        time_source="box"),
}
TREAT_A = {"ap": 120.5, "bv": 2.5, "mode": "HDF", "qb": 250, "tmp": -0.5}
# dev-A: the device clock (30 s from the box's) stamps; dev-B follows the box's clock; dev-C has
# no ledger row and no box time.
RECORDS = {
    "dev-A": [rec("dev-A", "a1", "treat", TREAT_A, bts="2026-12-16T08:30:30+08:00"),
              rec("dev-A", "a2", "bp", {"dia": 80, "sys": 120}),
              rec("dev-A", "a3", "alarm", {"code": "E1"}),
              rec("dev-A", "a4", "status", {"state": "offline"})],
    "dev-B": [rec("dev-B", "b1", "treat", {"qb": 200.5}, bts="2026-12-16T08:31:00+08:00")],
    "dev-C": [rec("dev-C", "c1", "status", {"state": "run"}, bts="")],
}

V2_TREAT_KEYS = ["trtTime", "overTime", "vp", "abp", "tmp", "bloVal", "bloVolume", "planFitrCnt",
                 "overFitrCnt", "overFitrRate", "ktv", "dispLiquidCnt", "dispLiquidRate",
                 "dsSpeed", "dsTprt", "pointDegree", "heparinRate", "bldTemp", "relBloVol"]


BOX_IP = "127.0.0.1"  # where the test's boxes post from


def v1_env(equipment_id, sn, inst, ip=None):
    e = {"equipmentId": equipment_id, "equipmentSerialNumber": sn, "instId": inst[0],
         "instName": inst[1]}
    if ip:
        e["ip"] = ip
    return e


def v2_env(equ, sn, inst, ip="0.0.0.0"):
    return {"ip": ip, "equId": equ, "devSn": sn, "medinsCode": inst[0], "medinsName": inst[1]}


def v2_treat(**values):
    out = {k: None for k in V2_TREAT_KEYS}
    out["hdMode"] = None
    out.update(values)
    return out


def expected_requests(adapter):
    """(path, body, medinscode) per request, in the order the devices are posted."""
    a_v1 = v1_env("EQ-A", "SN-A", INST, "10.1.2.3")
    a_v2 = v2_env("EQ-A", "SN-A", INST, "10.1.2.3")
    if adapter == "hospital_v1":
        return [
            ("/hosp/api/machine/treat", dict(a_v1, arterialPressure=121, bloodFlow=250,
                                             bloodVolume=2500, transPressure=-1,
                                             recordTime="2026-12-16T00:30:00Z"), None),
            ("/hosp/api/machine/pressure", dict(a_v1, systolicPressure=120, diastolicPressure=80,
                                                recordTime="2026-12-16T00:30:00Z"), None),
            ("/hosp/api/machine/status", dict(a_v1, isActive=False,
                                              lastRecordTime="2026-12-16T00:30:00Z"), None),
            # dev-B's ledger row names no address and dev-C has no row: their address comes
            # from the seen-device registry (the boxes posted from loopback).
            ("/hosp/api/machine/treat", dict(v1_env("dev-B", "SN-B", ("H777", "分院"), BOX_IP),
                                             bloodFlow=200.5,
                                             recordTime="2026-12-16T00:31:00Z"), None),
            ("/hosp/api/machine/status", dict(v1_env("dev-C", "dev-C", INST, BOX_IP), isActive=True,
                                              lastRecordTime="2026-12-16T00:30:00Z"), None),
        ]
    assert adapter == "hospital_v2"
    return [
        ("/machine/box-treat", dict(a_v2, id="a1", rcdTime="2026-12-16 08:30:00",
                                    **v2_treat(abp=120.5, tmp=-0.5, bloVal=250, bloVolume=2500,
                                               hdMode="3")), "H001"),
        ("/machine/box-pressure", dict(a_v2, id="a2", rcdTime="2026-12-16 08:30:00", systPres=120,
                                       diasPres=80, pulse=None, avgAbp=None), "H001"),
        ("/machine/box-status", dict(a_v2, isAct=False, lastRecordTime="2026-12-16 08:30:00"),
         "H001"),
        ("/machine/box-treat", dict(v2_env("dev-B", "SN-B", ("H777", "分院"), BOX_IP), id="b1",
                                    rcdTime="2026-12-16 08:31:00", **v2_treat(bloVal=200.5)),
         "H777"),
        ("/machine/box-status", dict(v2_env("dev-C", "dev-C", INST, BOX_IP), isAct=True,
                                     lastRecordTime="2026-12-16 08:30:00"), "H001"),
    ]


def expected_whole_batch(adapter, dev):
    records = RECORDS[dev]
    if adapter == "passthrough":
        return '{"batch":[%s],"dev":"%s","ver":"1.0"}' % (",".join(compact(r) for r in records),
                                                          dev)
    row = LEDGER.get(dev, ledger_row())
    machine = '{"machineNo":%s,"deptName":%s,' % (compact(row["machine_no"] or dev),
                                                   compact(row["dept"]))
    if row["bed"]:
        machine += '"bed":%s,' % compact(row["bed"])
    items = ",".join('{"type":%s,"ts":%s,"data":%s}' % (compact(r["type"]), compact(r["ts"]),
                                                         compact(r["data"])) for r in records)
    machine += '"srcDev":%s,"items":[%s]}' % (compact(dev), items)
    return '{"machines":[%s],"uploadTs":"' % machine


@pytest.mark.parametrize("adapter", ["passthrough", "mock", "hospital_v1", "hospital_v2"])
def test_adapter_formats_and_ledger_reload(adapter, fwd_gateway, fake_platform):
    fake = fake_platform
    base = fake.url + ("/" if adapter == "hospital_v2" else "/hosp/")
    gp, port, ledger_path = fwd_gateway(
        {"adapter": adapter, "url": base, "token": UP_TOKEN, "headers": {"X-Ward": "HD-1"}},
        ledger=LEDGER)
    gp.wait_for_line("映射表已加载:2 台设备")

    # One device at a time, each delivered before the next is posted, so every batch is known.
    seen = 0
    for dev in ("dev-A", "dev-B", "dev-C"):
        post_ok(port, dev, RECORDS[dev])
        per_record = adapter.startswith("hospital")
        seen += sum(r["type"] != "alarm" for r in RECORDS[dev]) if per_record else 1
        wait_requests(fake, seen)
    time.sleep(0.6)  # one more idle cycle: nothing further (the alarm record is never sent)
    reqs = fake.requests()
    assert len(reqs) == seen

    if adapter in ("passthrough", "mock"):
        for req, dev in zip(reqs, ("dev-A", "dev-B", "dev-C")):
            assert req["path"] == "/hosp/"
            want = expected_whole_batch(adapter, dev)
            if adapter == "passthrough":
                assert req["body"] == want
            else:
                assert req["body"].startswith(want), req["body"]
                upload = req["body"][len(want):]
                assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)\"\}",
                                    upload), upload
    else:
        for req, (path, body, medins) in zip(reqs, expected_requests(adapter)):
            assert (req["path"], req["body"]) == (path, sorted_body(body))

    for req in reqs:
        hdrs = gateway_headers(req)
        names = [k for k, _ in hdrs]
        values = dict(hdrs)
        assert values["Content-Type"] == "application/json; charset=utf-8"
        assert values["X-Ward"] == "HD-1" and values["X-Token"] == UP_TOKEN
        if adapter == "hospital_v2":
            # Canonical names in the set order; the fake recomputed every signature itself.
            assert names == ["Content-Type", "Hd-Vid", "Medinscode", "X-Box-Access-Key",
                             "X-Box-Timestamp", "X-Box-Nonce", "X-Box-Sign", "X-Ward",
                             "X-Token"]
            assert values["Hd-Vid"] == "1.0.0"
            assert req["sig_ok"] is True, req["sig_error"]
            assert abs(int(values["X-Box-Timestamp"]) / 1000 - time.time()) < 60
        else:
            assert names == ["Content-Type", "X-Ward", "X-Token"]
    if adapter == "hospital_v2":
        assert [dict(gateway_headers(r))["Medinscode"] for r in reqs] == \
               [m for _, _, m in expected_requests(adapter)]
        assert fake.stats()["sig_mismatches"] == 0
    # One keep-alive connection serves every send.
    assert len({r["conn"] for r in reqs}) == 1

    if adapter == "passthrough":
        return  # passthrough does not consult the ledger

    # A hand edit of the ledger takes effect without a restart.
    edited = dict(LEDGER)
    edited["dev-A"] = dict(LEDGER["dev-A"], machine_no="M-02", bed="4", equipment_sn="SN-A2")
    edited["dev-C"] = ledger_row(equipment_id="EQ-C", inst_id="H888")
    write_ledger(ledger_path, edited)
    wait_for_count(gp, "映射表已加载:", 2)
    for i, dev in enumerate(("dev-A", "dev-C")):
        post_ok(port, dev, [rec(dev, "after-edit", "status", {"state": "run"})])
        wait_requests(fake, seen + i + 1)
    reqs = fake.requests()[seen:]
    docs = [json.loads(r["body"]) for r in reqs]
    if adapter == "mock":
        assert [(d["machines"][0]["machineNo"], d["machines"][0].get("bed")) for d in docs] == \
               [("M-02", "4"), ("dev-C", None)]
    elif adapter == "hospital_v1":
        assert [(d["equipmentId"], d["equipmentSerialNumber"], d["instId"]) for d in docs] == \
               [("EQ-A", "SN-A2", "H001"), ("EQ-C", "dev-C", "H888")]
    else:
        assert [(d["equId"], d["devSn"], d["medinsCode"]) for d in docs] == \
               [("EQ-A", "SN-A2", "H001"), ("EQ-C", "dev-C", "H888")]
        assert [dict(gateway_headers(r))["Medinscode"] for r in reqs] == ["H001", "H888"]
        assert all(r["sig_ok"] for r in reqs)


# ---- Parallel lanes ----

def test_four_lanes_keep_per_device_order(fwd_gateway, fake_platform):
    fake = fake_platform
    # The platform refuses everything until the whole backlog is queued.
    fake.script(default={"status": 503})
    gp, port, _ = fwd_gateway({"adapter": "hospital_v1", "url": fake.url, "concurrency": 4,
                               "conc_backlog_gate": -1, "batch_max": 100})
    devs = ["bed-%02d" % i for i in range(6)]
    for round_ in range(5):
        for d in devs:
            post_ok(port, d, [rec(d, "%s-%03d" % (d, round_ * 8 + k), "bp",
                                  {"sys": round_ * 8 + k}) for k in range(8)])
    total = 40 * len(devs)
    # Switch to success while the forwarder sleeps off a refusal (a second at least), so that no
    # pass straddles the switch; every answer then takes a little while, so the lanes overlap.
    n = count_lines(gp, "转发失败(")
    wait_for_count(gp, "转发失败(", n + 1, timeout=20)
    held = len(fake.requests())
    fake.script(default={"status": 200, "json": {"success": True}, "delay": 0.003})
    wait_requests(fake, held + total, timeout=30)
    time.sleep(0.3)
    reqs = fake.requests()[held:]
    assert len(reqs) == total
    got = {d: [] for d in devs}
    for r in reqs:
        doc = json.loads(r["body"])
        got[doc["equipmentId"]].append(doc["systolicPressure"])
    assert got == {d: list(range(40)) for d in devs}
    # The lanes really ran side by side: each took its own connection.
    assert len({r["conn"] for r in reqs}) >= 2


# ---- Outages ----

def test_platform_down_then_up_backs_off_and_loses_nothing(fwd_gateway, workdir):
    port_up = free_port()  # nothing listens here yet: every attempt is refused
    gp, port, _ = fwd_gateway({"adapter": "passthrough", "url": "http://127.0.0.1:%d" % port_up})
    records = [rec("dev-1", "r%d" % i, "bp", {"sys": i}) for i in range(5)]
    post_ok(port, "dev-1", records)

    # The time each failure line appears is the time of the attempt (refusal is immediate).
    stamps = []
    deadline = time.monotonic() + 20
    while len(stamps) < 3 and time.monotonic() < deadline:
        n = count_lines(gp, "转发失败(")
        while len(stamps) < n:
            stamps.append(time.monotonic())
        time.sleep(0.01)
    fails = wait_for_count(gp, "转发失败(", 3, timeout=1)
    assert [re.search(r"\),(\d+)s 后重试,待发 (\d+) 条", l).groups() for l in fails[:3]] == \
           [("1", "5"), ("2", "5"), ("4", "5")]
    gaps = [b - a for a, b in zip(stamps, stamps[1:])]
    assert abs(gaps[0] - 1) < 0.4 and abs(gaps[1] - 2) < 0.4, gaps

    with FakePlatform(port=port_up) as fake:
        reqs = wait_requests(fake, 1, timeout=8)
        arrived = time.monotonic()
        assert abs(arrived - stamps[2] - 4) < 0.5, arrived - stamps[2]
        gp.wait_for_line("转发恢复:本批 1 条已送达医院,剩余待发 0 条")
        assert reqs[0]["body"] == '{"batch":[%s],"dev":"dev-1","ver":"1.0"}' % ",".join(
            compact(r) for r in records)
        time.sleep(0.6)
        assert len(fake.requests()) == 1


def test_stop_ends_a_back_off_at_once(fwd_gateway):
    gp, port, _ = fwd_gateway({"adapter": "passthrough",
                               "url": "http://127.0.0.1:%d" % free_port()})
    post_ok(port, "dev-1", [rec("dev-1", "r1", "bp", {"sys": 1})])
    line = wait_for_count(gp, "后重试", 3, timeout=10)[2]
    assert "4s 后重试" in line  # the forwarder has just begun a 4 s wait
    t0 = time.monotonic()
    assert gp.stop() == 0
    assert time.monotonic() - t0 < 1.5
    gp.wait_for_line("已停止")


def test_long_stretch_of_502_skips_nothing(fwd_gateway, fake_platform):
    fake = fake_platform
    fake.script(rules=[{"times": 40, "reply": {"status": 502, "body": "bad gateway"}}])
    gp, port, _ = fwd_gateway({"adapter": "hospital_v2", "url": fake.url}, env=FAST_WAITS)
    post_ok(port, "dev-1", [rec("dev-1", "r%d" % i, "bp", {"sys": i}) for i in range(3)])
    reqs = wait_requests(fake, 43, timeout=30)
    time.sleep(0.3)
    reqs = fake.requests()
    assert len(reqs) == 43
    assert {json.loads(r["body"])["id"] for r in reqs[:40]} == {"r0"}
    assert [json.loads(r["body"])["id"] for r in reqs[40:]] == ["r0", "r1", "r2"]
    # The ladder doubles to its ceiling and stays there; no record was given up.
    waits = [int(re.search(r"\),(\d+)s 后重试", l).group(1))
             for l in wait_for_count(gp, "转发失败(HTTP 502: bad gateway)", 40)]
    assert waits[:9] == [1, 2, 4, 8, 16, 32, 60, 60, 60] and set(waits[6:]) == {60}
    assert count_lines(gp, "毒记录") == 0


def test_413_halves_the_batch_and_recovers(fwd_gateway, fake_platform):
    fake = fake_platform
    fake.script(max_batch=2)
    gp, port, _ = fwd_gateway({"adapter": "passthrough", "url": fake.url, "batch_max": 8})
    first = [rec("dev-1", "r%d" % i, "bp", {"sys": i}) for i in range(8)]
    post_ok(port, "dev-1", first)
    reqs = wait_requests(fake, 10)
    sizes = [len(json.loads(r["body"])["batch"]) for r in reqs]
    # The size halves on every 413 and returns to 8 after each success.
    assert sizes == [8, 4, 2, 6, 4, 2, 4, 4, 2, 2]
    delivered = [r for r in reqs if len(json.loads(r["body"])["batch"]) <= 2]
    assert [x["id"] for r in delivered for x in json.loads(r["body"])["batch"]] == \
           [r["id"] for r in first]

    fake_control(fake, "script", {"max_batch": None})
    post_ok(port, "dev-1", [rec("dev-1", "s%d" % i, "bp", {"sys": i}) for i in range(8)])
    reqs = wait_requests(fake, 11)
    assert len(json.loads(reqs[10]["body"])["batch"]) == 8


def test_poison_record_is_skipped_after_20_rejections_and_kept(fwd_gateway, fake_platform,
                                                              workdir):
    fake = fake_platform
    # Ten rejections, one outage (which restarts the count), then rejections for good.
    fake.script(rules=[
        {"match": {"id": "bad"}, "times": 10, "reply": {"status": 400, "body": "bad record"}},
        {"match": {"id": "bad"}, "times": 1, "reply": {"status": 502}},
        {"match": {"id": "bad"}, "reply": {"status": 400, "body": "bad record"}},
    ])
    gp, port, _ = fwd_gateway({"adapter": "hospital_v2", "url": fake.url}, env=FAST_WAITS)
    bad = rec("dev-1", "bad", "bp", {"sys": 1})
    post_ok(port, "dev-1", [rec("dev-1", "ok1", "bp", {"sys": 2}), bad,
                            rec("dev-1", "ok2", "bp", {"sys": 3})])
    line = gp.wait_for_line("毒记录:", timeout=30)
    assert line.endswith("毒记录:同一条被医院连续拒绝 20 次(HTTP 400: bad record),跳过该条继续转发")
    reqs = wait_requests(fake, 33)
    time.sleep(0.3)
    ids = [json.loads(r["body"])["id"] for r in fake.requests()]
    assert ids == ["ok1"] + ["bad"] * 31 + ["ok2"]

    with open(workdir / "queue" / "deadletter.ndjson", encoding="utf-8") as f:
        lines = f.read().splitlines()
    assert len(lines) == 1
    dead = json.loads(lines[0])
    assert dead["record"] == bad and dead["err"] == "HTTP 400: bad record"
    assert abs(dead["at"] - time.time()) < 60 and dead["off"] > 0


@pytest.mark.parametrize("status", [302, 307])
def test_redirect_is_not_followed(status, fwd_gateway, fake_platform):
    fake = fake_platform
    fake.script(rules=[{"match": {"path": "/in"}, "times": 3,
                        "reply": {"status": status, "location": "/elsewhere"}}],
                default={"status": 200, "json": {"success": True}})
    gp, port, _ = fwd_gateway({"adapter": "passthrough", "url": fake.url + "/in"}, env=FAST_WAITS)
    records = [rec("dev-1", "r%d" % i, "bp", {"sys": i}) for i in range(3)]
    post_ok(port, "dev-1", records)
    reqs = wait_requests(fake, 4)
    time.sleep(0.3)
    reqs = fake.requests()
    assert [r["path"] for r in reqs] == ["/in"] * 4
    assert reqs[3]["body"] == '{"batch":[%s],"dev":"dev-1","ver":"1.0"}' % ",".join(
        compact(r) for r in records)
    assert count_lines(gp, "转发失败(HTTP %d" % status) == 3


# ---- Crash ----

def test_sigkill_during_forwarding_loses_nothing(fwd_gateway, fake_platform):
    fake = fake_platform
    fake.script(default={"status": 200, "json": {"success": True}, "delay": 0.01})
    hospital = {"adapter": "hospital_v1", "url": fake.url, "concurrency": 4,
                "conc_backlog_gate": -1, "batch_max": 50}
    gp, port, _ = fwd_gateway(hospital)
    devs = ["k-%d" % i for i in range(3)]
    for round_ in range(4):
        for d in devs:
            post_ok(port, d, [rec(d, "%s-%d" % (d, round_ * 25 + k), "bp",
                                  {"sys": round_ * 25 + k}) for k in range(25)])
    total = 100 * len(devs)
    fake.wait_for(lambda f: len(f.requests()) >= 60, timeout=20)
    before = len(fake.requests())
    gp.proc.kill()
    gp.proc.wait(timeout=10)
    assert 60 <= before < total, "the kill should land mid-drain"

    gp2, _, _ = fwd_gateway(hospital, port=free_port())

    def all_there(f):
        seen = {(json.loads(r["body"])["equipmentId"], json.loads(r["body"])["systolicPressure"])
                for r in f.requests()}
        return len(seen) == total

    assert fake.wait_for(all_there, timeout=30)
    got = {d: [] for d in devs}
    for r in fake.requests():
        doc = json.loads(r["body"])
        got[doc["equipmentId"]].append(doc["systolicPressure"])
    for d in devs:
        seq = got[d]
        assert set(seq) == set(range(100))
        # In order, except one step back where the restarted gateway resends its uncommitted tail.
        backs = [i for i in range(1, len(seq)) if seq[i] <= seq[i - 1]]
        assert len(backs) <= 1, (d, seq)
        assert all(seq[i] == seq[i - 1] + 1 for i in range(1, len(seq)) if i not in backs), (d, seq)
