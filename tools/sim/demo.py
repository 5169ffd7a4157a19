#!/usr/bin/env python3
"""A ward in a box: a gateway, a hospital platform simulator and a ward of simulated boxes on
this machine's loopback, so the console shows the gateway at work within a minute.

The gateway runs from a temporary directory (configuration, queue, ledger, logs) that is removed
on exit, listens on 127.0.0.1 only and forwards with the hospital_v2 adapter to the platform
simulator, which checks every request's signature. The boxes (box_sim.py) take 127.0.0.2,
127.0.0.3, ... and post readings of simulated dialysis sessions; they wait in the console's
pending tab until an operator enrols them, after which the platform receives each one under the
insurance serial number given at enrolment. The console's password is made up for this run and
printed.

Ctrl-C or SIGTERM: the boxes stop, the gateway gets a few seconds to hand its queue to the
platform, the demo says whether every reading the boxes delivered reached the platform, and
every process it started is stopped. Usually started through scripts/demo.
"""

import argparse
import ctypes
import http.client
import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PR_SET_PDEATHSIG = 1
# Looked up once, before any thread starts: the child runs it between fork and exec.
_prctl = ctypes.CDLL(None, use_errno=True).prctl


def _die_with_parent():
    # In the child before exec: SIGTERM when the demo goes away, however it goes (even killed).
    _prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def _port_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _get_json(port, path, timeout=5):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path)
        resp = conn.getresponse()
        body = resp.read()
        if resp.status != 200:
            raise OSError("%s: HTTP %d" % (path, resp.status))
        return json.loads(body)
    finally:
        conn.close()


def _window(text):
    after, sep, length = text.partition(":")
    try:
        if sep and float(after) >= 0 and float(length) > 0:
            return text
    except ValueError:
        pass
    raise argparse.ArgumentTypeError("%r: want AFTER:FOR in seconds, e.g. 30:45" % text)


