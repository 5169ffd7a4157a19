#!/usr/bin/env bash
# The queue's flushes under ingest load: for each connection count given, runs the gateway and
# ingest_load (10-record batches, 5 s), traces the gateway's pwrite64 and fdatasync calls for
# 1 s in the middle of the run with `perf trace`, and prints flushes per second, the fdatasync
# time (p10/p50/p90), the bytes per flush and the time from one flush to the next.
# Usage: bench/flush_cycle.sh [connections...]   (default: 4 16 64; run as root, after
# scripts/setup with the bench targets). NERIN_QUEUE_NO_GROUP_COMMIT=1 traces the baseline.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
. bench/lib.sh
perf_bench_setup bench-flush
CONNS=("$@")
[ ${#CONNS[@]} -gt 0 ] || CONNS=(4 16 64)

trace() { timeout -s INT 1 perf trace -e fdatasync,pwrite64 -p "$GW_PID" -o "$WORK/trace.txt" 2>/dev/null; }

for conns in "${CONNS[@]}"; do
  under_load "$conns" trace
  python3 - "$WORK/trace.txt" <<'PY'
import re, sys
calls = []  # (start ms, name, bytes, duration ms)
for line in open(sys.argv[1]):
    m = re.match(r'\s*([\d.]+) \(\s*([\d.]+) ms\): \S+ (\w+)\((?:.*?count: (\d+))?.*\)\s+=\s+(-?\d+)', line)
    if m:
        calls.append((float(m[1]), m[3], int(m[4] or 0), float(m[2])))
syncs = [c for c in calls if c[1] == 'fdatasync']
writes = [c[2] for c in calls if c[1] == 'pwrite64']
if len(syncs) < 2 or not writes:
    sys.exit('too few flushes traced')
q = lambda xs, p: sorted(xs)[int(p * (len(xs) - 1))]
dur = [c[3] for c in syncs]
cycle = [b[0] - a[0] for a, b in zip(syncs, syncs[1:])]
span_s = (syncs[-1][0] - syncs[0][0]) / 1000
print(f"flushes/s {len(cycle) / span_s:.0f}  fdatasync ms p10 {q(dur, .1):.2f} p50 {q(dur, .5):.2f} "
      f"p90 {q(dur, .9):.2f}  bytes per flush p50 {q(writes, .5)}  flush to flush ms p50 {q(cycle, .5):.2f}")
PY
done
