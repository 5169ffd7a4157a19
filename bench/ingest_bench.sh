#!/usr/bin/env bash
# POST /ingest under load: 64 keep-alive connections posting 10-record batches, with group
# commit (the normal gateway) and against the one-flush-per-request baseline, on the same disk
# in the same run and with the same load tool; then the resident memory idle and with 1,000
# idle keep-alive connections.
# Usage: bench/ingest_bench.sh [seconds per run]   (run from the project root after scripts/setup)
# Environment:
#   NERIN_BIN       the gateway binary (default build/nerin-gateway)
#   LOAD=own|wrk    the load tool: own = ingest_load beside the gateway binary (NERIN_LOAD_BIN
#                   to point elsewhere), the default when it exists; wrk = wrk with ingest.lua
#   LOAD_THREADS    threads of the own tool (default 2, as wrk -t2)
#   ROUNDS          rounds of baseline then group commit (default 1); the ratio of each round
#                   and their median close the output
# Each run prints the tool's RESULT line, the CPU time the tool used ("load cpu_s=") and the
# number of queued lines, which should be the answered requests times 10. The work directory is
# bench-ingest beside the gateway binary, on the project's disk.
set -euo pipefail
cd "$(dirname "$0")/.."
DURATION="${1:-10}"
BIN="${NERIN_BIN:-$PWD/build/nerin-gateway}"
BIN="$(cd "$(dirname "$BIN")" && pwd)/$(basename "$BIN")"
LOAD_BIN="${NERIN_LOAD_BIN:-$(dirname "$BIN")/ingest_load}"
if [ -z "${LOAD:-}" ]; then
  if [ -x "$LOAD_BIN" ]; then LOAD=own; else LOAD=wrk; fi
fi
case "$LOAD" in
  own) [ -x "$LOAD_BIN" ] || { echo "no load tool at $LOAD_BIN (build target ingest_load)" >&2; exit 2; } ;;
  wrk) ;;
  *) echo "LOAD must be own or wrk" >&2; exit 2 ;;
esac
WORK="$(dirname "$BIN")/bench-ingest"
ulimit -n 4096
# shellcheck source=bench/lib.sh
. bench/lib.sh

load() {  # $1 = port; prints the RESULT line, then the tool's own CPU seconds
  if [ "$LOAD" = own ]; then
    "$LOAD_BIN" --port "$1" --connections 64 --threads "${LOAD_THREADS:-2}" --seconds "$DURATION" --records 10 \
      --devices 64 >"$WORK/load.out" 2>"$WORK/load.err"
    grep RESULT "$WORK/load.out"
    sed 's/^ingest_load: /load errors by kind: /' "$WORK/load.err"
    echo "load cpu_s=$(sed -n 's/.* cpu_s=\([0-9.]*\).*/\1/p' "$WORK/load.out")"
  else
    /usr/bin/time -f '%U %S' -o "$WORK/load.time" \
      wrk -t2 -c64 -d"${DURATION}s" --latency -s bench/ingest.lua "http://127.0.0.1:$1" | grep RESULT
    echo "load cpu_s=$(awk '{printf "%.2f", $1 + $2}' "$WORK/load.time")"
  fi
}

run_mode() {  # $1 = label, $2 = value of NERIN_QUEUE_NO_GROUP_COMMIT; sets RPS
  rm -rf "$WORK" && mkdir -p "$WORK"
  start_gateway "$WORK" NERIN_QUEUE_NO_GROUP_COMMIT="$2"
  local pid=$GW_PID port=$GW_PORT
  echo "== $1 ($LOAD)"
  load "$port" | tee "$WORK/result.txt"
  RPS=$(sed -n 's/^RESULT .* rps=\([0-9]*\).*/\1/p' "$WORK/result.txt")
  if [ "$1" = "group-commit" ] && [ "$ROUND" = 1 ]; then
    python3 bench/idle_conns.py "$pid" "$port" 1000
  fi
  kill -TERM "$pid"; wait "$pid" || true
  echo "lines queued: $(cat "$WORK"/queue/seg-*.ndjson | wc -l)"
}

RATIOS=()
for ROUND in $(seq "${ROUNDS:-1}"); do
  run_mode baseline 1
  BASE=$RPS
  run_mode group-commit 0
  RATIO=$(awk -v g="$RPS" -v b="$BASE" 'BEGIN { printf "%.1f", g / b }')
  echo "round $ROUND: baseline $BASE req/s, group commit $RPS req/s, ratio ${RATIO}x"
  RATIOS+=("$RATIO")
done
printf '%s\n' "${RATIOS[@]}" | sort -n |
  awk '{ r[NR] = $1 } END { printf "ratios: %d rounds, median %.1fx (lowest %.1fx, highest %.1fx)\n", NR, (NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2), r[1], r[NR] }'
rm -rf "$WORK"
