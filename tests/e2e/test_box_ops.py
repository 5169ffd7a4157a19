"""Boxes through the real binary: fake boxes on loopback addresses of their own post readings,
show up as pending with the placement they report about themselves, are enrolled, forwarded
through hospital_v2, edited, finalised and removed; box operations reach each box's face at
<its address>:8088, carry its write token only to writing calls, keep that token from readers,
confirm an access restriction, and keep the token out of every message and log line."""

import json
import sys
import time
from pathlib import Path

import pytest

from conftest import FAKE_ACCESS_KEY, FAKE_SECRET, api, api_login, free_port

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "fakes"))
from fake_box import FakeBox, free_box_ip  # noqa: E402

GW_TOKEN = "gw-ingest-token"
PASS = "box-ops-pass"
INST = ("H0042", "第四十二医院")
NOT_LOGGED_IN = {"msg": "未登录或会话已过期,请先登录", "ok": False}
PLACEMENT = {"bed": " 7 ", "machine_no": "M-07", "dept": "一区", "treat_modes": "HDF,HD,XX",
             "equipment_sn": "SN-0007", "brand": "fresenius", "model": "4008S", "src": "real"}


def call(port, method, path, doc=None, cookie=None):
    return api(port, method, path, doc, cookie)


def login(port):
    return api_login(port, PASS)


def box_op(port, devid, op, params=None, cookie=None):
    doc = {"devid": devid, "op": op}
    if params is not None:
        doc["params"] = params
    return call(port, "POST", "/api/box/op", doc, cookie)


def pending(port):
    status, body, _ = call(port, "GET", "/api/pending")
    assert status == 200 and body["ok"] is True, body
    return {row["devid"]: row for row in body["pending"]}


@pytest.fixture
def ward(start_gateway, write_config, workdir, fake_platform):
    """ward() -> (gateway process, port, mapping file path): a gateway with a console password,
    a mapping file and hospital_v2 towards the fake platform."""
    mapping = workdir / "ledger" / "mapping.json"
    mapping.parent.mkdir()

    def start():
        port = free_port()
        cfg = {"listen": "127.0.0.1:%d" % port, "token": GW_TOKEN, "admin_pass": PASS,
               "mapping_file": str(mapping),
               "hospital": {"adapter": "hospital_v2", "url": fake_platform.url + "/",
                            "access_key": FAKE_ACCESS_KEY, "secret": FAKE_SECRET,
                            "inst_id": INST[0], "inst_name": INST[1], "rate_limit_max": -1,
                            "timeout_sec": 5}}
        gp = start_gateway("-c", write_config(cfg), env={"no_proxy": "*", "NO_PROXY": "*"})
        gp.wait_for_line("启动:监听")
        return gp, port, mapping

    return start


@pytest.fixture
def boxes():
    """boxes(n, **kw) -> n started FakeBoxes, each on its own loopback address; all stopped at
    teardown."""
    started = []

    def make(devid, mac, port, token="box-own-token", placement=None, **kw):
        # Each box's face has a token of its own; its posts carry the gateway's.
        box = FakeBox(free_box_ip(), devid, mac, token, "http://127.0.0.1:%d/ingest" % port,
                      placement=placement, post_token=GW_TOKEN, **kw).start()
        started.append(box)
        return box

    yield make
    for box in started:
        box.stop()


def post_ok(box, **rec):
    status, text = box.post([box.record(**rec)])
    assert status == 200, text


def wait_platform(fake, pred, timeout=15.0):
    assert fake.wait_for(lambda f: any(pred(r) for r in f.requests()), timeout), \
        [r["path"] for r in fake.requests()]
    return [r for r in fake.requests() if pred(r)]


def mapping_row(**kw):
    """A ledger row in the field order of the mapping file (fields written only when set are
    given by the caller)."""
    row = {"machine_no": "", "dept": "", "bed": "", "note": "", "ip": "", "equipment_id": "",
           "equipment_sn": "", "dev_type": "", "dev_model": "", "serial_no": "",
           "inst_id": "", "inst_name": "", "time_source": ""}
    row.update(kw)
    order = ["machine_no", "dept", "dept_code", "bed", "note", "ip", "equipment_id",
             "equipment_sn", "equipment_sn_managed", "sn_draft", "sn_pub_at", "dev_type",
             "dev_model", "serial_no", "treat_modes", "inst_id", "inst_name", "time_source"]
    return {k: row[k] for k in order if k in row}


def mapping_text(rows):
    return json.dumps({k: rows[k] for k in sorted(rows)}, ensure_ascii=False, indent=2)


