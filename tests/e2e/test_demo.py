"""The demo and the simulators as tools: the demo (tools/sim/demo.py, what scripts/demo runs)
brings up a gateway, the platform simulator and a ward of boxes, and within a minute readings
flow through the real binary to the platform, through an outage, with nothing lost; enrolling a
box changes what the platform receives. The simulators' command lines are run once each."""

import http.client
import json
import os
import random
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request

from conftest import FakePlatform, api, api_login, free_port

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SIM = os.path.join(ROOT, "tools", "sim")
if SIM not in sys.path:
    sys.path.insert(0, SIM)

from dialysis import Machine  # noqa: E402

PY = sys.executable


def ward_base(n):
    """A first address for n boxes on loopback whose faces' port is free (not 127.0.0.2, which
    a demo started by hand may be using)."""
    for _ in range(50):
        base = "127.79.%d.2" % random.randrange(0, 256)
        prefix = base.rsplit(".", 1)[0]
        try:
            for i in range(n):
                with socket.socket() as s:
                    # As the simulator binds: a face's connections of an earlier run may
                    # linger in TIME_WAIT.
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    s.bind(("%s.%d" % (prefix, 2 + i), 8088))
            return base
        except OSError:
            continue
    raise RuntimeError("no free loopback block for the boxes")


def face_closed(ip):
    with socket.socket() as s:
        return s.connect_ex((ip, 8088)) != 0


