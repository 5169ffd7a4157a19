"""The vendor cloud's ledger-restore list through the real binary: the list is shown to anyone,
recording a restore run needs a console session, and the waiting boxes are re-enrolled one at
a time through the ordinary enrolment with what the list remembers, under this gateway's own
area codes. The list and its last run survive a restart."""

import json
import re
import time

import pytest

from conftest import api, api_login, free_port
from fake_box import FakeBox, free_box_ip

PASS = "restore-pass"
TOKEN = "box-token-lr"
NOT_LOGGED_IN = {"msg": "未登录或会话已过期,请先登录", "ok": False}
READ_ONLY = {"msg": "当前为只读模式,禁止写操作", "ok": False}

MAC_A = "fca05a000a01"
MAC_B = "fca05a000b02"


def call(port, method, path, body=None, cookie=None):
    return api(port, method, path, body, cookie)[:2]


def item(key, bed, sn, **kw):
    it = {"key": key, "devid": "old-" + bed, "bed": bed, "dept": "二楼A", "dept_code": "02",
          "sn": sn, "sn_draft": True, "dev_type": "费森尤斯", "dev_model": "4008S"}
    it.update(kw)
    return it


# As the old installation reported it: box A's MAC in colon form, box B's bare; a repeat of
# A, a record without a MAC and a box that is not here.
ITEMS = [
    item("FC:A0:5A:00:0A:01", "3", "SN-A", machine_no="M-3", treat_modes=["HDF", "HD"],
         port="/dev/ttyS1", lan_ip="192.168.8.3", serial_no="F-3", note="靠窗", at=1765000000),
    item(MAC_B, "4", "SN-B"),
    item("fc-a0-5a-00-0a-01", "5", "SN-A2"),
    {"devid": "old-6", "bed": "6", "sn": "SN-6"},
    item("00:11:22:33:44:55", "7", "SN-7"),
]
RESTORE_LIST = {"rev": 5, "src_gw": "GW-OLD", "at": 1765000100, "got_at": 1765000200,
                "items": ITEMS}


def norm_mac(key):
    mac = re.sub(r"[^0-9a-fA-F]", "", key or "").lower()
    return mac if len(mac) == 12 else ""


@pytest.fixture
def ward(start_gateway, write_config, workdir):
    """start(admin_pass) -> (process, port); the ledger and its state files live in the work
    directory."""
    def start(admin_pass=PASS):
        port = free_port()
        cfg = write_config({"listen": "127.0.0.1:%d" % port, "token": TOKEN,
                            "admin_pass": admin_pass,
                            "mapping_file": str(workdir / "mapping.json"),
                            "hospital": {"adapter": "passthrough", "inst_id": "H4401"}})
        gp = start_gateway("-c", cfg, env={"no_proxy": "*", "NO_PROXY": "*"})
        gp.wait_for_line("启动:监听")
        return gp, port

    return start


def seed(workdir, restore):
    # The control envelope that hands the list over is not wired yet: the list is placed where
    # the gateway keeps it (beside the ledger) before the gateway starts.
    text = restore if isinstance(restore, str) else json.dumps(restore, ensure_ascii=False, indent=2)
    (workdir / "ledgerrestore.json").write_text(text, encoding="utf-8")
    # An old row of this gateway has already numbered 二楼A as 01 (the list says 02). It has no
    # enrolment record, so its number and bed block nothing.
    (workdir / "mapping.json").write_text(json.dumps({"old-9": {
        "machine_no": "", "dept": "二楼A", "dept_code": "01", "bed": "9", "note": "", "ip": "",
        "equipment_id": "", "equipment_sn": "SN-OLD", "dev_type": "", "dev_model": "",
        "serial_no": "", "inst_id": "", "inst_name": "", "time_source": ""}},
        ensure_ascii=False, indent=2), encoding="utf-8")


def wait_pending(port, devids, timeout=10.0):
    deadline = time.monotonic() + timeout
    while True:
        status, body = call(port, "GET", "/api/pending")
        assert status == 200 and body["ok"], body
        if devids <= {r["devid"] for r in body["pending"]}:
            return body
        assert time.monotonic() < deadline, body
        time.sleep(0.1)


def plan(items, pending):
    """What the console does before it enrols: match items to pending boxes by MAC, once each,
    in this gateway's area codes. Returns [(item, devid, code)] and the skipped keys."""
    by_mac = {norm_mac(r.get("mac")): r["devid"] for r in pending["pending"] if norm_mac(r.get("mac"))}
    seen, out, skipped = set(), [], []
    for it in items:
        mac = norm_mac(it.get("key"))
        if not mac or mac in seen or mac not in by_mac:
            skipped.append(it.get("key", ""))
            seen.add(mac)
            continue
        seen.add(mac)
        code = pending["dept_codes"].get(it["dept"], it["dept_code"])
        out.append((it, by_mac[mac], code))
    return out, skipped