def test_box_from_first_reading_to_removal(ward, boxes, fake_platform):
    gp, port, mapping = ward()
    box = boxes("bed-07", "AA:BB:CC:00:00:07", port, placement=PLACEMENT)
    post_ok(box)

    # Pending, with what the box reports about itself (read from its own face, after checking
    # that the box answering there is this one).
    row = pending(port)["bed-07"]
    assert row["ip"] == box.ip and row["mac"] == "aabbcc000007"
    assert row["box"] == {"bed": "7", "machine_no": "M-07", "dept": "一区",
                          "treat_modes": ["HD", "HDF"], "equipment_sn": "SN-0007",
                          "brand": "fresenius", "model": "4008S", "src": "real",
                          "dev_type": "费森尤斯"}
    assert [r["path"] for r in box.requests()][:2] == ["/probe", "/config"]

    # Enrolment.
    cookie = login(port)
    status, body, _ = call(port, "POST", "/api/activate",
                           {"devid": "bed-07", "bed": "7", "dept": "一区", "machine_no": "M-07",
                            "equipment_sn": "SN-0007", "treat_modes": ["HDF", "HD"],
                            "dev_type": "费森尤斯", "dev_model": "4008S"}, cookie)
    assert (status, body) == (200, {"ok": True, "medins_sn": "SN-0007"})
    enrolled = mapping_row(machine_no="M-07", dept="一区", dept_code="01", bed="7",
                           equipment_sn="SN-0007", sn_draft=True, dev_type="费森尤斯",
                           dev_model="4008S", treat_modes=["HD", "HDF"])
    assert mapping.read_text(encoding="utf-8") == mapping_text({"bed-07": enrolled})
    activations = json.loads((mapping.parent / "activations.json").read_text(encoding="utf-8"))
    assert activations["devices"]["bed-07"]["mac"] == "aabbcc000007"
    assert "bed-07" not in pending(port)

    # Its next readings go upstream with its insurance number and the ward's institution.
    post_ok(box, rid="t-1", type_="treat", data={"qb": 250})
    [sent] = wait_platform(fake_platform, lambda r: r["path"] == "/machine/box-treat")
    doc = json.loads(sent["body"])
    assert (doc["id"], doc["equId"], doc["devSn"], doc["medinsCode"], doc["ip"]) == \
           ("t-1", "bed-07", "SN-0007", INST[0], box.ip)
    assert sent["sig_ok"] is True, sent.get("sig_error")

    # Edited: a new bed and number while the number is still provisional.
    status, body, _ = call(port, "POST", "/api/mapping/update",
                           {"devid": "bed-07", "bed": "8", "dept": "一区", "machine_no": "M-07",
                            "equipment_sn": "SN-0008", "treat_modes": ["HD"],
                            "dev_type": "费森尤斯", "dev_model": "4008S"}, cookie)
    assert (status, body) == (200, {"ok": True})
    edited = dict(enrolled, bed="8", equipment_sn="SN-0008", treat_modes=["HD"])
    assert mapping.read_text(encoding="utf-8") == mapping_text({"bed-07": edited})

    # Finalised.
    status, body, _ = call(port, "POST", "/api/device/publish", {"devid": "bed-07"}, cookie)
    assert status == 200 and body["ok"] is True and body["equipment_sn"] == "SN-0008"
    assert abs(body["sn_pub_at"] - time.time()) < 60
    final = mapping_row(**{k: v for k, v in edited.items() if k != "sn_draft"},
                        sn_pub_at=body["sn_pub_at"])
    assert mapping.read_text(encoding="utf-8") == mapping_text({"bed-07": final})

    post_ok(box, rid="t-2", type_="treat", data={"qb": 260})
    [sent] = wait_platform(fake_platform, lambda r: json.loads(r["body"]).get("id") == "t-2")
    assert json.loads(sent["body"])["devSn"] == "SN-0008"

    # Removed: the row goes, and the box, still reporting, is pending again.
    status, body, _ = call(port, "POST", "/api/mapping/delete", {"devid": "bed-07"}, cookie)
    assert (status, body) == (200, {"ok": True})
    assert mapping.read_text(encoding="utf-8") == "{}"
    post_ok(box)
    row = pending(port)["bed-07"]
    assert row["ip"] == box.ip and row["box"]["bed"] == "7"


