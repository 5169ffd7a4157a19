#!/usr/bin/env bash
# Ledger export against an independent writer, in one run on one machine: our export handler
# (bench/xlsx_export_bench.cpp) writing 2,000 ledger rows, then openpyxl writing exactly the
# same cells (same sheet name and column widths), each timed over RUNS runs; prints both
# medians and the ratio.
#
#   bench/xlsx_bench.sh [BUILD_DIR] [RUNS]      (defaults: build, 20)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${1:-build}"
RUNS="${2:-20}"
cmake --build "$BUILD_DIR" -j1 --target xlsx_export_bench >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

ours=$("$BUILD_DIR/xlsx_export_bench" --rows 2000 --runs "$RUNS" --dump "$tmp/rows.json")
echo "ours:     $ours"
theirs=$(/usr/bin/python3 - "$tmp/rows.json" "$RUNS" "$tmp/out.xlsx" <<'PY'
import io, json, statistics, sys, time
import openpyxl
rows = json.load(open(sys.argv[1], encoding="utf-8"))
runs, out = int(sys.argv[2]), sys.argv[3]
times = []
for _ in range(runs):
    t0 = time.perf_counter()
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "设备台账"
    for col, width in zip("ABCDE", (28, 10, 14, 14, 20)):
        ws.column_dimensions[col].width = width
    for row in rows:
        ws.append(row)
    buf = io.BytesIO()
    wb.save(buf)
    times.append((time.perf_counter() - t0) * 1000)
open(out, "wb").write(buf.getvalue())
print("rows %d bytes %d median_ms %.3f min_ms %.3f" % (len(rows) - 1, len(buf.getvalue()),
                                                       statistics.median(times), min(times)))
PY
)
echo "openpyxl: $theirs"
o=$(echo "$ours" | awk '{print $6}')
t=$(echo "$theirs" | awk '{print $6}')
awk -v o="$o" -v t="$t" 'BEGIN { printf "ratio (openpyxl median / ours median): %.1fx\n", t / o }'
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
