#!/usr/bin/env bash
# How long the gateway's threads wait for a CPU under ingest load: runs the gateway and
# ingest_load (64 connections, 10-record batches, 5 s), records the scheduler for 1 s in the
# middle of the run (`perf sched record -a`) and prints, per thread of the gateway, the load tool
# and the kernel's workers, the times it was switched in, its run time and its scheduling delay
# (time runnable but not running: sum, p50, p90, p99), and each CPU's idle time.
# The gateway's I/O thread is the one whose tid is the process id; the queue's committer is the
# other gateway thread with thousands of switches.
# Usage: bench/sched_delay.sh [connections]   (default 64; run as root, after scripts/setup with
# the bench targets)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
. bench/lib.sh
perf_bench_setup bench-sched
conns="${1:-64}"

record() { timeout -s INT 1 perf sched record -a -o "$WORK/sched.data" >/dev/null 2>&1; }
under_load "$conns" record
perf sched timehist -i "$WORK/sched.data" 2>/dev/null >"$WORK/timehist.txt"
perf sched timehist -i "$WORK/sched.data" -s 2>/dev/null | grep 'idle for' || true
# timehist columns: time, [cpu], task[tid/pid], wait time, sch delay, run time (ms)
echo "| thread | switched in | run ms | sched delay ms: sum | p50 | p90 | p99 |"
echo "|---|---:|---:|---:|---:|---:|---:|"
awk 'NR > 3 && $3 ~ /nerin-gateway|ingest_load|kworker/ {
       n[$3]++; run[$3] += $6; d[$3, n[$3]] = $5; sum[$3] += $5 }
     END {
       for (t in n) {
         k = n[t]; for (i = 1; i <= k; i++) v[i] = d[t, i]
         # insertion sort is enough for a second of switches per thread
         for (i = 2; i <= k; i++) { x = v[i]; j = i - 1; while (j > 0 && v[j] > x) { v[j + 1] = v[j]; j-- } v[j + 1] = x }
         printf "| %s | %d | %.1f | %.1f | %.3f | %.3f | %.3f |\n", t, k, run[t], sum[t],
           v[int(k * .5) + 1], v[int(k * .9) + 1], v[int(k * .99) + 1]
       }
     }' "$WORK/timehist.txt" | sort -t'|' -k4 -rn | sed 's/[[:space:]]*$//'