def test_operations_reach_each_box_with_its_own_token(ward, boxes):
    gp, port, _ = ward()
    a = boxes("box-a", "AA:BB:CC:00:00:0A", port, token="token-of-a")
    b = boxes("box-b", "AA:BB:CC:00:00:0B", port, token="token-of-b")
    post_ok(a)
    post_ok(b)
    cookie = login(port)

    # Reading operations need no session and carry no token.
    for box in (a, b):
        status, body, _ = box_op(port, " %s " % box.devid, " probe ")
        assert status == 200 and body["ok"] is True, body
        assert (body["http"], body["ip"], body["ctype"]) == (200, box.ip, "application/json")
        assert json.loads(body["body"])["box_id"] == box.mac
        [probe] = box.requests("/probe")
        assert "token" not in probe["query"]

    # A writing operation needs a session; refused, nothing reaches the box.
    a.clear()
    status, body, _ = box_op(port, "box-a", "stop")
    assert (status, body) == (403, NOT_LOGGED_IN)
    assert a.requests() == []

    # With one, the gateway asks the box for its own token and sends only the parameters the
    # operation takes.
    status, body, _ = box_op(port, "box-b", "start",
                             {"src": "sim", "url": " ", "foo": "1", "token": "mine"}, cookie)
    assert status == 200 and body["ok"] is True and body["http"] == 200, body
    [start] = b.requests("/start")
    assert start["query"] == {"src": "sim", "token": "token-of-b"} and start["token_ok"]
    assert start["method"] == "POST" and start["body"] == ""
    assert b.running == 1 and b.placement["src"] == "sim"
    status, body, _ = box_op(port, "box-a", "sta-off", {}, cookie)
    assert a.requests("/cfg/wifi-sta")[0]["query"] == {"off": "1", "token": "token-of-a"}

    # The box's /config answer keeps its token from a caller who cannot write.
    status, body, _ = box_op(port, "box-a", "config")
    assert status == 200 and body["ok"] is True
    assert "token" not in json.loads(body["body"]) and "token-of-a" not in json.dumps(body)
    status, body, _ = box_op(port, "box-a", "config", cookie=cookie)
    assert json.loads(body["body"])["token"] == "token-of-a"

    # Unknown operations and devices.
    assert box_op(port, "box-a", "reboot")[:2] == (200, {"ok": False, "msg": "未知操作"})
    assert box_op(port, "a/b", "probe")[:2] == (200, {"ok": False, "msg": "devid 非法"})
    assert box_op(port, "nobody", "probe")[:2] == (
        200, {"ok": False, "msg": "设备不在台账(仅已激活设备可操作)"})


def test_access_restriction_is_confirmed(ward, boxes):
    gp, port, _ = ward()
    box = boxes("box-r", "AA:BB:CC:00:00:0C", port)
    post_ok(box)
    cookie = login(port)

    status, body, _ = box_op(port, "box-r", "cfg-access", {"on": "1"}, cookie)
    assert status == 200 and body["ok"] is True, body
    assert json.loads(body["body"]) == {"ok": 1, "access_only_gateway": 1, "access_pending": ""}
    assert (box.only_gateway, box.pending) == (1, "")
    paths = [(r["path"], sorted(r["query"])) for r in box.requests() if r["path"] != "/config"]
    assert paths == [("/cfg/access", ["on", "token"]), ("/probe", []),
                     ("/cfg/access", ["confirm", "token"])]
    # The check and the confirmation each went over a connection that was then closed.
    assert [r["connection"].lower() for r in box.requests()][-2:] == ["close", "close"]

    # A box that does not say it applied the restriction is not confirmed.
    box.script("/cfg/access", times=1, json={"ok": 1, "access_only_gateway": 1})
    status, body, _ = box_op(port, "box-r", "cfg-access", {"on": "1"}, cookie)
    assert (status, body) == (200, {"ok": False, "msg": "盒子未确认访问限制已生效"})

    status, body, _ = box_op(port, "box-r", "cfg-access", {"on": "0"}, cookie)
    assert body["ok"] is True and box.only_gateway == 0


def test_unreachable_box_messages_carry_no_secrets(ward, boxes):
    gp, port, _ = ward()
    box = boxes("box-x", "AA:BB:CC:00:00:0D", port, token="the-box-secret")
    post_ok(box)
    cookie = login(port)
    box.script("/cfg/wifi", reset=True)

    status, body, _ = box_op(port, "box-x", "cfg-wifi", {"ssid": "ward", "key": "wifi-secret"},
                             cookie)
    assert status == 200 and body["ok"] is False
    assert body["msg"].startswith("盒子不可达(%s:8088): POST http://%s:8088/cfg/wifi:"
                                  % (box.ip, box.ip)), body["msg"]

    box.stop()
    status, body, _ = box_op(port, "box-x", "stop", {}, cookie)
    assert body["ok"] is False and body["msg"].startswith("盒子不可达(%s:8088): " % box.ip)

    gp.wait_for_line("盒子操作: stop 失败")
    for secret in ("the-box-secret", "wifi-secret", GW_TOKEN, "token=", "key="):
        assert not any(secret in line for line in gp.lines), secret