class Demo:
    def __init__(self, args):
        self.args = args
        self.stop = threading.Event()
        self.hurry = threading.Event()
        self.procs = []  # (name, Popen), in start order
        self.dir = tempfile.mkdtemp(prefix="nerin-demo-")
        self.port = None
        self.platform_port = None
        self.out_lock = threading.Lock()

    def say(self, text):
        with self.out_lock:
            print(text, flush=True)

    # -- processes --

    def _spawn(self, name, cmd, stdout, stderr=None, cwd=None):
        # A session of its own, so the terminal's Ctrl-C reaches the demo alone and the demo
        # stops the others in order.
        p = subprocess.Popen(cmd, stdout=stdout, stderr=stderr, cwd=cwd, preexec_fn=_die_with_parent,
                             start_new_session=True,
                             text=True, encoding="utf-8", errors="replace",
                             env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1", PYTHONUNBUFFERED="1"))
        self.procs.append((name, p))
        return p

    def _pump(self, stream, quiet=False):
        def run():
            for line in stream:
                if not quiet:
                    self.say(line.rstrip("\n"))
        threading.Thread(target=run, daemon=True).start()

    def start_platform(self, access_key, secret):
        cmd = [sys.executable, os.path.join(HERE, "platform_sim.py"), "--port", "0",
               "--access-key", access_key, "--secret", secret, "--keep", "2000",
               "--report-every", str(self.args.report_every),
               "--max-seconds", str(self.args.seconds + 600 if self.args.seconds else 10 ** 7)]
        for w in self.args.outage or ():
            cmd += ["--outage", w]
        p = self._spawn("platform simulator", cmd, subprocess.PIPE)
        first = p.stdout.readline()
        if not first.strip().isdigit():
            raise RuntimeError("the platform simulator did not start")
        self.platform_port = int(first)
        self._pump(p.stdout)

    def write_config(self, token, access_key, secret, admin_pass):
        cfg = {
            "listen": "127.0.0.1:%d" % self.port,
            "token": token,
            "queue_dir": os.path.join(self.dir, "queue"),
            "mapping_file": os.path.join(self.dir, "mapping.json"),
            "gateway_id": "GW-DEMO",
            "admin_pass": admin_pass,
            # Nothing leaves loopback: no discovery beacons, no box address repair, no
            # certificate relay, no self-update.
            "discover_port": -1,
            "box_url_fix_off": True,
            "cert_relay_off": True,
            "self_update": {"enabled": False},
            "hospital": {
                "adapter": self.args.adapter,
                "url": "http://127.0.0.1:%d" % self.platform_port,
                "access_key": access_key,
                "secret": secret,
                "inst_id": "H32010001",
                "inst_name": "演示医院",
                "timeout_sec": 5,
                "status_report_secs": 30,
            },
        }
        path = os.path.join(self.dir, "gateway.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(cfg, f, ensure_ascii=False, indent=2)
        os.chmod(path, 0o600)
        return path

    def start_gateway(self, config):
        log = open(os.path.join(self.dir, "gateway-stderr.log"), "w", encoding="utf-8")
        env_out = None if self.args.verbose else log
        p = self._spawn("gateway", [self.args.bin, "-c", config], subprocess.DEVNULL,
                        stderr=env_out, cwd=self.dir)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if p.poll() is not None:
                raise RuntimeError("the gateway exited with status %d; its log: %s"
                                   % (p.returncode, os.path.join(self.dir, "gateway-stderr.log")))
            try:
                _get_json(self.port, "/status", timeout=2)
                return
            except (OSError, ValueError, http.client.HTTPException):
                time.sleep(0.2)
        raise RuntimeError("the gateway did not answer on port %d within 30 s" % self.port)

    def start_boxes(self, token):
        a = self.args
        cmd = [sys.executable, os.path.join(HERE, "box_sim.py"), "run",
               "--gateway", "http://127.0.0.1:%d" % self.port, "--boxes", str(a.boxes),
               "--first-ip", a.first_ip, "--token", token, "--interval", str(a.interval),
               "--speed", str(a.speed), "--dup-rate", str(a.dup_rate),
               "--report-every", str(a.report_every),
               "--summary-file", os.path.join(self.dir, "boxes.json")]
        p = self._spawn("boxes", cmd, subprocess.PIPE, stderr=subprocess.STDOUT)
        self._pump(p.stdout)

    def _stop_proc(self, name, grace):
        for n, p in self.procs:
            if n == name and p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=grace)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait(timeout=10)

    # -- the story in numbers --

    def status_line(self):
        try:
            st = _get_json(self.port, "/status")
        except (OSError, ValueError, http.client.HTTPException) as e:
            return "gateway: no answer (%s)" % e
        q = st.get("queue") or {}
        return ("gateway: %d readings received, %d forwarded, %d forward failures, %d in the queue;"
                " %d boxes waiting for enrolment, %d enrolled"
                % (st.get("received", 0), st.get("forwarded_ok", 0), st.get("forward_fail", 0),
                   q.get("backlog", 0), st.get("pending_count", 0), st.get("activated_count", 0)))

    def backlog(self):
        try:
            return (_get_json(self.port, "/status").get("queue") or {}).get("backlog", -1)
        except (OSError, ValueError, http.client.HTTPException):
            return -1

    def result(self):
        """What the boxes delivered against what the platform accepted."""
        boxes = {}
        try:
            with open(os.path.join(self.dir, "boxes.json"), encoding="utf-8") as f:
                boxes = json.load(f)
        except (OSError, ValueError):
            pass
        try:
            summary = _get_json(self.platform_port, "/__fake/summary")
            accepted, duplicates = summary["readings"], summary["duplicates"]
        except (OSError, ValueError, KeyError, http.client.HTTPException):
            accepted = duplicates = -1
        # The formats that carry record ids: hospital_v2 for treatment and pressure readings
        # (a state change goes up without one), passthrough for every record.
        if self.args.adapter == "hospital_v2":
            delivered = boxes.get("delivered_treat", 0) + boxes.get("delivered_bp", 0) if boxes else -1
        elif self.args.adapter == "passthrough":
            delivered = boxes.get("delivered", -1)
        else:
            delivered = -1
        backlog = self.backlog()
        return {"delivered": delivered, "accepted": accepted, "duplicates": duplicates,
                "backlog": backlog, "lost": max(0, delivered - accepted) if delivered >= 0 and accepted >= 0 else -1}

    # -- the run --

    def run(self):
        a = self.args
        self.port = a.port if _port_free(a.port) else _free_port()
        if self.port != a.port:
            self.say("demo: port %d is taken; the gateway listens on %d instead" % (a.port, self.port))
        token = secrets.token_hex(8)
        access_key, secret = "AK-demo", secrets.token_hex(16)
        admin_pass = a.admin_pass or "demo-" + secrets.token_hex(3)
        self.start_platform(access_key, secret)
        self.start_gateway(self.write_config(token, access_key, secret, admin_pass))
        self.start_boxes(token)
        last = a.first_ip.rsplit(".", 1)
        last_ip = "%s.%d" % (last[0], int(last[1]) + a.boxes - 1)
        self.say("")
        self.say("nerin-gateway demo: a ward in a box")
        self.say("  console:            http://127.0.0.1:%d/" % self.port)
        self.say("  console password:   %s   (made up for this run; log in to enrol boxes and "
                 "read the forward log)" % admin_pass)
        self.say("  platform simulator: http://127.0.0.1:%d/__fake/summary   (adapter %s%s)"
                 % (self.platform_port, a.adapter,
                    ", signatures checked" if a.adapter == "hospital_v2" else ""))
        self.say("  %d simulated boxes: box-01 … box-%02d on %s … %s, faces on port 8088"
                 % (a.boxes, a.boxes, a.first_ip, last_ip))
        if a.outage:
            self.say("  platform outages:   %s (AFTER:FOR seconds)" % ", ".join(a.outage))
        self.say("  files:              %s (removed on exit)" % self.dir)
        self.say("  Ctrl-C stops everything.")
        self.say("")
        deadline = time.monotonic() + a.seconds if a.seconds else None
        next_report = time.monotonic() + min(5.0, a.report_every)
        while not self.stop.is_set():
            if deadline is not None and time.monotonic() >= deadline:
                break
            dead = [n for n, p in self.procs if p.poll() is not None]
            if dead:
                self.say("demo: the %s stopped unexpectedly" % dead[0])
                return 1
            self.stop.wait(0.5)
            if time.monotonic() >= next_report:
                self.say(self.status_line())
                next_report = time.monotonic() + a.report_every
        return self.finish()

    def finish(self):
        self.say("demo: stopping the boxes")
        self._stop_proc("boxes", 20)
        # The queue goes to the platform before the gateway stops, unless the platform is down
        # or the operator is in a hurry (Ctrl-C again).
        self.say("demo: letting the gateway hand its queue to the platform (Ctrl-C again to "
                 "stop at once)")
        deadline = time.monotonic() + self.args.drain_seconds
        while time.monotonic() < deadline and not self.hurry.is_set():
            if self.backlog() == 0:
                break
            self.hurry.wait(0.5)
        time.sleep(0.5)  # the last answers reach the platform's counters
        self.say(self.status_line())
        r = self.result()
        if r["delivered"] < 0:
            self.say("demo: the %s format carries no record ids, so the platform cannot count "
                     "the readings one by one" % self.args.adapter)
        elif r["lost"] == 0 and r["backlog"] == 0:
            what = ("treatment and blood-pressure readings" if self.args.adapter == "hospital_v2"
                    else "records")
            self.say("demo: nothing lost: the boxes delivered %d %s and the platform accepted "
                     "all %d" % (r["delivered"], what, r["accepted"]))
        elif r["backlog"] > 0:
            self.say("demo: %d readings were still in the gateway's queue at the end (kept on "
                     "disk; a real gateway sends them when the platform takes them)" % r["backlog"])
        else:
            self.say("demo: the boxes delivered %d readings, the platform accepted %d"
                     % (r["delivered"], r["accepted"]))
        self.say("demo: result " + json.dumps(r))
        return 0

    def cleanup(self):
        for name, _ in reversed(self.procs):
            self._stop_proc(name, 15)
        if self.args.keep_dir:
            self.say("demo: kept %s" % self.dir)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)


