#!/usr/bin/env python3
"""A tiny HTTP peer for ward tests, run inside a ward namespace (a report receiver, an update
server): it answers fixed routes and records every request.

    peer = WardPeer(ward, tester, ports=[8001, 8002], routes={
        "/ota/check": {"json": {...}},
        "/pkg.tgz": {"body_b64": "...", "content_type": "application/gzip"},
    }).start()
    peer.requests(path="/ingest")   # [{"port", "method", "path", "query", "headers", "body"}]

Unknown paths answer 200 {"ok":1} (a receiver that accepts every batch). It ends by itself
after --max-seconds (600) and is ended by the ward's teardown.
"""

import argparse
import base64
import json
import os
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        self._serve()

    def do_POST(self):
        self._serve()

    def _serve(self):
        parsed = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        entry = {"port": self.server.server_address[1], "method": self.command,
                 "path": parsed.path, "query": dict(urllib.parse.parse_qsl(parsed.query)),
                 "headers": dict(self.headers.items()), "peer": self.client_address[0],
                 "body": body.decode("utf-8", "replace")}
        with self.server.lock:
            with open(self.server.log, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry, ensure_ascii=False) + "\n")
        route = self.server.routes.get(parsed.path, {"json": {"ok": 1}})
        if "json" in route:
            data = json.dumps(route["json"], ensure_ascii=False).encode("utf-8")
        elif "body_b64" in route:
            data = base64.b64decode(route["body_b64"])
        else:
            data = route.get("body", "").encode("utf-8")
        self.send_response(route.get("status", 200))
        self.send_header("Content-Type", route.get("content_type", "application/json"))
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def peer_main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, action="append", required=True)
    p.add_argument("--routes", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--ready", required=True)
    p.add_argument("--max-seconds", type=float, default=600)
    a = p.parse_args()
    with open(a.routes, encoding="utf-8") as f:
        routes = json.load(f)
    lock = threading.Lock()
    for port in a.port:
        srv = ThreadingHTTPServer(("0.0.0.0", port), _Handler)
        srv.daemon_threads = True
        srv.routes, srv.log, srv.lock = routes, a.log, lock
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    open(a.ready, "w").close()
    time.sleep(a.max_seconds)


class WardPeer:
    def __init__(self, ward, node, ports, routes=None):
        self.ward, self.node, self.ports = ward, node, list(ports)
        self.dir = os.path.join(ward.tmp, "peer-%s-%d" % (node.name, self.ports[0]))
        self.routes = routes or {}

    def url(self, path="", port=None):
        return "http://%s:%d%s" % (self.node.ip, port or self.ports[0], path)

    def start(self, timeout=10):
        os.makedirs(self.dir, exist_ok=True)
        routes = os.path.join(self.dir, "routes.json")
        with open(routes, "w", encoding="utf-8") as f:
            json.dump(self.routes, f)
        self.log = os.path.join(self.dir, "requests.jsonl")
        ready = os.path.join(self.dir, "ready")
        argv = [sys.executable, os.path.abspath(__file__), "--routes", routes, "--log", self.log,
                "--ready", ready]
        for port in self.ports:
            argv += ["--port", str(port)]
        self.proc = self.ward.popen(self.node, argv, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + timeout
        while not os.path.exists(ready):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("ward peer did not start")
            time.sleep(0.05)
        return self

    def requests(self, path=None, port=None):
        try:
            with open(self.log, encoding="utf-8") as f:
                entries = [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []
        return [e for e in entries
                if (path is None or e["path"] == path) and (port is None or e["port"] == port)]

    def wait(self, path=None, port=None, count=1, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = self.requests(path, port)
            if len(got) >= count:
                return got
            time.sleep(0.05)
        return self.requests(path, port)


if __name__ == "__main__":
    peer_main()
