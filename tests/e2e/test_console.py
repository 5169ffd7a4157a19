"""The operators' view through the real binary: the access matrix of the routes that exist,
login and logout with their cookie, read-only mode, the wrong-password pause that must not
starve ingest, and readings that travel to the fake platform and then show in /status,
/api/devices, the forward log and its detail."""

import http.client
import json
import sys
import threading
import time
from pathlib import Path

import pytest

from conftest import free_port

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "fakes"))
from fake_platform import FakePlatform  # noqa: E402

PASS = "s3cret-pass"
NOT_LOGGED_IN = {"msg": "未登录或会话已过期,请先登录", "ok": False}


def call(port, method, path, body=None, cookie=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=15)
    h = dict(headers or {})
    if cookie:
        h["Cookie"] = cookie
    data = body.encode() if isinstance(body, str) else body
    conn.request(method, path, body=data, headers=h)
    resp = conn.getresponse()
    raw = resp.read().decode("utf-8", "replace")  # the workbook downloads are binary
    out = (resp.status, raw, resp.getheader("Set-Cookie"), resp.getheader("Content-Type"))
    conn.close()
    return out


def jcall(port, method, path, body=None, cookie=None):
    status, raw, set_cookie, _ = call(port, method, path, body, cookie)
    return status, json.loads(raw), set_cookie


def login(port, password=PASS):
    status, body, set_cookie = jcall(port, "POST", "/api/login", json.dumps({"pass": password}))
    assert (status, body) == (200, {"ok": True}), body
    return set_cookie.split(";")[0]


@pytest.fixture
def console(start_gateway, write_config):
    def start(admin_pass=PASS, hospital=None, extra=None):
        port = free_port()
        cfg = {"listen": "127.0.0.1:%d" % port, "admin_pass": admin_pass, "gateway_id": "GW-7",
               "hospital": hospital or {"adapter": "passthrough"}}
        cfg.update(extra or {})
        # Every forward goes straight to the loopback fake, whatever proxy the machine has.
        gp = start_gateway("-c", write_config(cfg), env={"no_proxy": "*", "NO_PROXY": "*"})
        gp.wait_for_line("启动:监听")
        return gp, port

    return start


READ_GUARDED = ["/api/forward/logs", "/api/forward/logs/detail?seq=1", "/api/forward/history",
                "/api/box/history?devid=dev-1", "/api/dead-letter"]
OPEN = ["/", "/status", "/metrics", "/api/devices", "/api/pending", "/api/ledger", "/api/box/hw?id=dev-1",
        "/api/ledger.xlsx", "/api/import-template.xlsx", "/api/service-switches", "/api/ledger/restore"]
# POSTed with a JSON body: refused by the guard, or answered by the handler itself.
WRITE_GUARDED = [("/api/activate", {}), ("/api/mapping/update", {}), ("/api/mapping/delete", {}),
                 ("/api/mapping/collector", {}), ("/api/device/publish", {}),
                 ("/api/xlsx/parse", {}), ("/api/box/op", {"devid": "dev-1", "op": "stop"}),
                 ("/api/org", {"inst_id": 5}), ("/api/time-default", {}), ("/api/hospital-url", {}),
                 ("/api/adapter", {}), ("/api/box-creds", {}), ("/api/vendor-token", {}),
                 ("/api/max-body", {}), ("/api/upstreams", {}), ("/api/service-switches", {}),
                 ("/api/replay", {}), ("/api/queue-spill", {"dir": "relative/q"}),
                 ("/api/dead-letter/requeue", {}), ("/api/ledger/restore", {})]
# Reading a box is open; only its changing operations need a session.
BOX_READ = ("/api/box/op", {"devid": "dev-1", "op": "state"})
READ_ONLY = {"msg": "当前为只读模式,禁止写操作", "ok": False}


class TestAccessMatrix:
    # state -> whether the read-guarded routes answer (True) or refuse with 403.
    STATES = {"no password": True, "no session": False, "valid session": True,
              "unknown or expired session": False}

    @pytest.mark.parametrize("state", list(STATES))
    def test_routes_in_each_state(self, console, state):
        gp, port = console(admin_pass="" if state == "no password" else PASS)
        cookie = None
        if state == "valid session":
            cookie = login(port)
        elif state == "unknown or expired session":
            cookie = "neringw_sess=" + "ab" * 24
        for path in READ_GUARDED + OPEN:
            status, raw, _, _ = call(port, "GET", path, cookie=cookie)
            if path in OPEN or self.STATES[state]:
                assert status == 200, (path, raw)
            else:
                assert (status, json.loads(raw)) == (403, NOT_LOGGED_IN), path
        for path, body in WRITE_GUARDED + [BOX_READ]:
            status, answer, _ = jcall(port, "POST", path, json.dumps(body), cookie=cookie)
            if state == "valid session" or (path, body) == BOX_READ:
                # Past the guard: the handler's own answer to an incomplete request.
                assert status != 403 and answer not in (NOT_LOGGED_IN, READ_ONLY), (path, answer)
            elif state == "no password":
                assert (status, answer) == (403, READ_ONLY), path
            else:
                assert (status, answer) == (403, NOT_LOGGED_IN), path
        status, body, _ = jcall(port, "GET", "/api/session", cookie=cookie)
        assert (status, body) == (200, {"gateway_id": "GW-7", "logged_in": state == "valid session",
                                        "need_pass": state != "no password", "ok": True})
        # Login is a JSON route in every state: other methods 405, 2 MiB bodies 400.
        assert jcall(port, "GET", "/api/login", cookie=cookie)[:2] == (
            405, {"msg": "只支持 POST", "ok": False})
        assert jcall(port, "POST", "/api/login", "x" * (2 << 20), cookie=cookie)[:2] == (
            400, {"msg": "请求体不是合法 JSON", "ok": False})
        status, body, set_cookie = jcall(port, "POST", "/api/logout", cookie=cookie)
        assert (status, body) == (200, {"ok": True})
        assert set_cookie == "neringw_sess=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"


