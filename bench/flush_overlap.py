#!/usr/bin/env python3
"""Whether two flushes of one file overlap on this disk.

Threads append blocks of the given size to one file and each flushes after its own write
(pwrite, then fdatasync), for a fixed time per row. If the disk served flushes of the same file
side by side, two threads would make about twice the flushes per second of one; if the rate
stays flat and the latency doubles, they wait for each other, and a queue gains nothing from
starting its next flush before the last one has returned. Rows with one descriptor per thread
("own fd") rule out the descriptor as the cause.

Usage: bench/flush_overlap.py [--dir DIR] [--size BYTES] [--seconds S]
The file is created in DIR (default: the current directory; use a directory on the disk under
test, not tmpfs) and removed at the end of each row.
"""
import argparse
import os
import threading
import time


def row(directory, threads, size, seconds, own_fd):
    path = os.path.join(directory, f"flush-overlap-{os.getpid()}.dat")
    first = os.open(path, os.O_CREAT | os.O_WRONLY | os.O_TRUNC, 0o600)
    fds = [os.open(path, os.O_WRONLY) if own_fd else first for _ in range(threads)]
    lock = threading.Lock()
    state = {"offset": 0}
    latencies = []
    block = b"x" * size
    end = time.monotonic() + seconds

    def work(fd):
        while time.monotonic() < end:
            with lock:  # appends stay in order, as the queue writes them
                os.pwrite(fd, block, state["offset"])
                state["offset"] += size
            t = time.perf_counter()
            os.fdatasync(fd)
            took = time.perf_counter() - t
            with lock:
                latencies.append(took)

    workers = [threading.Thread(target=work, args=(fds[i],)) for i in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    for fd in set(fds) | {first}:
        os.close(fd)
    os.unlink(path)
    latencies.sort()
    p50 = latencies[len(latencies) // 2] * 1e3
    fd_kind = "own fd" if own_fd else "one fd"
    print(f"| {threads} | {fd_kind} | {len(latencies) / seconds:.0f} | {p50:.3f} |")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", default=".")
    ap.add_argument("--size", type=int, default=35000)
    ap.add_argument("--seconds", type=float, default=2.0)
    a = ap.parse_args()
    print(f"{a.size} bytes per write, {a.seconds:g} s per row, in {os.path.abspath(a.dir)}")
    print("| threads | descriptors | flushes/s | fdatasync p50 ms |")
    print("|---:|---|---:|---:|")
    for threads in (1, 2, 3):
        for own_fd in (False, True):
            row(a.dir, threads, a.size, a.seconds, own_fd)


if __name__ == "__main__":
    main()
