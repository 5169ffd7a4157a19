"""The device ledger through the real binary: enrolment with its area codes and refusals, the
ledger and pending lists, edits, finalising a serial number, the device type from the
collector, unbinding, what survives a restart, and the boxes' hardware descriptions."""

import json
import time

import pytest

from conftest import api, api_login, free_port, post_ingest, wait_for_count

PASS = "ledger-pass"


def call(port, method, path, body=None, cookie=None):
    return api(port, method, path, body, cookie)[:2]


def login(port):
    return api_login(port, PASS)


@pytest.fixture
def gateway(start_gateway, write_config, workdir):
    """start() -> (process, port, cookie); the ledger file lives in the work directory."""
    port = free_port()
    cfg = write_config({
        "listen": "127.0.0.1:%d" % port,
        "admin_pass": PASS,
        "mapping_file": str(workdir / "mapping.json"),
        "hospital": {"adapter": "passthrough", "inst_id": "H4401"},
    })

    def start():
        gp = start_gateway("-c", cfg, env={"no_proxy": "*", "NO_PROXY": "*"})
        gp.wait_for_line("启动:监听")
        return gp, port, login(port)

    return start


def ledger_file(workdir):
    return json.loads((workdir / "mapping.json").read_text(encoding="utf-8"))


def test_enrol_edit_publish_collector_unbind(gateway, workdir):
    gp, port, cookie = gateway()
    enrol = {"devid": "d1", "bed": " 1 ", "dept": "A区", "equipment_sn": " SN-1 ",
             "treat_modes": ["HDF", "HD", "x"]}

    # Changes need a console session; the lists are open.
    assert call(port, "POST", "/api/activate", enrol)[0] == 403
    assert call(port, "GET", "/api/activate", cookie=cookie)[0] == 405

    assert call(port, "POST", "/api/activate", enrol, cookie) == (
        200, {"ok": True, "medins_sn": "SN-1"})
    wait_for_count(gp, "设备已激活:devid=d1 医保SN=SN-1", 1)
    refusals = [
        ({"devid": "d2", "bed": "01", "dept": "A区", "equipment_sn": "SN-2"},
         "区域「A区」(01) 床号 01 已被设备 d1 占用,同一区域内床号不能重复"),
        ({"devid": "d2", "bed": "2", "dept": "A区", "dept_code": "05", "equipment_sn": "SN-2"},
         "区域「A区」已固定为区域号 01,不能改成 05(同一个区域只能一个号)"),
        ({"devid": "d2", "bed": "2", "dept_code": "03", "equipment_sn": "SN-2"},
         "没填区域时区域号固定为 00;要用 03 请先填写区域名"),
        ({"devid": "d2", "bed": "2", "equipment_sn": "SN 2"},
         "设备医保SN 只能是字母/数字/符号且不能含空格,最多 100 位"),
        ({"devid": "d2", "bed": "2", "equipment_sn": "SN-1"},
         "设备医保SN SN-1 已被设备 d1 占用,不能重复"),
        ({"devid": "d1", "bed": "9", "equipment_sn": "SN-9"}, "该设备已激活过,勿重复激活"),
    ]
    for body, msg in refusals:
        assert call(port, "POST", "/api/activate", body, cookie) == (200, {"ok": False, "msg": msg})
    assert call(port, "POST", "/api/activate",
                {"devid": "d2", "bed": "1", "dept": "B区", "equipment_sn": "SN-2"}, cookie)[1]["ok"]

    status, led = call(port, "GET", "/api/ledger")
    assert status == 200 and led["ok"] is True
    assert [d["devid"] for d in led["devices"]] == ["d1", "d2"]
    d1 = led["devices"][0]
    assert d1["meta"]["dept_code"] == "01" and d1["meta"]["sn_draft"] is True
    assert d1["meta"]["treat_modes"] == ["HD", "HDF"]
    assert d1["activated"] is True and d1["activated_at"] > 0 and d1["no_mac"] is True
    assert led["dept_codes"] == {"A区": "01", "B区": "02"}
    assert led["next_dept_code"] == "03"
    assert led["medins_prefix"] == "4401"
    assert led["dept_options"] == ["A区", "B区"]
    assert led["boot_at"] > 0

    # Edit while provisional, then finalise: the number is fixed from then on.
    assert call(port, "POST", "/api/mapping/update",
                {"devid": "d1", "bed": "3", "dept": "A区", "equipment_sn": "SN-1b"}, cookie) == (
        200, {"ok": True})
    status, pub = call(port, "POST", "/api/device/publish", {"devid": "d1"}, cookie)
    assert pub["ok"] is True and pub["equipment_sn"] == "SN-1b" and pub["sn_pub_at"] > 0
    time.sleep(1.1)
    assert call(port, "POST", "/api/device/publish", {"devid": "d1"}, cookie)[1] == pub
    assert call(port, "POST", "/api/mapping/update",
                {"devid": "d1", "bed": "3", "dept": "A区", "equipment_sn": "SN-X"}, cookie)[1]["ok"]
    row = ledger_file(workdir)["d1"]
    assert (row["equipment_sn"], row["bed"], row.get("sn_draft"), row["sn_pub_at"]) == (
        "SN-1b", "3", None, pub["sn_pub_at"])

    assert call(port, "POST", "/api/mapping/collector",
                {"devid": "d1", "dev_type": "费森尤斯", "dev_model": "4008S"}, cookie) == (
        200, {"ok": True, "dev_type": "费森尤斯", "dev_model": "4008S"})
    assert ledger_file(workdir)["d1"]["dev_model"] == "4008S"

    # What was enrolled survives a restart.
    assert gp.stop() == 0
    gp, port, cookie = gateway()
    status, led = call(port, "GET", "/api/ledger")
    assert [(d["devid"], d["activated"]) for d in led["devices"]] == [("d1", True), ("d2", True)]

    assert call(port, "POST", "/api/mapping/delete", {"devid": "d1"}, cookie) == (200, {"ok": True})
    assert call(port, "POST", "/api/mapping/delete", {"devid": "d1"}, cookie) == (200, {"ok": True})
    assert "d1" not in ledger_file(workdir)
    assert [d["devid"] for d in call(port, "GET", "/api/ledger")[1]["devices"]] == ["d2"]


