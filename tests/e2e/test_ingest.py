"""POST /ingest through the real binary: refusals, the success answer, duplicates, simulator
records, the body limit, queue lines on disk, restarts, the HTTP frame's 404 and graceful stop,
and the overrides store's sealed credentials."""

import glob
import http.client
import json
import os
import resource
import signal
import socket
import sys
import time
from pathlib import Path

import pytest

from conftest import count_lines, free_port

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "fakes"))

TOKEN = "box-token"


def rec(rid, **extra):
    r = {"id": rid, "type": "treat", "ts": "2026-12-16T08:00:00+08:00", "data": {"state": "run"}}
    r.update(extra)
    return r


def envelope(records, dev=""):
    return json.dumps({"ver": "kb/44", "dev": dev, "batch": records}, ensure_ascii=False)


def post(port, body, dev="dev-1", token=TOKEN, method="POST", path="/ingest", headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    h = {"Content-Type": "application/json"}
    if dev is not None:
        h["X-Device-Id"] = dev
    if token is not None:
        h["X-Token"] = token
    h.update(headers or {})
    data = body.encode() if isinstance(body, str) else body
    conn.request(method, path, body=data, headers=h)
    resp = conn.getresponse()
    out = (resp.status, resp.getheader("Content-Type"), resp.read().decode())
    conn.close()
    return out


def queue_lines(workdir):
    lines = []
    for seg in sorted(glob.glob(str(workdir / "queue" / "seg-*.ndjson"))):
        with open(seg, "rb") as f:
            lines += [l.decode() for l in f.read().split(b"\n") if l]
    return lines


@pytest.fixture
def gateway(start_gateway, write_config, workdir):
    """Starts a gateway on a free loopback port; returns (process, port, config path)."""

    def start(overrides=None, preexec=None, env=None):
        port = free_port()
        cfg = {"listen": "127.0.0.1:%d" % port, "token": TOKEN, "max_body_bytes": 4096,
               "hospital": {"adapter": "mock"}}
        cfg.update(overrides or {})
        path = write_config(cfg)
        gp = start_gateway("-c", path, preexec_fn=preexec, env=env)
        gp.wait_for_line("启动:监听")
        return gp, port, path

    return start


class TestRefusals:
    @pytest.mark.parametrize("kw,status,msg", [
        (dict(method="GET", body=""), 405, "POST only"),
        (dict(dev=None), 400, "缺 X-Device-Id"),
        (dict(token="wrong"), 401, "token 不对"),
        (dict(token=None), 401, "token 不对"),
        (dict(body="x" * 4097), 413, "体过大"),
        (dict(body="[1]"), 400, "不是 kb/44 批量信封"),
        (dict(body=envelope([])), 400, "不是 kb/44 批量信封"),
        (dict(body=envelope([rec("a")], dev="a/b")), 400, "dev 缺失或含非法字符"),
        (dict(dev="bad dev"), 400, "dev 缺失或含非法字符"),
        (dict(body=envelope([rec("a"), {"id": 7}])), 400, "batch 内有记录缺 id"),
        (dict(body=envelope([rec("a", data=[1])])), 400, "batch 内有记录缺 id"),
    ])
    def test_refusal_rows(self, gateway, workdir, kw, status, msg):
        gp, port, _ = gateway()
        kw.setdefault("body", envelope([rec("a")]))
        got = post(port, **kw)
        assert got == (status, "text/plain; charset=utf-8",
                       '{"ok":false,"msg":"%s"}\n' % msg)
        assert queue_lines(workdir) == []

    def test_failed_append_answers_500(self, gateway, workdir):
        # A file-size limit makes the segment write fail with EFBIG (SIGXFSZ ignored).
        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (64, 64))

        gp, port, _ = gateway(preexec=limit)
        got = post(port, envelope([rec("a" * 100)]))
        assert got == (500, "text/plain; charset=utf-8", '{"ok":false,"msg":"落盘失败"}\n')
        gp.wait_for_line("上报被拒 code=500 落盘失败: dev=dev-1:")
        assert queue_lines(workdir) == []


