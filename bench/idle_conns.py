#!/usr/bin/env python3
"""Opens N keep-alive connections to the gateway, sends one request on each and keeps them
open; prints the gateway's resident memory before and after. Usage: idle_conns.py PID PORT N"""
import socket
import sys
import time


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def main():
    pid, port, n = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    before = rss_kib(pid)
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(b"GET /status-probe HTTP/1.1\r\nHost: bench\r\n\r\n")
        socks.append(s)
    for s in socks:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    time.sleep(1.0)
    after = rss_kib(pid)
    print("RESULT idle_rss_mib=%.1f with_%d_idle_conns_rss_mib=%.1f" % (before / 1024, n, after / 1024))
    for s in socks:
        s.close()


if __name__ == "__main__":
    main()