def test_pending_lists_a_box_seen_by_ingest(gateway):
    gp, port, cookie = gateway()
    ts = "2026-12-16T08:00:00Z"
    status, body = post_ingest(port, "box-p1", [{"id": "r1", "dev": "box-p1", "type": "bp",
                                                 "ts": ts, "bts": ts, "data": {"sys": 120}}])
    assert status == 200, body
    started = time.monotonic()
    status, pend = call(port, "GET", "/api/pending")
    # Reads of the boxes themselves never hold the list longer than one read time-out.
    assert time.monotonic() - started < 6
    assert status == 200 and pend["ok"] is True
    assert [p["devid"] for p in pend["pending"]] == ["box-p1"]
    assert pend["pending"][0]["ip"] == "127.0.0.1"
    assert pend["next_dept_code"] == "01" and pend["dept_codes"] == {}
    assert "boot_at" not in pend
    # Enrolled, it leaves the pending list.
    assert call(port, "POST", "/api/activate",
                {"devid": "box-p1", "bed": "1", "equipment_sn": "S-P1"}, cookie)[1]["ok"]
    assert call(port, "GET", "/api/pending")[1]["pending"] == []
    row = call(port, "GET", "/api/ledger")[1]["devices"][0]
    assert (row["devid"], row["ip"], row["activated"]) == ("box-p1", "127.0.0.1", True)
    assert row["last_report_at"] > 0 and row["last_ts"] != ""


def test_box_hw_lookup(gateway):
    gp, port, cookie = gateway()
    assert call(port, "GET", "/api/box/hw") == (200, {"ok": False, "msg": "缺少设备号"})
    assert call(port, "GET", "/api/box/hw?id=" + "a" * 65) == (200, {"ok": False, "msg": "缺少设备号"})
    assert call(port, "GET", "/api/box/hw?devid=box-1") == (200, {"ok": True, "hw": None, "at": 0})
