"""The console's settings through the real binary: each route changes the behaviour it names
(hospital address and signing credentials, adapter, ingest body limit, default clock and
institution, service switches, vendor token, upstream addresses), takes effect without a
restart, keeps working after one, and never shows or stores a credential in the clear."""

import json
import os

import pytest

from conftest import FAKE_ACCESS_KEY, FAKE_SECRET, FakePlatform, api, free_port, post_ingest

PASS = "adm-pass-7"
TOKEN = "box-token"
NOT_LOGGED_IN = {"msg": "未登录或会话已过期,请先登录", "ok": False}
# The forwarder's own waits shortened, so a batch follows a change within moments.
FAST_WAITS = {"NERIN_FWD_WAIT_DIVISOR": "1000", "no_proxy": "*", "NO_PROXY": "*"}
TS = "2026-12-16T08:30:00+08:00"   # the machine's clock
BTS = "2026-12-16T08:35:00+08:00"  # the box's clock, five minutes on

NEW_KEY = "AK-NEW-0123456789-Q7RS"
NEW_SECRET = "Zx9-Lm4q-Pw7z-8802"
VENDOR_TOKEN = "Vt-Q8s7dk2LmZp-5566"


def call(port, method, path, doc=None, cookie=None):
    return api(port, method, path, doc, cookie, timeout=15)


class Gateway:
    """One gateway with a console password, restartable on the same port and files."""

    def __init__(self, start_gateway, write_config, workdir, hospital):
        self.start_gateway = start_gateway
        self.port = free_port()
        h = {"rate_limit_max": -1, "timeout_sec": 5, "inst_id": "H001", "inst_name": "一院"}
        h.update(hospital)
        self.cfg_path = write_config({"listen": "127.0.0.1:%d" % self.port, "admin_pass": PASS,
                                      "token": TOKEN, "max_body_bytes": 4096, "hospital": h})
        self.orginfo = workdir / "queue" / "orginfo.json"
        self.gp = None
        self.all = []  # every process started, for their logs
        self.cookie = None
        self.start()

    def start(self):
        self.gp = self.start_gateway("-c", self.cfg_path, env=FAST_WAITS)
        self.all.append(self.gp)
        self.gp.wait_for_line("启动:监听")
        status, body, set_cookie = call(self.port, "POST", "/api/login", {"pass": PASS})
        assert (status, body) == (200, {"ok": True}), body
        self.cookie = set_cookie.split(";")[0]

    def restart(self):
        assert self.gp.stop() == 0
        self.start()

    def set(self, path, doc):
        """A settings change that must succeed; returns the answer."""
        status, body, _ = call(self.port, "POST", path, doc, cookie=self.cookie)
        assert status == 200 and body["ok"] is True, (path, body)
        return body

    def refused(self, path, doc):
        status, body, _ = call(self.port, "POST", path, doc, cookie=self.cookie)
        assert status == 200 and body["ok"] is False, (path, body)
        return body["msg"]

    def status(self):
        status, body, _ = call(self.port, "GET", "/status")
        assert status == 200
        return body

    def post(self, dev, rid, type_="status", data=None):
        rec = {"id": rid, "dev": dev, "type": type_, "ts": TS, "bts": BTS,
               "data": data if data is not None else {"state": "online"}}
        status, body = post_ingest(self.port, dev, [rec], token=TOKEN)
        assert status == 200, body

    def log(self):
        """The log lines of every run so far."""
        return "\n".join(line for gp in self.all for line in gp.lines)


@pytest.fixture
def gateway(start_gateway, write_config, workdir):
    return lambda **hospital: Gateway(start_gateway, write_config, workdir, hospital)


def wait_records(fake, n, timeout=15.0):
    got = fake.wait_for(lambda f: len(f.requests()) >= n, timeout)
    reqs = fake.requests()
    assert got, "the fake saw %d of %d requests within %.0fs" % (len(reqs), n, timeout)
    return reqs


def assert_never_shown(text, *values):
    """No 5-character piece of any value occurs in text (a masked tail has 4)."""
    for v in values:
        for i in range(len(v) - 4):
            assert v[i:i + 5] not in text, (v, v[i:i + 5])


