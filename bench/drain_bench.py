#!/usr/bin/env python3
"""Forwarding drain benchmark: how fast the gateway empties a backlog into a loopback platform
that answers at once, with the rate limiter off.

1. A gateway with no hospital address takes the backlog over /ingest (envelopes of 25
   readings from 4 parallel posters, 16 devices), then stops.
2. The same gateway is started again with the address of a fake platform; the time until the
   fake has counted every reading is the drain time. The fake also counts the connections it
   accepted (keep-alive reuse) and, for hospital_v2, checks every signature.

Usage (from the project root, after building nerin-gateway):
    python3 bench/drain_bench.py --bin build/nerin-gateway --adapter passthrough
    python3 bench/drain_bench.py --bin build/nerin-gateway --adapter hospital_v2 --fake cxx
    python3 bench/drain_bench.py --fake-ceiling --fake python
--fake python runs tests/fakes/fake_platform.py (counting mode); --fake cxx runs the C++
responder built from bench/drain_bench.cpp (target drain_bench, with -DNERIN_BUILD_BENCH=ON).
--fake-ceiling measures only the fake, with wrk posting hospital_v2-sized bodies over
keep-alive connections, to show whether the fake or the gateway limits the drain.
"""

import argparse
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
ACCESS_KEY = "AK-bench"
SECRET = "bench-secret"
DEVICES = 16


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_fake(kind, cxx_bin, sign=True):
    """Starts a fake platform process; with sign, it checks every request's signature."""
    creds = ["--access-key", ACCESS_KEY, "--secret", SECRET] if sign else []
    if kind == "python":
        cmd = [sys.executable, os.path.join(ROOT, "tests", "fakes", "fake_platform.py"),
               "--port", "0", "--record", "count", "--max-seconds", "900"] + creds
    else:
        cmd = [cxx_bin, "--max-seconds", "900"] + creds
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
    port = int(proc.stdout.readline())
    return proc, port


def fake_get(port, path):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request("GET", path)
    out = json.loads(c.getresponse().read())
    c.close()
    return out


def fake_post(port, path, doc):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request("POST", path, body=json.dumps(doc).encode())
    c.getresponse().read()
    c.close()


def write_config(work, port, adapter, url, lanes):
    cfg = {"listen": "127.0.0.1:%d" % port, "queue_dir": os.path.join(work, "queue"),
           "discover_port": -1, "box_url_fix_off": True, "token": "bench",
           "mapping_file": os.path.join(work, "ledger", "mapping.json"),
           "hospital": {"adapter": adapter, "url": url, "rate_limit_max": -1, "batch_max": 100,
                        "concurrency": lanes, "access_key": ACCESS_KEY, "secret": SECRET,
                        "inst_id": "H001", "inst_name": "bench"}}
    path = os.path.join(work, "gateway.json")
    with open(path, "w") as f:
        json.dump(cfg, f)
    return path


def start_gateway(binary, cfg, work):
    log = open(os.path.join(work, "gateway.log"), "ab")
    env = dict(os.environ, TZ="UTC", no_proxy="*", NO_PROXY="*")
    env.pop("NOTIFY_SOCKET", None)
    proc = subprocess.Popen([binary, "-c", cfg], stderr=log, stdout=subprocess.DEVNULL, env=env,
                            cwd=work)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        with open(os.path.join(work, "gateway.log"), "rb") as f:
            text = f.read().decode("utf-8", "replace")
        if text.count("启动:监听") > start_gateway.starts:
            start_gateway.starts += 1
            return proc
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    raise SystemExit("gateway did not start; see %s/gateway.log" % work)


start_gateway.starts = 0