class TestAccepted:
    def test_success_duplicates_and_simulator(self, gateway, workdir):
        gp, port, _ = gateway()
        ok = lambda n: (200, "application/json; charset=utf-8", '{"n":%d,"ok":true}\n' % n)
        assert post(port, envelope([rec("a"), rec("b"), rec("a")])) == ok(2)
        assert post(port, envelope([rec("a"), rec("b")])) == ok(0)
        assert post(port, envelope([rec("a")]), dev="dev-2") == ok(1)
        sim = [rec("s1", port="/tmp/ttyHDSIM"), rec("s2", port="/tmp/ttyHDSIM")]
        assert post(port, envelope(sim)) == ok(0)
        gp.wait_for_line("拦下 sim 模拟记录 dev=dev-1 n=2(port=/tmp/ttyHDSIM)")
        assert [json.loads(l)["id"] for l in queue_lines(workdir)] == ["a", "b", "a"]

    def test_records_are_queued_as_sent(self, gateway, workdir):
        gp, port, _ = gateway()
        one_line = '{"id":"x1", "type":"bp",  "data":{"sys":120},"extra":"<&>"}'
        multi = '{\n  "id": "x2",\r\n  "note": "a b"\n}'
        body = '{"ver":"1","batch":[%s, %s]}' % (one_line, multi)
        assert post(port, body, dev="hdr-dev")[0] == 200
        assert queue_lines(workdir) == [one_line, '{"id":"x2","note":"a b"}']

    def test_body_limit_boundary(self, gateway, workdir):
        gp, port, _ = gateway()
        base = envelope([rec("a")])
        body = base[:-1] + " " * (4096 - len(base)) + "}"
        assert len(body) == 4096
        assert post(port, body)[0] == 200
        assert post(port, body[:-1] + " }")[0] == 413

    def test_restart_keeps_backlog(self, gateway, workdir):
        gp, port, path = gateway()
        assert post(port, envelope([rec("a"), rec("b"), rec("c")]))[0] == 200
        assert gp.stop(signal.SIGTERM) == 0
        gp2, port2, _ = gateway()
        assert "(积压 3 条)" in gp2.wait_for_line("启动:监听")


class TestFrame:
    def test_unknown_path_is_404(self, gateway):
        gp, port, _ = gateway()
        for method, path in (("GET", "/favicon.ico"), ("POST", "/api/nothing")):
            assert post(port, "", method=method, path=path) == (
                404, "text/plain; charset=utf-8", "404 page not found\n")

    def test_graceful_stop_with_request_in_flight(self, gateway):
        gp, port, _ = gateway()
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(b"POST /ingest HTTP/1.1\r\nHost: x\r\nX-Device-Id: d\r\nX-Token: box-token\r\n"
                  b"Content-Length: 1000\r\n\r\n{\"batch\":")
        time.sleep(0.3)
        t0 = time.monotonic()
        assert gp.stop(signal.SIGINT, timeout=15) == 0
        assert time.monotonic() - t0 < 6.5
        gp.wait_for_line("已停止")
        s.close()

    def test_forwarding_headers_do_not_change_the_caller(self, gateway, workdir):
        # The box address the registry records (and the hospital_v1 body carries) is the
        # connection's peer, whatever X-Forwarded-For or X-Real-IP claim.
        from fake_platform import FakePlatform
        with FakePlatform() as fake:
            gp, port, _ = gateway({"hospital": {"adapter": "hospital_v1", "url": fake.url,
                                                "rate_limit_max": -1}},
                                  env={"no_proxy": "*", "NO_PROXY": "*"})
            spoof = {"X-Forwarded-For": "10.9.9.9", "X-Real-IP": "10.8.8.8"}
            assert post(port, envelope([rec("a", dev="dev-1")]), headers=spoof)[0] == 200
            assert fake.wait_for(lambda f: len(f.requests()) >= 1, timeout=15)
            body = json.loads(fake.requests()[0]["body"])
            assert body.get("ip") == "127.0.0.1", body

    def test_credentials_are_sealed_at_rest(self, gateway, workdir):
        (workdir / "queue").mkdir()
        org = workdir / "queue" / "orginfo.json"
        org.write_text(json.dumps({"inst_id": "H1", "inst_name": "医院", "access_key": "AK-plain",
                                   "secret": "S3CRET-plain", "vendor_token": "VT-plain"}))
        gp, port, _ = gateway()
        gp.stop()
        text = org.read_text()
        for plain in ("AK-plain", "S3CRET-plain", "VT-plain"):
            assert plain not in text
        assert os.stat(org).st_mode & 0o777 == 0o600


