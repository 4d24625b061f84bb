#!/usr/bin/env bash
# GET /api/history with hours=9600 for five series over 400 days of quarter rows, through the
# running box: 20 requests one after another, min/median/max in ms, the reply's size and the
# box's CPU time per request. Beside them /api/health under wrk (1 thread, 4 connections): its
# p99 while the history is read and,
# for comparison, on a quiet box.
#
# In a network namespace of its own with only loopback; every outside service of the box points
# at a closed local port.
set -euo pipefail
if [ "${QLM_BENCH_NETNS:-}" != 1 ]; then
  if [ "$(id -u)" = 0 ]; then ns=-n; else ns=-rn; fi
  exec env QLM_BENCH_NETNS=1 unshare $ns bash "$0" "$@"
fi
ip link set lo up
BUILD=${1:-build}
cd "$(dirname "$0")/../.."
ROOT=$PWD
BOX="$ROOT/$BUILD/box/qlm-box"
PY=/usr/bin/python3
DURATION=${QLM_BENCH_SECONDS:-10}
REQUESTS=20

for tool in wrk curl sqlite3; do
  command -v "$tool" >/dev/null || { echo "history.sh: $tool fehlt (scripts/setup installiert es)"; exit 1; }
done
[ -x "$BOX" ] || { echo "history.sh: $BOX fehlt (make build)"; exit 1; }

tmp=$(mktemp -d /tmp/qlm-bench-history.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# 400 days of quarter rows for five series, written as the history store keeps them.
data="$tmp/data"
mkdir -p "$data"
now=$(date +%s%3N)
sqlite3 "$data/verlauf.db" >/dev/null <<SQL
PRAGMA journal_mode=WAL;
CREATE TABLE IF NOT EXISTS minute(id TEXT NOT NULL, ts INTEGER NOT NULL, avg REAL, min REAL, max REAL,
  n INTEGER, PRIMARY KEY(id, ts)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS quarter(id TEXT NOT NULL, ts INTEGER NOT NULL, sum REAL, min REAL, max REAL,
  n INTEGER, PRIMARY KEY(id, ts)) WITHOUT ROWID;
WITH RECURSIVE q(ts) AS (SELECT ($now - 400 * 86400000) / 900000 * 900000
                         UNION ALL SELECT ts + 900000 FROM q WHERE ts + 900000 < $now - 900000),
     s(id) AS (VALUES ('wr.pv_power'), ('wr.grid_power'), ('wr.battery_power'), ('wr.house_power'),
                      ('wb.charge_power'))
INSERT INTO quarter SELECT s.id, q.ts, 15 * (1000 + (q.ts / 900000) % 977 * 1.37), 900, 2400, 15 FROM q, s;
SQL
rows=$(sqlite3 "$data/verlauf.db" "SELECT count(*) FROM quarter")

free_port() { $PY -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port)
closed=https://127.0.0.1:9
env QLM_DATA="$data" QLM_PORT="$port" QLM_LOG_FILE="$tmp/box.log" \
  QLM_ENTSOE_URL=$closed QLM_AWATTAR_AT_URL=$closed QLM_AWATTAR_DE_URL=$closed QLM_OEMAG_URL=$closed \
  QLM_OPEN_METEO_URL=$closed QLM_GEOCODING_URL=$closed QLM_GEOSPHERE_URL=$closed QLM_DWD_OPENDATA_URL=$closed \
  QLM_DWD_URL=$closed QLM_NOMINATIM_URL=$closed QLM_UPDATE_MANIFEST=$closed/latest.json \
  QLM_CAR_IDENTITY_BASE=$closed QLM_CAR_PORTAL_CUPRA=$closed QLM_CAR_PORTAL_AUDI=$closed \
  DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/qlm-bench-no-bus \
  "$BOX" > "$tmp/box.out" 2>&1 &
pids+=($!)
base="http://127.0.0.1:$port"
for _ in $(seq 100); do
  curl -sf "$base/api/health" >/dev/null && break
  sleep 0.1
done
curl -sf "$base/api/health" >/dev/null || { echo "history.sh: die Box antwortet nicht"; cat "$tmp/box.out"; exit 1; }

url="$base/api/history?ids=wr.pv_power,wr.grid_power,wr.battery_power,wr.house_power,wb.charge_power&hours=9600"
bytes=$(curl -sf "$url" | wc -c)  # also warms the page cache

# wrk's 99% latency in ms.
p99() {
  $PY - "$1" <<'EOF'
import re, sys
t = open(sys.argv[1]).read()
m = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\b", t, re.M)
print("%.2f" % (float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]))
EOF
}

wrk -t1 -c4 -d"${DURATION}s" --latency "$base/api/health" > "$tmp/quiet.out" 2>&1
wrk -t1 -c4 -d"${DURATION}s" --latency "$base/api/health" > "$tmp/busy.out" 2>&1 &
wrk_pid=$!
: > "$tmp/times"
for _ in $(seq "$REQUESTS"); do
  curl -sf -o /dev/null -w '%{time_total}\n' "$url" >> "$tmp/times"
done
wait $wrk_pid

# The box's own CPU time per request (user + system), which load on the machine does not
# lengthen as it does the wall time above.
box_pid=${pids[0]}
ticks() { awk '{print $14 + $15}' "/proc/$box_pid/stat"; }
hz=$(getconf CLK_TCK)
cpu_before=$(ticks)
for _ in $(seq "$REQUESTS"); do curl -sf -o /dev/null "$url"; done
cpu_ms=$(( ($(ticks) - cpu_before) * 1000 / hz / REQUESTS ))

$PY - "$tmp/times" "$rows" "$bytes" "$(p99 "$tmp/quiet.out")" "$(p99 "$tmp/busy.out")" "$cpu_ms" <<'EOF'
import statistics, sys
t = sorted(float(x) * 1000 for x in open(sys.argv[1]) if x.strip())
print("GET /api/history hours=9600, 5 series, %s quarter rows, reply %d KiB, %d requests:" % (sys.argv[2], int(sys.argv[3]) // 1024, len(t)))
print("  min %.1f ms  median %.1f ms  max %.1f ms (goal: under 300 ms)" % (t[0], statistics.median(t), t[-1]))
print("  the box's CPU time per request: %s ms" % sys.argv[6])
print("GET /api/health p99: %s ms quiet, %s ms while the history is read" % (sys.argv[4], sys.argv[5]))
EOF