def post_envelopes(port, dev_of, first, count, per_post):
    """Posts records first .. first+count-1, per_post to an envelope, the device chosen per
    envelope by dev_of(envelope number)."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    sent = 0
    while sent < count:
        n = min(per_post, count - sent)
        seq = first + sent
        dev = dev_of(seq // per_post)
        recs = ",".join(
            '{"id":"%s-%07d","dev":"%s","type":"bp","ts":"2026-12-16T08:30:00+08:00",'
            '"bts":"2026-12-16T08:30:01+08:00","data":{"dia":80,"pulse":72,"sys":%d}}'
            % (dev, seq + i, dev, 100 + (seq + i) % 50) for i in range(n))
        body = '{"ver":"kb/44","dev":"%s","batch":[%s]}' % (dev, recs)
        c.request("POST", "/ingest", body=body.encode(),
                  headers={"X-Device-Id": dev, "X-Token": "bench",
                           "Content-Type": "application/json"})
        r = c.getresponse()
        answer = r.read()
        if r.status != 200 or json.loads(answer)["n"] != n:
            raise SystemExit("ingest refused: %d %s" % (r.status, answer[:200]))
        sent += n
    c.close()


def fill_backlog(port, total, per_post, posters):
    """Queues total readings of DEVICES devices. Several posters, each with its own devices,
    interleave the devices in the queue, so that a batch of 100 spans several devices (and,
    for hospital_v2, several lanes)."""
    t0 = time.monotonic()
    share = total // posters
    threads = []
    for p in range(posters):
        count = share if p < posters - 1 else total - share * (posters - 1)
        mine = [d for d in range(DEVICES) if d % posters == p]
        dev_of = (lambda mine: lambda k: "bench-%02d" % mine[k % len(mine)])(mine)
        t = threading.Thread(target=post_envelopes, args=(port, dev_of, p * share, count, per_post))
        t.start()
        threads.append(t)
    for t in threads:
        t.join()
    return time.monotonic() - t0


def cpu_seconds(pid):
    """User plus system CPU time a process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def drain(args):
    work = tempfile.mkdtemp(prefix="drain-", dir=args.work)
    # Only hospital_v2 signs its requests; the others would all count as mismatches.
    fake, fake_port = start_fake(args.fake, args.cxx_fake, sign=args.adapter == "hospital_v2")
    try:
        gw_port = free_port()
        lanes = 4 if args.adapter == "hospital_v2" else 1
        cfg = write_config(work, gw_port, args.adapter, "", lanes)
        gw = start_gateway(args.bin, cfg, work)
        fill_s = fill_backlog(gw_port, args.records, args.per_post, args.posters)
        gw.send_signal(signal.SIGTERM)
        gw.wait(timeout=60)

        cfg = write_config(work, gw_port, args.adapter, "http://127.0.0.1:%d" % fake_port, lanes)
        fake_post(fake_port, "/__fake/clear", {})
        want_key = "records" if args.adapter == "passthrough" else "requests"
        t0 = time.monotonic()
        gw = start_gateway(args.bin, cfg, work)
        cpu0_gw, cpu0_fake = cpu_seconds(gw.pid), cpu_seconds(fake.pid)
        load0 = os.getloadavg()[0]
        t_first = t_done = None
        stats = {}
        deadline = t0 + args.timeout
        while time.monotonic() < deadline:
            stats = fake_get(fake_port, "/__fake/stats")
            now = time.monotonic()
            if t_first is None and stats["requests"] > 0:
                t_first = now
            if stats[want_key] >= args.records:
                t_done = now
                break
            time.sleep(0.02)
        cpu_gw, cpu_fake = cpu_seconds(gw.pid) - cpu0_gw, cpu_seconds(fake.pid) - cpu0_fake
        load1 = os.getloadavg()[0]
        time.sleep(0.5)
        final = fake_get(fake_port, "/__fake/stats")
        gw.send_signal(signal.SIGTERM)
        gw.wait(timeout=60)
        if t_done is None:
            raise SystemExit("not drained within %ds: %s" % (args.timeout, stats))
        total_s = t_done - t0
        first_s = t_done - t_first
        print(json.dumps({
            "adapter": args.adapter, "fake": args.fake, "lanes": lanes, "batch_max": 100,
            "backlog": args.records, "fill_s": round(fill_s, 2),
            "drain_s_from_start": round(total_s, 3), "drain_s_from_first_request": round(first_s, 3),
            "records_per_s": round(args.records / first_s),
            "requests_per_s": round(final["requests"] / first_s),
            # CPU the gateway and the fake used while draining: on a shared machine the wall
            # time depends on the other jobs, the CPU cost per record much less.
            "gateway_cpu_s": round(cpu_gw, 2), "fake_cpu_s": round(cpu_fake, 2),
            "records_per_gateway_cpu_s": round(args.records / cpu_gw) if cpu_gw else None,
            "loadavg_1min": [round(load0, 1), round(load1, 1)],
            "fake_final": final}, ensure_ascii=False))
    finally:
        fake.terminate()
        fake.wait(timeout=10)
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


