#!/usr/bin/env bash
# GET /api/history with hours=9600 for five series over 400 days of quarter rows, through the
# running box: 20 requests one after another, min/median/max in ms, the reply's size and the
# box's CPU time per request. Beside them /api/health under wrk (1 thread, 4 connections): its
# p99 while the history is read and,
# for comparison, on a quiet box. Then 30 series asked by 40 guests at once (the box's peak
# memory, /api/health probed meanwhile, whether every guest got the same bytes), and two slow
# links taking that reply through a receive buffer of 64 KiB at 20 and at 12 KiB/s for 100 s
# (the first keeps its connection, the second is reset after the grace).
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

# 25 more series: 30 in all, some 31 MB a reply.
sqlite3 "$data/verlauf.db" >/dev/null <<SQL
WITH RECURSIVE k(k) AS (SELECT 5 UNION ALL SELECT k + 1 FROM k WHERE k < 29)
INSERT INTO quarter SELECT 'serie' || k.k, q.ts, q.sum + k.k, q.min, q.max, q.n FROM quarter q, k
  WHERE q.id = 'wr.pv_power';
SQL
ids="wr.pv_power,wr.grid_power,wr.battery_power,wr.house_power,wb.charge_power"
for k in $(seq 5 29); do ids="$ids,serie$k"; done
url30="$base/api/history?ids=$ids&hours=9600"
guests=()
for i in $(seq 40); do
  curl -sf "$url30" | sha256sum > "$tmp/guest$i" &
  guests+=($!)
done
: > "$tmp/probes"
while kill -0 "${guests[@]}" 2>/dev/null; do
  curl -s -o /dev/null -m 5 -w '%{http_code} %{time_total}\n' "$base/api/health" >> "$tmp/probes" || true
  sleep 0.25
done
wait "${guests[@]}" 2>/dev/null || true
peak=$(awk '/^VmHWM:/ { printf "%.0f", $2 / 1024 }' "/proc/$box_pid/status")
size=$(curl -sf "$url30" | wc -c)
same=$(cat "$tmp"/guest* | sort -u | wc -l)
$PY - "$tmp/probes" "$peak" "$size" "$same" <<'EOF'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
ms = sorted(float(t) * 1000 for code, t in rows if code == "200")
print("40 guests at once, 30 series, reply %.1f MB each, %s: box peak memory %s MiB (goal: under 100)"
      % (int(sys.argv[3]) / 1e6, "all the same bytes" if sys.argv[4] == "1" else "REPLIES DIFFER", sys.argv[2]))
if ms:
    print("  /api/health meanwhile: %d of %d probes answered, %d within 1 s, min %.1f / median %.1f / max %.1f ms"
          % (len(ms), len(rows), sum(1 for m in ms if m < 1000), ms[0], statistics.median(ms), ms[-1]))
EOF

# Two slow links at once: each takes the 30-series reply through a receive buffer of 64 KiB at
# its rate for 100 s (the whole reply would take them half an hour; at 12 KiB/s the client falls
# behind the least rate of 16 KiB/s after the grace of 20 s at about 80 s).
$PY - 127.0.0.1 "$port" "/api/history?ids=$ids&hours=9600" <<'EOF'
import socket, sys, threading, time
host, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
results = {}
def link(rate):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
    s.connect((host, port))
    s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path.encode())
    start = time.monotonic()
    taken, ended = 0, None
    while time.monotonic() - start < 100:
        time.sleep(max(0.0, start + taken / rate - time.monotonic()))
        try:
            piece = s.recv(4096)
        except OSError:
            piece = b""
        if not piece:
            ended = time.monotonic() - start
            break
        taken += len(piece)
    s.close()
    results[rate] = (taken, ended)
threads = [threading.Thread(target=link, args=(r * 1024,)) for r in (20, 12)]
for t in threads: t.start()
for t in threads: t.join()
for r in (20, 12):
    taken, ended = results[r * 1024]
    state = "kept for 100 s" if ended is None else "reset after %.1f s" % ended
    print("slow link at %d KiB/s: %d KiB taken, %s" % (r, taken // 1024, state))
EOF
