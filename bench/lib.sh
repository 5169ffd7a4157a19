# shellcheck shell=bash disable=SC2034  # GW_PID and GW_PORT are read by the scripts that source this
# Shared by the ingest benchmark scripts (source it; BIN must name the gateway binary).

# start_gateway DIR [NAME=VALUE...]: a gateway on a free loopback port with its queue in DIR,
# started with the given environment added; waits until it listens. Sets GW_PID and GW_PORT;
# the log is DIR/gateway.log.
start_gateway() {
  local dir=$1
  shift
  GW_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cat > "$dir/gateway.json" <<JSON
{"listen": "127.0.0.1:$GW_PORT", "queue_dir": "$dir/queue", "discover_port": -1,
 "box_url_fix_off": true, "hospital": {"adapter": "mock"}}
JSON
  env "$@" "$BIN" -c "$dir/gateway.json" 2>"$dir/gateway.log" &
  GW_PID=$!
  for _ in $(seq 50); do grep -q '启动:监听' "$dir/gateway.log" && break; sleep 0.1; done
}

# perf_bench_setup NAME: for the scripts that trace the gateway under load with perf. Sets BIN
# and LOAD_BIN (from NERIN_BIN and NERIN_LOAD_BIN, defaults in build/) and WORK (NAME beside the
# gateway binary, removed on exit); exits 2 without perf.
perf_bench_setup() {
  BIN="${NERIN_BIN:-$PWD/build/nerin-gateway}"
  LOAD_BIN="${NERIN_LOAD_BIN:-$(dirname "$BIN")/ingest_load}"
  command -v perf >/dev/null || { echo "perf is needed (package linux-perf)" >&2; exit 2; }
  WORK="$(dirname "$BIN")/$1"
  trap 'rm -rf "$WORK"' EXIT
}

# under_load CONNS FN: a fresh gateway in WORK under 5 s of ingest_load with CONNS connections
# (10-record batches, 2 threads); 1.5 s in it runs FN (GW_PID names the gateway), then waits for
# the load, stops the gateway and prints the load's request count and rate.
under_load() {
  rm -rf "$WORK" && mkdir -p "$WORK"
  start_gateway "$WORK"
  "$LOAD_BIN" --port "$GW_PORT" --seconds 5 --connections "$1" --threads 2 >"$WORK/load.out" 2>/dev/null &
  local lp=$!
  sleep 1.5
  "$2" || true
  wait "$lp"
  kill -TERM "$GW_PID"; wait "$GW_PID" || true
  echo "== $1 connections: $(sed -n 's/^RESULT \(requests=[0-9]* \).*\(rps=[0-9]*\).*/\1\2/p' "$WORK/load.out"), gateway pid $GW_PID"
}
