"""Two operators enrolling two boxes into one bed at the same moment, through the real binary
and two fake boxes: exactly one wins, the other is told who holds the bed, and the mapping file
holds one row. (A box's whole life from first reading to removal is in test_box_ops.py.)"""

import json
import threading
import time

import pytest

from conftest import FAKE_ACCESS_KEY, FAKE_SECRET, api, api_login, free_port
from fake_box import FakeBox, free_box_ip

PASS = "ward-pass"
TOKEN = "box-token-7"


def call(port, method, path, body=None, cookie=None):
    return api(port, method, path, body, cookie)[:2]


def login(port):
    return api_login(port, PASS)


def pending_row(port, devid):
    status, body = call(port, "GET", "/api/pending")
    assert status == 200 and body["ok"], body
    rows = [r for r in body["pending"] if r["devid"] == devid]
    return rows[0] if rows else None


def wait_pending(port, devid, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        row = pending_row(port, devid)
        if row is not None:
            return row
        time.sleep(0.1)
    raise AssertionError("%s never showed up as pending" % devid)


@pytest.fixture
def ward(start_gateway, write_config, workdir, fake_platform):
    port = free_port()
    mapping = workdir / "mapping.json"
    cfg = {"listen": "127.0.0.1:%d" % port, "token": TOKEN, "admin_pass": PASS,
           "mapping_file": str(mapping),
           "hospital": {"adapter": "hospital_v2", "url": fake_platform.url + "/",
                        "access_key": FAKE_ACCESS_KEY, "secret": FAKE_SECRET,
                        "inst_id": "H4403", "inst_name": "测试医院", "rate_limit_max": -1}}
    gp = start_gateway("-c", write_config(cfg), env={"no_proxy": "*", "NO_PROXY": "*"})
    gp.wait_for_line("启动:监听")
    return gp, port, mapping


def test_two_operators_enrolling_into_one_bed_at_once(ward):
    gp, port, mapping = ward
    url = "http://127.0.0.1:%d/ingest" % port
    boxes = [FakeBox(free_box_ip(), "box-10%d" % i, "fca05a00001%d" % i, TOKEN, gateway_url=url)
             for i in range(2)]
    for b in boxes:
        b.start()
    try:
        for b in boxes:
            assert b.post([b.record(None, "status")])[0] == 200
            wait_pending(port, b.devid)
        cookie = login(port)
        results = [None, None]
        go = threading.Barrier(2)

        def enrol(i):
            body = {"devid": boxes[i].devid, "bed": "12", "dept": "二区",
                    "equipment_sn": "SN-B%d" % i}
            go.wait()
            results[i] = call(port, "POST", "/api/activate", body, cookie)[1]

        threads = [threading.Thread(target=enrol, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(20)
        assert sorted(r["ok"] for r in results) == [False, True], results
        loser = [r for r in results if not r["ok"]][0]
        winner = boxes[[r["ok"] for r in results].index(True)].devid
        assert loser["msg"] == "区域「二区」(01) 床号 12 已被设备 %s 占用,同一区域内床号不能重复" % winner
        assert list(json.loads(mapping.read_text(encoding="utf-8"))) == [winner]
    finally:
        for b in boxes:
            b.stop()
