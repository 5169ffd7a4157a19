"""The box URL fixer through the real binary, on loopback: the scan reads the fake boxes' faces
and shows its verdicts in /status; /fixpkg serves the patch package for the address the box
used (never for a forged Host header); the package's script, run under /bin/sh with the box
tools stubbed, repairs each broken configuration and reports back to /fixreport, whose texts
reach the log cleaned."""

import http.client
import io
import json
import subprocess
import sys
import tarfile
import time
from pathlib import Path

import pytest

from conftest import free_port

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "fakes"))
from fake_box import FakeBox, free_box_ip  # noqa: E402

TOKEN = "gw-ingest-token"


def get(port, path, host=None, timeout=10):
    """GET with an optional Host header of the test's choosing; (status, headers with lower-case
    names, body bytes)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.putrequest("GET", path, skip_host=host is not None)
        if host is not None:
            conn.putheader("Host", host)
        conn.endheaders()
        resp = conn.getresponse()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
    finally:
        conn.close()


def status_doc(port):
    status, _, body = get(port, "/status")
    assert status == 200
    return json.loads(body)["box_url_fix"]


@pytest.fixture
def gateway(start_gateway, write_config):
    """gateway(**cfg) -> (process, port) with the fixer on and scans every second."""

    def start(**overrides):
        port = free_port()
        cfg = {"listen": "127.0.0.1:%d" % port, "token": TOKEN, "box_url_fix_off": False,
               "discover_port": -1}
        cfg.update(overrides)
        gp = start_gateway("-c", write_config(cfg),
                           env={"no_proxy": "*", "NO_PROXY": "*", "NERIN_URLFIX_WAIT_DIVISOR": "60"})
        gp.wait_for_line("启动:监听")
        return gp, port

    return start


def unpack(body):
    with tarfile.open(fileobj=io.BytesIO(body), mode="r:gz") as t:
        members = t.getmembers()
        return [(m.name, m.mode, m.uid, m.mtime, m.isreg(), t.extractfile(m).read().decode())
                for m in members]


def test_fixpkg_serves_the_package_for_the_address_used(gateway):
    gp, port = gateway()
    host = "127.0.0.1:%d" % port
    status, headers, body = get(port, "/fixpkg", host)
    assert status == 200
    assert headers["content-type"] == "application/gzip"
    assert int(headers["content-length"]) == len(body)
    files = unpack(body)
    assert [f[:5] for f in files] == [("vorkel/install.sh", 0o755, 0, 0, True),
                                      ("vorkel/VERSION", 0o644, 0, 0, True)]
    assert files[1][5] == "urlfix\n"
    assert "\nGW='http://%s'\n" % host in files[0][5]
    # The same address gives the same bytes; another address another script.
    assert get(port, "/fixpkg", host)[2] == body
    other = get(port, "/fixpkg", "localhost:%d" % port)[2]
    assert "\nGW='http://localhost:%d'\n" % port in unpack(other)[0][5]
    gp.wait_for_line("盒子上报地址自愈:127.0.0.1 来取配置补丁包(累计 3 次)")
    assert status_doc(port)["pkg_hits"] == 3

    # A Host header that could carry anything into the script is not used as the base; with
    # no advertise_addr there is then no base at all.
    for forged in ["x';reboot;'", "a b", "evil.example/x", "[::1"]:
        status, _, text = get(port, "/fixpkg", forged)
        assert (status, text.decode()) == (500, '补丁包生成失败: 网关地址非法: ""\n'), forged
    status, _, _ = get(port, "/fixpkg", "[::1]:%d" % port)
    assert status == 200


def test_fixpkg_falls_back_to_advertise_addr_and_refuses_when_off(gateway):
    gp, port = gateway(advertise_addr="http://10.20.30.40:9090/")
    status, _, body = get(port, "/fixpkg", "bad host")
    assert status == 200
    assert "\nGW='http://10.20.30.40:9090'\n" in unpack(body)[0][5]
    gp.stop()

    gp, port = gateway(box_url_fix_off=True)
    status, _, text = get(port, "/fixpkg", "127.0.0.1:%d" % port)
    assert (status, text.decode()) == (404, "上报地址自愈未启用\n")
    assert get(port, "/fixreport?id=b1&rc=ok")[0] == 204
    gp.wait_for_line("盒子上报地址自愈:已按配置关闭")
    assert status_doc(port)["enabled"] is False


def test_fixreport_texts_are_cleaned_and_cut(gateway):
    gp, port = gateway()
    long_id = "a" * 100
    msg = "x" + "修" * 59  # 178 bytes: cut to 118, no character split
    q = "/fixreport?id=%s&rc=ok&msg=%s" % (long_id, "".join("%%%02X" % b for b in msg.encode()))
    status, _, body = get(port, q)
    assert (status, body) == (204, b"")
    line = gp.wait_for_line("回报 rc=ok")
    assert line.endswith("盒子上报地址自愈:127.0.0.1(%s) 回报 rc=ok x%s" % ("a" * 40, "修" * 39))

    # A line feed cannot start a forged log line; escape sequences lose their ESC.
    status, _, _ = get(port, "/fixreport?id=b%0A2026%2F01%2F01+00:00:00+forged&rc=srv&msg=%1B%5B31mred")
    assert status == 204
    line = gp.wait_for_line("回报 rc=srv")
    assert line.endswith("盒子上报地址自愈:127.0.0.1(b 2026/01/01 00:00:00 forged) 回报 rc=srv [31mred")
    assert not any(l.startswith("2026/01/01 00:00:00 forged") for l in gp.lines)
    reports = status_doc(port)["reports"]
    assert [(r["id"], r["rc"], r["ip"]) for r in reports] == [
        ("a" * 40, "ok", "127.0.0.1"), ("b 2026/01/01 00:00:00 forged", "srv", "127.0.0.1")]
    assert isinstance(reports[0]["at"], int) and abs(reports[0]["at"] - time.time()) < 60


def test_scan_reads_each_box_and_reports_its_verdict(gateway):
    gp, port = gateway()
    ingest = "http://127.0.0.1:%d/ingest" % port
    good = FakeBox(free_box_ip(), "box-good", "aa:bb:cc:00:00:01", "t1", ingest,
                   post_token=TOKEN).start()
    empty = FakeBox(free_box_ip(), "box-empty", "aa:bb:cc:00:00:02", "t2", "",
                    post_token=TOKEN).start()
    gone = FakeBox(free_box_ip(), "box-gone", "aa:bb:cc:00:00:03", "t3", ingest,
                   post_token=TOKEN).start()
    try:
        for box in (good, empty, gone):
            assert box.post([box.record()], gateway_url=ingest)[0] == 200
        gone.stop()
        gp.wait_for_line("盒子上报地址自愈:发现 box-empty 上报地址为空,准备经 OTA 下发配置补丁", timeout=30)
        deadline = time.monotonic() + 30
        while True:
            doc = status_doc(port)
            rows = {r["id"]: r for r in doc["boxes"]}
            if doc["scanned"] == 3 and "box-gone" in rows:
                break
            assert time.monotonic() < deadline, doc
            time.sleep(0.5)
        assert doc["enabled"] is True and doc["need"] == 1 and doc["fixed"] == 1
        assert rows["box-empty"]["why"] == "empty" and rows["box-empty"]["need_fix"] is True
        assert rows["box-empty"]["ip"] == empty.ip
        assert rows["box-gone"]["last_err"].startswith("盒子不可达: GET http://%s:8088/config" % gone.ip)
        assert "box-good" not in rows
        assert doc["reach_map"]["box-good"] == "ok"
        assert 0 <= doc["last_scan_ago"] <= 5
        # No update check arrived, so nothing was offered; a box is asked only for /config.
        assert {r["path"] for b in (good, empty) for r in b.requests()} == {"/config"}
    finally:
        for box in (good, empty, gone):
            box.stop()


# ---- The box-side script, run with the box's tools stubbed ----

STUBS = r"""
LOG="$STUB_DIR/calls"
uci() {
  echo "uci $*" >> "$LOG"
  case "$*" in
    "-q get nerin_web.main.devid") echo "$STUB_DEVID" ;;
    "-q get nerin_web.main.server") [ -n "$STUB_SERVER" ] && echo "$STUB_SERVER" ;;
    "-q get nerin_web.main.url") [ -n "$STUB_UCI_URL" ] && echo "$STUB_UCI_URL" ;;
  esac
  return 0
}
wget() {
  for a; do last=$a; done
  echo "wget $last" >> "$LOG"
  case "$last" in
    http://127.0.0.1:8088/config) printf '%s' "$STUB_CONFIG" ;;
    http://127.0.0.1:8088/start*) printf '%s' "$STUB_START" ;;
    */fixreport*) /usr/bin/curl -g -s -o /dev/null --max-time 5 "$last" ;;
  esac
}
logger() { echo "logger $*" >> "$LOG"; }
reload_config() { echo "reload_config" >> "$LOG"; }
"""


def run_script(tmp_path, script, env):
    d = tmp_path / ("run%d" % len(list(tmp_path.iterdir())))
    d.mkdir()
    (d / "stubs.sh").write_text(STUBS)
    (d / "install.sh").write_text(script)
    full = {"PATH": "/usr/bin:/bin", "STUB_DIR": str(d), "STUB_DEVID": "box-7", "STUB_SERVER": "",
            "STUB_UCI_URL": "", "STUB_CONFIG": "", "STUB_START": ""}
    full.update(env)
    r = subprocess.run(["/bin/sh", "-c", '. "$STUB_DIR/stubs.sh"; . "$STUB_DIR/install.sh"'],
                       env=full, capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    calls = (d / "calls").read_text().splitlines() if (d / "calls").exists() else []
    return [c for c in calls if not c.startswith("logger ")]


def test_script_repairs_each_kind_of_box(gateway, tmp_path):
    gp, port = gateway()
    gw = "http://127.0.0.1:%d" % port
    script = unpack(get(port, "/fixpkg", "127.0.0.1:%d" % port)[2])[0][5]
    cfg = lambda url: json.dumps({"token": "t", "url": url})  # noqa: E731
    report = lambda q: "wget %s/fixreport?id=box-7&%s" % (gw, q)  # noqa: E731
    cases = [
        ("empty report address, repaired through the box's face",
         {"STUB_CONFIG": cfg(""), "STUB_START": '{"ok":1,"running":1}'},
         ["uci -q get nerin_web.main.devid", "uci -q get nerin_web.main.server",
          "wget http://127.0.0.1:8088/config", "uci -q get nerin_web.main.url",
          "wget http://127.0.0.1:8088/start?url=%s/ingest" % gw, report("rc=ok&msg=http-empty")],
         "rc=ok http-empty"),
        ("report address on another host, face refuses: configuration fallback",
         {"STUB_SERVER": gw + "/", "STUB_CONFIG": cfg("http://10.9.9.9:9090/ingest"),
          "STUB_START": '{"ok":0}'},
         ["uci -q get nerin_web.main.devid", "uci -q get nerin_web.main.server",
          "wget http://127.0.0.1:8088/config", "wget http://127.0.0.1:8088/start?url=%s/ingest" % gw,
          "uci set nerin_web.main.url=%s/ingest" % gw, "uci commit nerin_web", "reload_config",
          report("rc=uci&msg=fallback-mismatch")],
         "rc=uci fallback-mismatch"),
        ("heartbeat address with the wrong port",
         {"STUB_SERVER": "http://127.0.0.1:1", "STUB_CONFIG": cfg(gw + "/ingest")},
         ["uci -q get nerin_web.main.devid", "uci -q get nerin_web.main.server",
          "uci set nerin_web.main.server=%s" % gw, "uci commit nerin_web",
          report("rc=srv&msg=127.0.0.1:1-to-127.0.0.1:%d" % port),
          "wget http://127.0.0.1:8088/config", report("rc=skip&msg=already-http")],
         "rc=srv 127.0.0.1:1-to-127.0.0.1:%d" % port),
        ("face silent, configured address right",
         {"STUB_SERVER": gw, "STUB_UCI_URL": gw + "/ingest"},
         ["uci -q get nerin_web.main.devid", "uci -q get nerin_web.main.server",
          "wget http://127.0.0.1:8088/config", "uci -q get nerin_web.main.url",
          report("rc=skip&msg=already-uci")],
         "rc=skip already-uci"),
        ("heartbeat straight to another host is left alone",
         {"STUB_SERVER": "http://cloud.example:8080", "STUB_CONFIG": cfg("http://cloud.example:8080/ingest")},
         ["uci -q get nerin_web.main.devid", "uci -q get nerin_web.main.server",
          "wget http://127.0.0.1:8088/config", report("rc=skip&msg=already-http")],
         "rc=skip already-http"),
    ]
    for name, env, want, logged in cases:
        n = sum(1 for l in gp.lines if "回报 " + logged in l)
        assert run_script(tmp_path, script, env) == want, name
        # The report reached the gateway.
        deadline = time.monotonic() + 10
        while sum(1 for l in gp.lines if "盒子上报地址自愈:127.0.0.1(box-7) 回报 " + logged in l) <= n:
            assert time.monotonic() < deadline, (name, gp.lines[-5:])
            time.sleep(0.1)
