"""The real gateway in a ward namespace of its own, for the LAN suites."""

import json
import os
import subprocess
import time

PORT = 9090


def wait_log(log, needle, timeout=30.0):
    """Waits until the gateway's log file holds needle; fails with the whole log otherwise."""
    deadline = time.monotonic() + timeout
    while needle.encode() not in log.read_bytes():
        assert time.monotonic() < deadline, "no %r in:\n%s" % (needle, log.read_text(errors="replace"))
        time.sleep(0.1)


def start_gateway(ward, tmp_path, token, env=None, **cfg):
    """Starts NERIN_BIN in a new namespace "gw" listening on all its addresses at PORT, with
    discovery and URL repair off unless cfg says otherwise; returns (node, log path, base URL)
    once it listens."""
    gw = ward.add("gw")
    conf = {"listen": "0.0.0.0:%d" % PORT, "token": token, "queue_dir": str(tmp_path / "queue"),
            "discover_port": -1, "box_url_fix_off": True, "hospital": {"adapter": "mock"}}
    conf.update(cfg)
    path = tmp_path / "gateway.json"
    path.write_text(json.dumps(conf))
    log = tmp_path / "gateway.log"
    with open(log, "wb") as out:
        ward.popen(gw, [os.environ["NERIN_BIN"], "-c", str(path)], cwd=str(tmp_path),
                   stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                   env={"PATH": "/usr/bin:/bin", "TZ": "UTC", **(env or {})})
    wait_log(log, "启动:监听")
    return gw, log, "http://%s:%d" % (gw.ip, PORT)
