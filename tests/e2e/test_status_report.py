"""Device status reports through the real binary: every machine of the ledger reaches the fake
hospital platform as treating, standby or offline at the configured rhythm, machines sharing a
serial number go out once, and nothing is sent for other adapters or with the switch off."""

import json
import time
import urllib.request

import pytest

from conftest import (FAKE_ACCESS_KEY, FAKE_SECRET, count_lines, free_port, post_ingest,
                      wait_for_count)

TOKEN = "box-token"
INST = ("H001", "第一人民医院")
# status_report_secs is at least 10; the test knob makes a pass every 10 s / 20 = 0.5 s.
FAST = {"NERIN_STATUS_WAIT_DIVISOR": "20"}
LEDGER_FIELDS = ["machine_no", "dept", "bed", "note", "ip", "equipment_id", "equipment_sn",
                 "dev_type", "dev_model", "serial_no", "inst_id", "inst_name", "time_source"]
DUP_LOG = "设备状态上报:台账有 1 条记录与其它记录指向同一台设备(status_report_dup)"

# Per adapter: status path, serial-number key, active key, the reading's time as sent.
FORMATS = {
    "hospital_v1": ("/api/machine/status", "equipmentSerialNumber", "isActive",
                    "2026-12-16T00:30:00Z"),
    "hospital_v2": ("/machine/box-status", "devSn", "isAct", "2026-12-16 08:30:00"),
}


def ledger_row(**kw):
    return {k: kw.get(k, "") for k in LEDGER_FIELDS}


def seen(devid, age, mac="", data_age=None):
    now = int(time.time())
    d = {"devid": devid, "first_at": now - 86400, "last_at": now - age, "source": "ingest",
         "ip": "127.0.0.1", "mac": mac}
    if data_age is not None:
        d["last_data_at"] = now - data_age
    return d


@pytest.fixture
def ward(start_gateway, write_config, workdir):
    """ward(adapter, url, orginfo=None, env=None) -> (process, port); env None: FAST.

    Ledger: bed-1 enrolled with a MAC whose box was seen 30 s ago (standby); bed-2 seen an
    hour ago (offline); bed-3 and bed-3b the same machine under one serial number in two
    spellings, never seen (offline)."""

    def start(adapter, url, orginfo=None, env=None):
        ledger_dir = workdir / "ledger"
        ledger_dir.mkdir()
        rows = {"bed-1": ledger_row(bed="1", equipment_sn="SN-1"),
                "bed-2": ledger_row(bed="2", equipment_sn="SN-2"),
                "bed-3": ledger_row(bed="3", equipment_sn="sn-3"),
                "bed-3b": ledger_row(bed="3", equipment_sn=" SN-3 ")}
        (ledger_dir / "mapping.json").write_text(json.dumps(rows, ensure_ascii=False, indent=2),
                                                 encoding="utf-8")
        activations = {
            "devices": {"bed-1": {"at": 1, "mac": "aabbcc000001"}, "bed-2": {"at": 1}},
            "seen": {"aabbcc000001": seen("aabbcc000001", 30, mac="aabbcc000001"),
                     "bed-2": seen("bed-2", 3600, data_age=3600)},
        }
        (ledger_dir / "activations.json").write_text(json.dumps(activations), encoding="utf-8")
        if orginfo is not None:  # the state files live beside the mapping file
            (ledger_dir / "orginfo.json").write_text(json.dumps(orginfo), encoding="utf-8")
        port = free_port()
        path = write_config({
            "listen": "127.0.0.1:%d" % port, "token": TOKEN,
            "mapping_file": str(ledger_dir / "mapping.json"),
            "hospital": {"adapter": adapter, "url": url, "rate_limit_max": -1,
                         "access_key": FAKE_ACCESS_KEY, "secret": FAKE_SECRET,
                         "inst_id": INST[0], "inst_name": INST[1], "timeout_sec": 5,
                         "status_report_secs": 10}})
        full_env = {"no_proxy": "*", "NO_PROXY": "*"}
        full_env.update(FAST if env is None else env)
        gp = start_gateway("-c", path, env=full_env)
        gp.wait_for_line("启动:监听")
        return gp, port

    return start