def main(argv=None):
    ap = argparse.ArgumentParser(
        prog="scripts/demo",
        description="a gateway, a hospital platform simulator and a ward of simulated boxes on "
                    "loopback; prints the console's address")
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "nerin-gateway"),
                    help="the gateway binary (build/nerin-gateway)")
    ap.add_argument("--port", type=int, default=9090,
                    help="the gateway's port on 127.0.0.1 (9090; a free one when it is taken)")
    ap.add_argument("--boxes", type=int, default=20, help="simulated boxes (20)")
    ap.add_argument("--first-ip", default="127.0.0.2", help="the first box's address (127.0.0.2)")
    ap.add_argument("--interval", type=float, default=3.0,
                    help="seconds between two readings of a box (3)")
    ap.add_argument("--speed", type=float, default=20.0,
                    help="how much faster than real time the dialysis sessions run (20)")
    ap.add_argument("--dup-rate", type=float, default=0.02,
                    help="chance that a box misses the gateway's answer and sends the same "
                         "readings again (0.02)")
    ap.add_argument("--adapter", default="hospital_v2",
                    choices=["hospital_v2", "hospital_v1", "mock", "passthrough"],
                    help="the gateway's upstream format (hospital_v2)")
    ap.add_argument("--outage", type=_window, action="append", metavar="AFTER:FOR",
                    help="the platform is down (503) for FOR seconds, AFTER seconds from the "
                         "start (repeatable)")
    ap.add_argument("--admin-pass", help="the console password (default: made up and printed)")
    ap.add_argument("--seconds", type=float, default=0, help="stop by itself after this long")
    ap.add_argument("--drain-seconds", type=float, default=20,
                    help="at the end, how long the gateway may take to empty its queue (20)")
    ap.add_argument("--report-every", type=float, default=10,
                    help="seconds between the progress lines (10)")
    ap.add_argument("--verbose", action="store_true", help="show the gateway's log lines")
    ap.add_argument("--keep-dir", action="store_true", help="keep the temporary directory")
    args = ap.parse_args(argv)
    args.bin = os.path.abspath(args.bin)
    if not os.path.isfile(args.bin) or not os.access(args.bin, os.X_OK):
        ap.error("no gateway binary at %s (scripts/demo builds it)" % args.bin)
    if args.boxes < 1 or args.report_every <= 0:
        ap.error("--boxes and --report-every must be positive")

    demo = Demo(args)

    def on_signal(*_):
        if demo.stop.is_set():
            demo.hurry.set()
        demo.stop.set()

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    try:
        return demo.run()
    except (RuntimeError, OSError) as e:
        print("demo: %s" % e, file=sys.stderr)
        return 1
    finally:
        demo.cleanup()


if __name__ == "__main__":
    sys.exit(main())