class Lines:
    """A process's standard output, line by line, read on a thread."""

    def __init__(self, proc):
        self.proc = proc
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def wait(self, pattern, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines:
                    m = re.search(pattern, line)
                    if m:
                        return m
                left = deadline - time.monotonic()
                assert left > 0, "no line matching %r in:\n%s" % (pattern, "\n".join(self.lines))
                self.cond.wait(min(left, 0.2))


def stop_demo(proc):
    """A demo that a failed assertion left running: stopped as Ctrl-C would, so it cleans up."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT)
        proc.send_signal(signal.SIGINT)  # and at once, without waiting for the queue
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)


def wait_until(fn, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        v = fn()
        if v:
            return v
        assert time.monotonic() < deadline, "not within %.0f s: %s" % (timeout, what)
        time.sleep(0.2)


def get_json(url):
    with urllib.request.urlopen(url, timeout=5) as r:
        return json.loads(r.read())


def test_demo_shows_a_working_ward_within_a_minute(nerin_bin):
    boxes, base = 3, ward_base(3)
    port = free_port()
    started = time.monotonic()
    proc = subprocess.Popen(
        [PY, os.path.join(SIM, "demo.py"), "--bin", nerin_bin, "--port", str(port),
         "--boxes", str(boxes), "--first-ip", base, "--interval", "1", "--dup-rate", "0.2",
         "--report-every", "2", "--outage", "8:6", "--seconds", "40", "--admin-pass", "pw-demo"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    out = Lines(proc)
    try:
        assert out.wait(r"console: +http://127\.0\.0\.1:(\d+)/", 30).group(1) == str(port)
        platform = out.wait(r"platform simulator: (http://127\.0\.0\.1:\d+)/", 5).group(1)
        workdir = out.wait(r"files: +(\S+) ", 5).group(1)
        assert os.path.isdir(workdir)

        # The console serves, the boxes wait for enrolment with what each remembers, and
        # readings are forwarded: all within a minute of the start.
        status, page = None, b""
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        conn.request("GET", "/")
        resp = conn.getresponse()
        status, page = resp.status, resp.read()
        conn.close()
        assert status == 200 and b"<html" in page.lower()
        st = wait_until(lambda: (lambda s: s if s["forwarded_ok"] > 0 else None)(
            api(port, "GET", "/status")[1]), 60 - (time.monotonic() - started), "a forwarded reading")
        pending = wait_until(lambda: (lambda d: d if len(d["pending"]) == boxes else None)(
            api(port, "GET", "/api/pending")[1]), 20, "every box pending")
        first = [d for d in pending["pending"] if d["devid"] == "box-01"][0]
        assert first["ip"] == base and first["box"]["bed"] == "1", first

        # Enrolling box-01 changes what the platform receives for it: its readings now carry
        # the insurance serial number given at enrolment.
        def sn_of_box1():
            return get_json(platform + "/__fake/summary")["devices"].get("box-01", {}).get("sn")
        wait_until(lambda: sn_of_box1() == "box-01", 20, "box-01 under its device id")
        cookie = api_login(port, "pw-demo")
        _, answer, _ = api(port, "POST", "/api/activate",
                           {"devid": "box-01", "dept": "A区", "bed": "1",
                            "equipment_sn": "YB-TEST-001"}, cookie=cookie)
        assert answer == {"ok": True, "medins_sn": "YB-TEST-001"}, answer
        wait_until(lambda: sn_of_box1() == "YB-TEST-001", 20, "box-01 under its serial")
        out.wait(r"platform-sim: box-01 now arrives as .*serial YB-TEST-001.*\(was .*serial box-01", 5)
        logs = api(port, "GET", "/api/forward/logs", cookie=cookie)[1]
        assert logs["ok"] is True and logs["total"] > 0 and any(r["ok"] for r in logs["rows"])

        # The outage shows: the platform refused, the gateway counted failures and held the
        # readings; at the end the queue is empty and every delivered reading arrived once.
        wait_until(lambda: get_json(platform + "/__fake/summary")["refused"] > 0, 30, "the outage")
        result = json.loads(out.wait(r"demo: result (\{.*\})", 60).group(1))
        assert proc.wait(timeout=30) == 0
        assert result["backlog"] == 0 and result["lost"] == 0 and result["delivered"] > 20, result
        assert result["duplicates"] == 0, result  # the boxes' repeats stopped at the gateway
        assert any("nothing lost" in line for line in out.lines)
        assert any("answering: down" in line for line in out.lines)
        assert st["forwarded_ok"] > 0

        # Nothing is left running or lying around.
        assert not os.path.exists(workdir)
        with socket.socket() as s:
            assert s.connect_ex(("127.0.0.1", port)) != 0, "the gateway still listens"
        assert all(face_closed("%s.%d" % (base.rsplit(".", 1)[0], 2 + i)) for i in range(boxes))
    finally:
        stop_demo(proc)


def test_demo_stops_everything_on_sigterm(nerin_bin):
    base, port = ward_base(2), free_port()
    proc = subprocess.Popen([PY, os.path.join(SIM, "demo.py"), "--bin", nerin_bin, "--port",
                             str(port), "--boxes", "2", "--first-ip", base, "--drain-seconds", "5"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    out = Lines(proc)
    try:
        workdir = out.wait(r"files: +(\S+) ", 30).group(1)
        out.wait(r"box-sim: 2 boxes", 10)
        children = [int(p) for p in subprocess.run(["pgrep", "-P", str(proc.pid)],
                                                   capture_output=True, text=True).stdout.split()]
        assert len(children) == 3, children  # platform simulator, gateway, boxes
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=60) == 0
        for pid in children:
            assert not os.path.exists("/proc/%d" % pid) or \
                open("/proc/%d/stat" % pid).read().split()[2] == "Z", "process %d left" % pid
        assert not os.path.exists(workdir)
    finally:
        stop_demo(proc)


# ---- The simulators' command lines ----

def run_lines(cmd):
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return proc, Lines(proc)


def post(url, body, headers=None):
    req = urllib.request.Request(url, data=body, method="POST", headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=5) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def test_platform_sim_command_line_outage_modes_and_control():
    proc, out = run_lines([PY, os.path.join(SIM, "platform_sim.py"), "--port", "0",
                           "--outage", "0:1.5", "--report-every", "0.3", "--max-seconds", "60"])
    try:
        url = "http://127.0.0.1:%s" % out.wait(r"^(\d+)$", 10).group(1)
        body = json.dumps({"equId": "box-01", "devSn": "box-01", "id": "r1", "ip": "127.0.0.2"}).encode()
        assert post(url + "/machine/box-treat", body)[0] == 503  # down at the start
        out.wait(r"answering: down \(\d+ s left\)", 5)
        wait_until(lambda: post(url + "/machine/box-treat", body)[0] == 200, 5, "the end of the outage")
        ctl = [PY, os.path.join(SIM, "platform_sim.py"), "control", url]
        assert subprocess.run(ctl + ["reject"], capture_output=True, timeout=10).returncode == 0
        status, answer = post(url + "/machine/box-treat", body)
        assert status == 200 and json.loads(answer)["success"] is False
        assert subprocess.run(ctl + ["accept"], capture_output=True, timeout=10).returncode == 0
        post(url + "/machine/box-treat", json.dumps({"equId": "box-01", "devSn": "SN-9", "id": "r2"}).encode())
        out.wait(r"platform-sim: box-01 now arrives as .*serial SN-9.*\(was .*serial box-01", 5)
        shown = subprocess.run(ctl + ["summary"], capture_output=True, text=True, timeout=10)
        summary = json.loads(shown.stdout)
        # r1 refused while down and when rejected, accepted once in between; r2 accepted.
        assert (summary["readings"], summary["duplicates"]) == (2, 0) and summary["refused"] >= 2, summary
        assert summary["devices"]["box-01"]["sn"] == "SN-9"
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()


def test_box_sim_command_line_posts_like_a_box_and_serves_its_face(tmp_path):
    base = ward_base(2)
    summary_file = tmp_path / "boxes.json"
    # A platform simulator stands in for the gateway's /ingest: it records the posts as sent.
    with FakePlatform() as gw:
        gw.script(rules=[{"match": {"body_contains": "box-02"}, "times": 1,
                          "reply": {"status": 503}}])
        proc, out = run_lines([PY, os.path.join(SIM, "box_sim.py"), "run", "--gateway", gw.url,
                               "--boxes", "2", "--first-ip", base, "--token", "T0K",
                               "--interval", "0.3", "--speed", "600", "--dup-rate", "0.3",
                               "--seconds", "4", "--summary-file", str(summary_file)])
        try:
            out.wait(r"box-sim: 2 boxes box-01 … box-02", 10)
            probe = get_json("http://%s:8088/probe" % base)
            assert (probe["devid"], probe["mac"], probe["client_ip"]) == ("box-01", "02:4e:52:00:00:01", base)
            config = get_json("http://%s:8088/config" % base)
            assert (config["token"], config["bed"], config["dept"]) == ("T0K", "1", "A区")
            assert proc.wait(timeout=30) == 0
        finally:
            if proc.poll() is None:
                proc.kill()
        reqs = gw.requests()
    counts = json.loads(summary_file.read_text())
    assert counts["boxes"] == 2 and counts["refused"] == 1
    assert counts["resent"] > 0, counts
    ids, kinds = {}, set()
    for r in reqs:
        h = dict((k.lower(), v) for k, v in r["headers"])
        env = json.loads(r["body"])
        assert r["path"] == "/ingest" and env["ver"] == "kb/44"
        assert h["x-token"] == "T0K" and h["x-device-id"] == env["dev"]
        assert h["x-box-mac"] == "02:4E:52:00:00:0%s" % env["dev"][-1]
        for rec in env["batch"]:
            assert rec["dev"] == env["dev"] and rec["port"] != "/tmp/ttyHDSIM"
            ids.setdefault(rec["id"], rec)
            kinds.add(rec["type"])
    assert kinds == {"treat", "bp", "status"}
    # A refused post and lost answers only repeat readings, never drop one: what the boxes
    # count as delivered was posted, and what was posted is delivered or still in a box.
    assert counts["delivered"] <= len(ids) <= counts["delivered"] + counts["waiting"]
    treat = [r for r in ids.values() if r["type"] == "treat" and r["data"]["state"] == "run"]
    assert treat and all({"qb", "vp", "ap", "tmp", "uf", "uf_goal", "qd", "mode"} <= set(t["data"])
                         for t in treat)


def test_box_sim_face_command_line():
    ip = ward_base(1)
    proc, out = run_lines([PY, os.path.join(SIM, "box_sim.py"), "face", ip, "box-c",
                           "aa:bb:cc:00:11:22", "TOK", "--max-seconds", "30"])
    try:
        assert out.wait(r"^(http://\S+)$", 10).group(1) == "http://%s:8088" % ip
        assert get_json("http://%s:8088/probe" % ip)["box_id"] == "aabbcc001122"
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()


def test_dialysis_session_follows_its_course():
    m = Machine(seed="s", t0=0.0, started_min=0.0, duration_min=240, pause_min=30, speed=1.0)
    readings = [m.treat(minute * 60.0) for minute in range(0, 240, 10)]
    assert all(r["state"] == "run" for r in readings)
    assert [r["elapsed"] for r in readings] == list(range(0, 240, 10))
    assert all(r["elapsed"] + r["remain"] == 240 for r in readings)
    uf = [r["uf"] for r in readings]
    assert uf == sorted(uf) and uf[0] == 0 and uf[-1] > 0.9 * readings[-1]["uf_goal"]
    assert readings[0]["qb"] < readings[3]["qb"]  # blood flow ramps up
    assert all(r["ap"] < 0 < r["vp"] for r in readings[1:])
    pause = m.treat(245 * 60.0)
    assert pause["state"] == "standby" and pause["qb"] == 0 and m.state(271 * 60.0) == "run"
    bp = m.bp(60 * 60.0)
    assert 80 < bp["sys"] < 200 and 40 < bp["dia"] < bp["sys"] and bp["dia"] < bp["map"] < bp["sys"]