def test_every_change_needs_a_session_but_reading_the_switches(gateway):
    gw = gateway(adapter="passthrough")
    for path in ["/api/org", "/api/time-default", "/api/hospital-url", "/api/adapter",
                 "/api/box-creds", "/api/vendor-token", "/api/max-body", "/api/upstreams",
                 "/api/service-switches"]:
        assert call(gw.port, "POST", path, {})[:2] == (403, NOT_LOGGED_IN), path
    assert call(gw.port, "GET", "/api/service-switches")[:2] == (
        200, {"ok": True, "switches": {"discover_enabled": False, "status_report_enabled": True}})
    status, body, _ = call(gw.port, "POST", "/api/service-switches", {}, cookie=gw.cookie)
    assert (status, body) == (400, {"ok": False, "msg": "请选择需要更改的开关"})


def test_hospital_address_and_credentials_switch_together_and_stay_sealed(gateway):
    with FakePlatform(access_key=FAKE_ACCESS_KEY, secret=FAKE_SECRET) as old, \
            FakePlatform(access_key=NEW_KEY, secret=NEW_SECRET) as new:
        gw = gateway(adapter="hospital_v2", url=old.url, access_key=FAKE_ACCESS_KEY,
                     secret=FAKE_SECRET)
        gw.post("dev-1", "r1")
        assert wait_records(old, 1)[0]["sig_ok"] is True

        assert gw.refused("/api/hospital-url", {"url": "ftp://h.test/x"}) == \
            "地址格式不对:需以 http:// 或 https:// 开头的完整地址"
        assert gw.refused("/api/box-creds", {"access_key": NEW_KEY, "secret": ""}) == \
            "accessKey 与 secret 必须成对填写(或都留空=清空)"
        assert gw.set("/api/hospital-url", {"url": " %s " % new.url})["url"] == new.url
        assert gw.set("/api/box-creds", {"access_key": NEW_KEY, "secret": NEW_SECRET}) == {
            "ok": True, "box_ak_masked": "已配置(尾号 Q7RS)", "box_creds_set": True}
        gw.post("dev-1", "r2")
        req = wait_records(new, 1)[0]
        assert (req["path"], req["sig_ok"]) == ("/machine/box-status", True), req
        assert '"lastRecordTime":"2026-12-16 08:30:00"' in req["body"]
        assert len(old.requests()) == 1

        # The credentials are sealed in the file, and neither the log nor /status shows them.
        stored = json.loads(gw.orginfo.read_text(encoding="utf-8"))
        assert stored["hosp_url"] == new.url
        assert stored["access_key"] and stored["secret"]
        assert_never_shown(gw.orginfo.read_text(encoding="utf-8"), NEW_KEY, NEW_SECRET)
        st = gw.status()
        assert (st["hospital_url"], st["box_ak_masked"], st["box_creds_set"]) == (
            new.url, "已配置(尾号 Q7RS)", True)

        gw.restart()
        gw.post("dev-1", "r3")
        reqs = wait_records(new, 2)
        assert [r["sig_ok"] for r in reqs] == [True, True]
        assert len(old.requests()) == 1
        assert_never_shown(gw.log() + json.dumps(gw.status(), ensure_ascii=False),
                           NEW_KEY, NEW_SECRET)

        # An empty address stops forwarding (the reading stays queued) until one is set again.
        assert gw.set("/api/hospital-url", {"url": ""})["url"] == ""
        gw.post("dev-1", "r4")
        assert not new.wait_for(lambda f: len(f.requests()) > 2, 1.0)
        assert gw.status()["last_forward_err"] == "未配置 hospital.url,暂不转发"
        gw.set("/api/hospital-url", {"url": new.url})
        assert '"isAct":true' in wait_records(new, 3)[2]["body"]


def test_adapter_switch_takes_effect_at_the_next_batch(gateway):
    with FakePlatform() as fake:
        gw = gateway(adapter="passthrough", url=fake.url + "/hosp")
        gw.post("dev-1", "r1")
        assert wait_records(fake, 1)[0]["path"] == "/hosp"
        assert gw.refused("/api/adapter", {"adapter": "Hospital_v1"}) == "未知适配器:Hospital_v1"
        assert gw.set("/api/adapter", {"adapter": " hospital_v1 "}) == {
            "ok": True, "adapter": "hospital_v1"}
        gw.gp.wait_for_line("转发适配器已切换:hospital_v1(操作 IP 127.0.0.1)")
        gw.post("dev-1", "r2")
        assert wait_records(fake, 2)[1]["path"] == "/hosp/api/machine/status"
        gw.restart()
        assert gw.status()["adapter"] == "hospital_v1"
        gw.post("dev-1", "r3")
        assert wait_records(fake, 3)[2]["path"] == "/hosp/api/machine/status"