def ceiling(args):
    """The fake alone: wrk posts a hospital_v2-sized signed-looking body over keep-alive."""
    # wrk cannot sign: with --signed the fake still checks every request (the same work as for
    # a good signature, ending in a mismatch), without it the check is off.
    fake, port = start_fake(args.fake, args.cxx_fake, sign=args.signed)
    body = json.dumps({"avgAbp": None, "devSn": "bench-01", "diasPres": 80, "equId": "bench-01",
                       "id": "bench-01-0000001", "ip": "0.0.0.0", "medinsCode": "H001",
                       "medinsName": "bench", "pulse": 72, "rcdTime": "2026-12-16 08:30:01",
                       "systPres": 120}, separators=(",", ":"))
    lua = tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False)
    lua.write('wrk.method = "POST"\nwrk.body = %s\nwrk.headers["Content-Type"] = '
              '"application/json; charset=utf-8"\n' % json.dumps(body))
    if args.signed:
        for k, v in (("X-Box-Access-Key", ACCESS_KEY), ("X-Box-Timestamp", "1797404645123"),
                     ("X-Box-Nonce", "00112233445566778899aabbccddeeff"),
                     ("X-Box-Sign", "F3eOt57KtonDhDldWOuFZgjNhYk=")):
            lua.write('wrk.headers["%s"] = "%s"\n' % (k, v))
    lua.close()
    try:
        out = subprocess.run(["wrk", "-t2", "-c%d" % args.connections, "-d%ds" % args.seconds,
                              "-s", lua.name, "http://127.0.0.1:%d/machine/box-pressure" % port],
                             capture_output=True, text=True, timeout=args.seconds + 30).stdout
        print(out.strip())
        print(json.dumps({"fake": args.fake, "connections": args.connections,
                          "fake_stats": fake_get(port, "/__fake/stats")}))
    finally:
        os.unlink(lua.name)
        fake.terminate()
        fake.wait(timeout=10)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "nerin-gateway"))
    ap.add_argument("--adapter", choices=["passthrough", "hospital_v2"], default="passthrough")
    ap.add_argument("--records", type=int, default=200000)
    ap.add_argument("--fake", choices=["python", "cxx"], default="python")
    ap.add_argument("--cxx-fake", default=os.path.join(ROOT, "build", "drain_bench"))
    ap.add_argument("--work", default=None, help="parent of the temporary work directory")
    ap.add_argument("--timeout", type=float, default=300)
    ap.add_argument("--per-post", type=int, default=25, help="readings per /ingest envelope")
    ap.add_argument("--posters", type=int, default=4, help="parallel posting connections")
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    ap.add_argument("--fake-ceiling", action="store_true")
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--connections", type=int, default=4)
    ap.add_argument("--signed", action="store_true", help="with --fake-ceiling: check signatures")
    args = ap.parse_args()
    args.bin = os.path.abspath(args.bin)
    if args.work:
        args.work = os.path.abspath(args.work)
    args.cxx_fake = os.path.abspath(args.cxx_fake)
    if args.fake_ceiling:
        ceiling(args)
    else:
        drain(args)


if __name__ == "__main__":
    main()