def raw_exchange(port, data, timeout=5.0):
    """Sends raw bytes and reads until the gateway closes or the first answer is complete
    enough to show its status line. Returns (status or None, seconds taken)."""
    t0 = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(data)
        got = b""
        while b"\r\n" not in got:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
    except socket.timeout:
        got = b""
    finally:
        s.close()
    status = int(got.split(b" ", 2)[1]) if got.startswith(b"HTTP/1.1 ") else None
    return status, time.monotonic() - t0


def vm_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


class TestHostileInput:
    def test_oversized_fields_and_codings_get_a_prompt_answer(self, gateway, workdir):
        gp, port, _ = gateway()
        steady = http.client.HTTPConnection("127.0.0.1", port, timeout=5)

        def get_status(extra):
            return b"GET /status HTTP/1.1\r\nHost: g\r\n" + extra + b"\r\n"

        body = envelope([rec("te-1")]).encode()
        ingest_head = (b"POST /ingest HTTP/1.1\r\nHost: g\r\nX-Device-Id: dev-1\r\n"
                       b"X-Token: box-token\r\n")
        cases = [
            ("field just under 64 KiB", get_status(b"X-Big: " + b"a" * 65516 + b"\r\n"), 200),
            ("field of 64 KiB", get_status(b"X-Big: " + b"a" * 65536 + b"\r\n"), 431),
            ("cookie of 600 KiB", get_status(b"Cookie: " + b"c" * (600 << 10) + b"\r\n"), 431),
            ("unknown coding with a length",
             ingest_head + b"Transfer-Encoding: foo\r\nContent-Length: %d\r\n\r\n" % len(body) + body,
             400),
            ("gzip before chunked",
             ingest_head + b"Transfer-Encoding: gzip, chunked\r\n\r\n%x\r\n" % len(body) + body
             + b"\r\n0\r\n\r\n", 501),
        ]
        for name, data, want in cases:
            status, took = raw_exchange(port, data)
            assert (name, status) == (name, want)
            assert took < 2.0, name
            steady.request("GET", "/status")
            resp = steady.getresponse()
            resp.read()
            assert resp.status == 200, name
        steady.close()
        assert queue_lines(workdir) == []
        assert count_lines(gp, "事件循环异常") == 0

    def test_statistics_keep_a_bounded_part_of_large_records(self, gateway, workdir):
        # Invented device ids, each with one batch of 50 records of 20 KB: without the bound
        # every batch's records stayed in memory (120 MB here).
        gp, port, _ = gateway({"max_body_bytes": 2 << 20})
        filler = "透" * 6800

        def big_batch(i):
            return envelope([rec("r%d" % k, note=filler) for k in range(50)], dev="dev-%d" % i)

        assert post(port, big_batch(0), dev="dev-0")[0] == 200
        before = vm_rss_kib(gp.proc.pid)
        for i in range(1, 121):
            assert post(port, big_batch(i), dev="dev-%d" % i)[0] == 200
        grown_mib = (vm_rss_kib(gp.proc.pid) - before) / 1024
        assert grown_mib < 40, grown_mib
        assert len(queue_lines(workdir)) == 121 * 50
