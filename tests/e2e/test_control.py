"""Signed control envelopes through the real binary: the fake vendor cloud answers the
gateway's heartbeat with envelopes it signs and seals itself, and the gateway applies them or
refuses them with one log line and nothing applied."""

import json
import sys
import time
from pathlib import Path

import pytest

from conftest import api, free_port

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "fakes"))
from fake_cloud import FakeCloud  # noqa: E402

GW = "GW-E2E"
TOKEN = "vt-e2e-token"
OLD_PASS = "old-pass-1"
REFUSED = "云端下发安全信封校验失败,已忽略(不执行任何指令): "
RESET_OK = "云端下发重置密码(已验签+解密),已更新后台管理密码并注销所有会话"
DM_APPLIED = "已应用云端 devSn 托管表 rev "
DM = {"rev": 5, "items": [{"devid": "not-enrolled", "sn": "SN-9"}]}
# Beats every second instead of every 30 (the gateway's test knob for the heartbeat's wait).
FAST_BEATS = {"NERIN_CLOUD_WAIT_DIVISOR": "30", "NERIN_CLOCK_SET_DRYRUN": "1"}


@pytest.fixture
def cloud():
    with FakeCloud(vendor_token=TOKEN) as fake:
        fake.script_beats(default={})
        yield fake


@pytest.fixture
def gateway(start_gateway, write_config, cloud):
    def start(env=None, **overrides):
        port = free_port()
        cfg = {"listen": "127.0.0.1:%d" % port, "admin_pass": OLD_PASS, "gateway_id": GW,
               "vendor_server": cloud.url, "vendor_token": TOKEN, "vendor_pubkey": cloud.pubkey_hex,
               "hospital": {"adapter": "passthrough"}}
        cfg.update(overrides)
        cfg = {k: v for k, v in cfg.items() if v is not None}
        gp = start_gateway("-c", write_config(cfg),
                           env=dict(env or {}, no_proxy="*", NO_PROXY="*"))
        gp.wait_for_line("启动:监听")
        return gp, port

    return start


def logged_in(port, cookie):
    status, body, _ = api(port, "GET", "/api/session", cookie=cookie)
    assert status == 200, body
    return body["logged_in"]


def login_status(port, password):
    status, body, _ = api(port, "POST", "/api/login", {"pass": password})
    return status, body


def test_password_reset_changes_the_password_and_ends_every_session(gateway, cloud, workdir):
    gp, port = gateway(env=FAST_BEATS)
    status, body, set_cookie = api(port, "POST", "/api/login", {"pass": OLD_PASS})
    assert (status, body) == (200, {"ok": True})
    cookie = set_cookie.split(";")[0]
    assert logged_in(port, cookie)

    cloud.script_beats({"control": {"rp": "新密码-Zx9"}})
    gp.wait_for_line(RESET_OK, timeout=45)
    assert not logged_in(port, cookie)
    assert login_status(port, OLD_PASS)[0] == 401
    assert login_status(port, "新密码-Zx9") == (200, {"ok": True})
    stored = json.loads((workdir / "gateway.json").read_text(encoding="utf-8"))["admin_pass"]
    assert stored not in (OLD_PASS, "新密码-Zx9")  # kept as a hash, never in the clear
    assert "新密码-Zx9" not in "\n".join(gp.lines)


# Each spoiled envelope carries a password reset and a device table: neither may be applied.
BAD = [
    ("forged", "Ed25519 验签失败(伪造或损坏)"),
    ("other_id", "信封目标 id=\"GW-E2E-other\" 非本网关(防跨网关重放)"),
    ("v2", "信封版本 2 不支持"),
    ("padded", "载荷 base64 非法: "),
    ("padded_sig", "签名 base64 非法: "),
    ("reformatted", "Ed25519 验签失败(伪造或损坏)"),
    ("nonce16", "nonce 长度 16 非法"),
    ("wrong_token", "解密/校验失败(密钥不符或被篡改): "),
]


@pytest.mark.parametrize("bad,reason", BAD, ids=[b for b, _ in BAD])
def test_a_spoiled_envelope_is_refused_and_nothing_applied(gateway, cloud, bad, reason):
    cloud.script_beats({"control": {"rp": "never-applied", "dm": DM}, "bad": bad})
    gp, port = gateway()
    line = gp.wait_for_line(REFUSED, timeout=20)
    assert line.split(REFUSED, 1)[1].startswith(reason), line
    assert not any(RESET_OK in l or DM_APPLIED in l for l in gp.lines)
    assert login_status(port, OLD_PASS) == (200, {"ok": True})
    assert login_status(port, "never-applied")[0] == 401


def test_an_envelope_replayed_at_the_next_beat_is_refused(gateway, cloud):
    cloud.script_beats({"control": {"dm": DM}}, {"replay": True})
    gp, _ = gateway(env=FAST_BEATS)
    gp.wait_for_line(DM_APPLIED + "5:0 台生效,1 台跳过(不在台账)")
    line = gp.wait_for_line(REFUSED, timeout=45)
    assert line.endswith(REFUSED + "挑战 cn 不匹配或为空(重放/乱序应答/随机源失效)"), line
    assert len(cloud.beats()) >= 2
    assert sum(DM_APPLIED in l for l in gp.lines) == 1


def test_without_a_vendor_token_only_plain_members_are_accepted(gateway, cloud):
    cloud.script_beats({"control": {"dm": DM}}, {"control": {"rp": "never-applied", "dm": DM}})
    gp, port = gateway(env=FAST_BEATS, vendor_token=None)
    gp.wait_for_line(DM_APPLIED + "5:0 台生效,1 台跳过(不在台账)")
    line = gp.wait_for_line(REFUSED, timeout=45)
    assert line.endswith(REFUSED + "信封含加密密码但本机未配 vendor_token,无法解密"), line
    assert sum(DM_APPLIED in l for l in gp.lines) == 1
    assert login_status(port, OLD_PASS) == (200, {"ok": True})


def test_without_a_verification_key_nothing_is_trusted(gateway, cloud):
    cloud.script_beats({"control": {"dm": DM}})
    gp, _ = gateway(vendor_pubkey=None)
    line = gp.wait_for_line(REFUSED, timeout=20)
    assert "验签公钥不可用: 未配置厂商验签公钥" in line, line
    assert not any(DM_APPLIED in l for l in gp.lines)


def test_a_malformed_vendor_pubkey_stops_the_start(cli, write_config):
    res = cli("-c", write_config({"vendor_pubkey": "abcd"}))
    assert res.returncode != 0
    assert "vendor_pubkey 应为 64 位十六进制字符" in res.stderr


def test_a_ledger_restore_list_arrives_in_an_envelope_and_is_shown(gateway, cloud):
    lr = {"rev": 7, "src_gw": "GW-OLD", "at": 1765000100,
          "items": [{"devid": "old-3", "mac": "FC:A0:5A:00:0A:03", "bed": "3", "sn": "SN-3"}]}
    cloud.script_beats({"control": {"lr": lr}})
    gp, port = gateway(env=FAST_BEATS)
    deadline = time.monotonic() + 20
    while True:
        status, body, _ = api(port, "GET", "/api/ledger/restore")
        assert status == 200, body
        if body["rev"] == 7 or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    assert (body["rev"], body["src_gw"]) == (7, "GW-OLD"), body
    assert [(i["devid"], i["bed"], i["sn"]) for i in body["items"]] == [("old-3", "3", "SN-3")]
    assert body["got_at"] > 0
