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
