#!/usr/bin/env bash
# POST /ingest under load with wrk: 64 keep-alive connections posting 10-record batches, with
# group commit (the normal gateway) and against the one-flush-per-request baseline, on the same
# disk in the same run; then the resident memory idle and with 1,000 idle keep-alive
# connections. Usage: bench/ingest_bench.sh [seconds per run]   (run from the project root
# after scripts/setup; the work directory is build/bench-ingest on the project's disk)
set -euo pipefail
cd "$(dirname "$0")/.."
DURATION="${1:-10}"
BIN="$PWD/build/nerin-gateway"
WORK="$PWD/build/bench-ingest"
ulimit -n 4096

run_mode() {  # $1 = label, $2 = value of NERIN_QUEUE_NO_GROUP_COMMIT
  rm -rf "$WORK" && mkdir -p "$WORK"
  local port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cat > "$WORK/gateway.json" <<JSON
{"listen": "127.0.0.1:$port", "queue_dir": "$WORK/queue", "discover_port": -1,
 "box_url_fix_off": true, "hospital": {"adapter": "mock"}}
JSON
  NERIN_QUEUE_NO_GROUP_COMMIT="$2" "$BIN" -c "$WORK/gateway.json" 2>"$WORK/gateway.log" &
  local pid=$!
  for _ in $(seq 50); do grep -q '启动:监听' "$WORK/gateway.log" && break; sleep 0.1; done
  echo "== $1"
  wrk -t2 -c64 -d"${DURATION}s" --latency -s bench/ingest.lua "http://127.0.0.1:$port" | grep RESULT
  if [ "$1" = "group-commit" ]; then
    python3 bench/idle_conns.py "$pid" "$port" 1000
  fi
  kill -TERM "$pid"; wait "$pid" || true
  echo "lines queued: $(cat "$WORK"/queue/seg-*.ndjson | wc -l)"
}

run_mode baseline 1
run_mode group-commit 0
rm -rf "$WORK"