def test_list_is_shown_and_boxes_are_reenrolled_one_at_a_time(ward, workdir):
    seed(workdir, RESTORE_LIST)
    gp, port = ward()
    url = "http://127.0.0.1:%d/ingest" % port

    # Anyone may read the list, with any method but POST; it comes back as it was stored.
    want = dict(RESTORE_LIST, ok=True, done_at=0)
    for method in ("GET", "PUT", "DELETE"):
        assert call(port, method, "/api/ledger/restore") == (200, want), method

    # Recording a run and enrolling need a session.
    assert call(port, "POST", "/api/ledger/restore") == (403, NOT_LOGGED_IN)
    assert call(port, "POST", "/api/ledger/restore", cookie="neringw_sess=" + "ab" * 24) == (
        403, NOT_LOGGED_IN)
    assert "done_at" not in json.loads((workdir / "ledgerrestore.json").read_text(encoding="utf-8"))

    boxes = [FakeBox(free_box_ip(), devid, mac, TOKEN, gateway_url=url).start()
             for devid, mac in (("box-a", MAC_A), ("box-b", MAC_B))]
    try:
        for b in boxes:
            status, text = b.post([b.record()])
            assert status == 200, text
        pending = wait_pending(port, {"box-a", "box-b"})
        assert pending["dept_codes"] == {"二楼A": "01"}
        todo, skipped = plan(ITEMS, pending)
        assert [(it["key"], devid, code) for it, devid, code in todo] == [
            ("FC:A0:5A:00:0A:01", "box-a", "01"), (MAC_B, "box-b", "01")]
        assert skipped == ["fc-a0-5a-00-0a-01", "", "00:11:22:33:44:55"]

        def enrol_body(it, devid, code):
            return {"devid": devid, "confirm_shared": False, "bed": it["bed"], "dept": it["dept"],
                    "dept_code": code, "equipment_sn": it["sn"], "dev_type": it["dev_type"],
                    "dev_model": it["dev_model"], "machine_no": it.get("machine_no", ""),
                    "treat_modes": it.get("treat_modes", [])}

        assert call(port, "POST", "/api/activate", enrol_body(*todo[0])) == (403, NOT_LOGGED_IN)
        cookie = api_login(port, PASS)
        # This gateway's code for 二楼A wins: enrolment refuses the list's old 02 for it.
        it, devid, _ = todo[0]
        assert call(port, "POST", "/api/activate", enrol_body(it, devid, "02"), cookie) == (
            200, {"ok": False, "msg": "区域「二楼A」已固定为区域号 01,不能改成 02(同一个区域只能一个号)"})
        for it, devid, code in todo:
            assert call(port, "POST", "/api/activate", enrol_body(it, devid, code), cookie) == (
                200, {"ok": True, "medins_sn": it["sn"]}), devid
        # Running the restore again fails device by device, changing nothing.
        assert call(port, "POST", "/api/activate", enrol_body(*todo[0]), cookie) == (
            200, {"ok": False, "msg": "该设备已激活过,勿重复激活"})

        before = int(time.time())
        assert call(port, "POST", "/api/ledger/restore", cookie=cookie) == (200, {"ok": True})
        status, shown = call(port, "GET", "/api/ledger/restore")
        assert status == 200 and before <= shown["done_at"] <= int(time.time()) + 1
        assert dict(shown, done_at=0) == want  # the items stay: the restore may be run again
        on_disk = json.loads((workdir / "ledgerrestore.json").read_text(encoding="utf-8"))
        assert on_disk == dict(RESTORE_LIST, done_at=shown["done_at"])

        status, pend = call(port, "GET", "/api/pending")
        assert not {"box-a", "box-b"} & {r["devid"] for r in pend["pending"]}
        rows = {d["devid"]: d for d in call(port, "GET", "/api/ledger")[1]["devices"]}
        a = rows["box-a"]
        assert a["activated"] and a["mac"] == MAC_A
        assert {k: a["meta"].get(k) for k in ("dept", "dept_code", "bed", "equipment_sn", "sn_draft",
                                               "machine_no", "treat_modes", "dev_type", "dev_model")} == {
            "dept": "二楼A", "dept_code": "01", "bed": "3", "equipment_sn": "SN-A", "sn_draft": True,
            "machine_no": "M-3", "treat_modes": ["HD", "HDF"], "dev_type": "费森尤斯",
            "dev_model": "4008S"}
        assert (rows["box-b"]["meta"]["bed"], rows["box-b"]["meta"]["dept_code"]) == ("4", "01")
    finally:
        for b in boxes:
            b.stop()

    # The list and its last run survive a restart.
    assert gp.stop() == 0
    gp, port = ward()
    assert call(port, "GET", "/api/ledger/restore") == (200, dict(want, done_at=shown["done_at"]))


def test_empty_or_unreadable_list_and_read_only_mode(ward, workdir):
    empty = {"at": 0, "done_at": 0, "got_at": 0, "items": [], "ok": True, "rev": 0, "src_gw": ""}
    seed(workdir, '{"rev": 5, "items": [')
    gp, port = ward(admin_pass="")
    assert call(port, "GET", "/api/ledger/restore") == (200, empty)
    # Without an administrator password nothing may be changed, not even the run's time.
    assert call(port, "POST", "/api/ledger/restore") == (403, READ_ONLY)
    assert gp.stop() == 0

    # With a session but no list, a run is not recorded and no file is written over.
    (workdir / "ledgerrestore.json").unlink()
    gp, port = ward()
    cookie = api_login(port, PASS)
    assert call(port, "POST", "/api/ledger/restore", cookie=cookie) == (200, {"ok": True})
    assert call(port, "GET", "/api/ledger/restore") == (200, empty)
    assert not (workdir / "ledgerrestore.json").exists()