def test_body_limit_applies_to_the_next_ingest_and_falls_back(gateway):
    gw = gateway(adapter="passthrough")
    big = {"blob": "x" * 1500}
    assert gw.refused("/api/max-body", {"bytes": 511}) == \
        "请填 512~8388608 之间的字节数(留空或 0=恢复默认)"
    assert gw.set("/api/max-body", {"bytes": 1024}) == {
        "ok": True, "max_body_bytes": 1024, "max_body_ovr": True}
    assert post_ingest(gw.port, "dev-1", [{"id": "a", "dev": "dev-1", "data": big}],
                       token=TOKEN)[0] == 413
    gw.post("dev-1", "small")
    gw.restart()
    st = gw.status()
    assert (st["max_body_bytes"], st["max_body_ovr"]) == (1024, True)
    assert post_ingest(gw.port, "dev-1", [{"id": "b", "dev": "dev-1", "data": big}],
                       token=TOKEN)[0] == 413
    assert gw.set("/api/max-body", {"bytes": 0}) == {
        "ok": True, "max_body_bytes": 4096, "max_body_ovr": False}
    gw.gp.wait_for_line("单次上报体上限已更新:4096 字节(回退配置文件,操作 IP 127.0.0.1)")
    assert post_ingest(gw.port, "dev-1", [{"id": "c", "dev": "dev-1", "data": big}],
                       token=TOKEN)[0] == 200


def test_time_default_and_institution_shape_the_next_readings(gateway):
    with FakePlatform() as fake:
        gw = gateway(adapter="hospital_v1", url=fake.url)
        gw.post("dev-1", "r1")
        first = json.loads(wait_records(fake, 1)[0]["body"])
        assert (first["lastRecordTime"], first["instId"]) == ("2026-12-16T00:30:00Z", "H001")

        assert gw.set("/api/time-default", {"source": "box"}) == {"ok": True, "source": "box"}
        assert gw.set("/api/org", {"inst_id": " H9 ", "inst_name": "九院"}) == {
            "ok": True, "inst_id": "H9", "inst_name": "九院"}
        gw.post("dev-1", "r2")
        second = json.loads(wait_records(fake, 2)[1]["body"])
        assert (second["lastRecordTime"], second["instId"], second["instName"]) == (
            "2026-12-16T00:35:00Z", "H9", "九院")

        gw.restart()
        st = gw.status()
        assert (st["time_default"], st["inst_id"], st["inst_name"]) == ("box", "H9", "九院")
        gw.post("dev-1", "r3")
        third = json.loads(wait_records(fake, 3)[2]["body"])
        assert (third["lastRecordTime"], third["instId"]) == ("2026-12-16T00:35:00Z", "H9")


def test_switches_vendor_token_and_upstreams_persist(gateway):
    gw = gateway(adapter="passthrough")
    assert gw.set("/api/service-switches", {"status_report_enabled": False}) == {
        "ok": True, "switches": {"discover_enabled": False, "status_report_enabled": False}}
    assert gw.set("/api/vendor-token", {"token": " %s " % VENDOR_TOKEN}) == {
        "ok": True, "vendor_tok_set": True}
    gw.gp.wait_for_line("平台共享令牌已更新:已配置(尾号 5566)(操作 IP 127.0.0.1)")
    assert gw.refused("/api/upstreams", {"vendor_server": "http://a b.test"}) == \
        '运维服务器 含空格:"http://a b.test"'
    up = gw.set("/api/upstreams", {"ota_upstream": "http://fw.test/ota/"})
    assert (up["ota_upstream"], up["ota_upstream_ovr"], up["vendor_server_ovr"]) == (
        "http://fw.test/ota", True, False)

    gw.restart()
    st = gw.status()
    assert st["service_switches"] == {"discover_enabled": False, "status_report_enabled": False}
    assert (st["vendor_tok_set"], st["vendor_tok_ovr"]) == (True, True)
    assert (st["ota_upstream"], st["ota_upstream_from"]) == ("http://fw.test/ota", "console")
    text = gw.orginfo.read_text(encoding="utf-8")
    assert json.loads(text)["vendor_token"]
    assert_never_shown(text + gw.log() + json.dumps(st, ensure_ascii=False), VENDOR_TOKEN)
    assert os.stat(gw.orginfo).st_mode & 0o077 == 0