def status_requests(fake, path):
    return [r for r in fake.requests() if r["path"] == path]


def states(reqs, sn_key, active_key):
    return {json.loads(r["body"])[sn_key]: json.loads(r["body"])[active_key] for r in reqs}


@pytest.mark.parametrize("adapter", sorted(FORMATS))
def test_every_machine_reported_at_the_rhythm(adapter, ward, fake_platform):
    path, sn_key, active_key, sent_time = FORMATS[adapter]
    gp, port = ward(adapter, fake_platform.url)

    # Three machines a pass: two passes within a few seconds of a 0.5 s rhythm.
    assert fake_platform.wait_for(lambda f: len(status_requests(f, path)) >= 6, 10)
    first = status_requests(fake_platform, path)[:3]
    # bed-3 and bed-3b merge into bed-3 (the smaller key), whose row spells the number "sn-3".
    assert states(first, sn_key, active_key) == {"SN-1": True, "SN-2": False, "sn-3": False}
    if adapter == "hospital_v2":
        assert [r["sig_ok"] for r in first] == [True] * 3, first

    # bed-2's box delivers a reading: it counts as on standby from the next pass on.
    rec = {"id": "r1", "dev": "bed-2", "type": "bp", "ts": "2026-12-16T08:30:00+08:00",
           "bts": "2026-12-16T08:30:01+08:00", "data": {"sys": 120}}
    status, body = post_ingest(port, "bed-2", [rec], token=TOKEN)
    assert status == 200, body
    n = len(fake_platform.requests())
    assert fake_platform.wait_for(
        lambda f: any(json.loads(r["body"])[sn_key] == "SN-2" and json.loads(r["body"])[active_key]
                      for r in status_requests(f, path)[n:]), 10)
    reported = [json.loads(r["body"]) for r in status_requests(fake_platform, path)]
    sn2 = [b for b in reported if b[sn_key] == "SN-2" and b[active_key]][-1]
    assert sn2["lastRecordTime"] == sent_time

    # The shared serial number went out once a pass, and the count was logged once.
    assert count_lines(gp, DUP_LOG) == 1
    with urllib.request.urlopen("http://127.0.0.1:%d/status" % port, timeout=5) as r:
        st = json.loads(r.read())
    assert st["status_report_dup"] == 1
    assert st["status_report_ok"] >= 6 and st["status_report_fail"] == 0


@pytest.mark.parametrize("adapter,orginfo", [
    ("passthrough", None),
    ("mock", None),
    ("hospital_v1", {"status_report_enabled": False}),
])
def test_nothing_sent_for_other_adapters_or_with_the_switch_off(adapter, orginfo, ward,
                                                                fake_platform):
    gp, _ = ward(adapter, fake_platform.url, orginfo=orginfo)
    time.sleep(3)  # six periods; no box posts, so the platform hears nothing at all
    assert fake_platform.requests() == []
    assert count_lines(gp, "设备状态上报") == 0


def test_a_repeated_failure_is_logged_once(ward, fake_platform):
    path = FORMATS["hospital_v1"][0]
    fake_platform.script(default={"status": 503, "body": "busy"})
    gp, _ = ward("hospital_v1", fake_platform.url)
    failure = "设备状态上报失败: HTTP 503: busy"
    wait_for_count(gp, failure, 1, timeout=10)
    n = len(status_requests(fake_platform, path))
    assert fake_platform.wait_for(lambda f: len(status_requests(f, path)) >= n + 6, 10)
    assert count_lines(gp, failure) == 1

    # One clean pass in between: the same failure is news again.
    fake_platform.script(default={"status": 200, "json": {"code": 0}})
    n = len(status_requests(fake_platform, path))
    assert fake_platform.wait_for(lambda f: len(status_requests(f, path)) >= n + 6, 10)
    fake_platform.script(default={"status": 503, "body": "busy"})
    wait_for_count(gp, failure, 2, timeout=10)