class TestLogin:
    def test_login_cookie_logout_and_wrong_password(self, console):
        gp, port = console()
        status, body, set_cookie = jcall(port, "POST", "/api/login",
                                         json.dumps({"pass": "  %s  " % PASS}))
        assert (status, body) == (200, {"ok": True})
        token = set_cookie.split(";")[0].split("=", 1)[1]
        assert len(token) == 48 and all(c in "0123456789abcdef" for c in token)
        assert set_cookie == "neringw_sess=%s; Path=/; Max-Age=43200; HttpOnly; SameSite=Lax" % token
        cookie = "neringw_sess=" + token
        assert jcall(port, "GET", "/api/forward/logs", cookie=cookie)[0] == 200
        # Only the first cookie of that name counts.
        assert jcall(port, "GET", "/api/forward/logs", cookie="neringw_sess=zz; " + cookie)[:2] == (
            403, NOT_LOGGED_IN)
        assert jcall(port, "POST", "/api/logout", cookie=cookie)[0] == 200
        assert jcall(port, "GET", "/api/forward/logs", cookie=cookie)[:2] == (403, NOT_LOGGED_IN)

        t0 = time.monotonic()
        assert jcall(port, "POST", "/api/login", json.dumps({"pass": "nope"}))[:2] == (
            401, {"msg": "密码错误", "ok": False})
        assert time.monotonic() - t0 >= 0.95

    def test_read_only_mode(self, console):
        gp, port = console(admin_pass="")
        assert jcall(port, "POST", "/api/login", json.dumps({"pass": "x"}))[:2] == (
            400, {"msg": "网关未设置管理密码,当前为只读模式,无需登录", "ok": False})

    def test_wrong_password_flood_does_not_starve_ingest(self, console):
        gp, port = console()
        answers = []

        def wrong():
            answers.append(jcall(port, "POST", "/api/login", json.dumps({"pass": "bad"}))[0])

        threads = [threading.Thread(target=wrong) for _ in range(60)]
        for t in threads:
            t.start()
        time.sleep(0.2)  # the wrong attempts are now all waiting out their pause
        t0 = time.monotonic()
        body = json.dumps({"ver": "1", "batch": [{"id": "r1", "type": "treat"}]})
        status, raw, _, _ = call(port, "POST", "/ingest", body, headers={"X-Device-Id": "dev-9"})
        assert (status, raw) == (200, '{"n":1,"ok":true}\n')
        assert time.monotonic() - t0 < 0.9
        for t in threads:
            t.join(timeout=20)
        assert answers == [401] * 60


def test_readings_show_in_status_devices_and_forward_log(console, workdir):
    # dev-1 is a ledger row and enrolled (the enrolment API comes later: the files are written
    # as the gateway writes them).
    (workdir / "mapping.json").write_text(json.dumps({"dev-1": {"dept": "一区", "bed": "3"}},
                                                     ensure_ascii=False, indent=2))
    (workdir / "activations.json").write_text(json.dumps({"devices": {"dev-1": {"at": 1}}}))
    fake = FakePlatform()
    fake.start()
    try:
        gp, port = console(hospital={"adapter": "passthrough", "url": fake.url + "/up",
                                     "rate_limit_max": -1},
                           extra={"mapping_file": str(workdir / "mapping.json")})
        body = json.dumps({"ver": "1", "dev": "dev-1", "batch": [
            {"id": "a1", "type": "treat", "ts": "2026-12-16T08:00:00+08:00", "data": {"state": "run"}},
            {"id": "a2", "type": "bp", "ts": "2026-12-16T08:00:01+08:00"}]})
        status, raw, _, _ = call(port, "POST", "/ingest", body, headers={"X-Device-Id": "dev-1"})
        assert status == 200
        deadline = time.monotonic() + 15
        while not fake.requests() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert len(fake.requests()) == 1

        cookie = login(port)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            st = jcall(port, "GET", "/status")[1]
            if st["forwarded_ok"] == 2:
                break
            time.sleep(0.1)
        assert (st["received"], st["forwarded_ok"], st["forward_fail"]) == (2, 2, 0)
        assert st["queue"]["backlog"] == 0

        assert [d["dev"] for d in st["devices"]] == ["dev-1"]
        assert st["devices"][0]["last_ts"] == "2026-12-16T08:00:01+08:00"
        status, devices, _ = jcall(port, "GET", "/api/devices")
        assert status == 200
        rows = [d for d in devices["devices"] if d.get("devid") == "dev-1"]
        assert len(rows) == 1, devices
        assert rows[0]["online"] is True and rows[0]["ip"] == "127.0.0.1", rows[0]

        logs = jcall(port, "GET", "/api/forward/logs", cookie=cookie)[1]
        assert logs["ok"] is True and logs["total"] == 1
        row = logs["rows"][0]
        assert row["ok"] is True
        detail = jcall(port, "GET", "/api/forward/logs/detail?seq=%d" % row["seq"], cookie=cookie)[1]
        assert detail["ok"] is True
        assert detail["ev"]["url"] == fake.url + "/up"
        assert '"id":"a1"' in detail["ev"]["req"]
        assert detail["curl"].startswith("curl ")
    finally:
        fake.stop()
