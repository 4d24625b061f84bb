#!/usr/bin/env bash
# Backup export and import of the real box. A data folder with a history database of about
# 200 MiB (filled through the store by bench/backup/fill_history.cpp) is exported with
# GET /api/backup?verlauf=1, once alone and once while wrk loads GET /api/health. Printed beside
# it, from the same run: the same work without the box (sqlite3 "VACUUM INTO", then gzip -6 of
# the copy), the box's resident memory at idle and its peak during the export against the
# archive's size (the rise over the memory just before each of several exports, min/median/max),
# and /api/health's p99 with and without the export running. Then a second box
# imports an archive of 1 GiB (the upload is streamed into a spool file, so its memory rises by
# a few MiB only). Goals: the export within 1.5x of the reference; the peak above idle within
# 1.2x of the archive; /api/health's p99 during the export within 2x of idle and under 10 ms;
# the import's rise a few MiB.
#
# Everything runs in a network namespace of its own with only loopback.
source "$(dirname "$0")/include/box_bench.bash" backup "$@"
FILL="$ROOT/$BUILD/bench/qlm-bench-fill-history"
HISTORY_MIB=${QLM_BENCH_HISTORY_MIB:-200}
IMPORT_MIB=${QLM_BENCH_IMPORT_MIB:-1024}
EXPORTS=${QLM_BENCH_EXPORTS:-5}  # exports alone, for the spread of the memory rise

for tool in wrk curl sqlite3 gzip; do
  command -v "$tool" >/dev/null || { echo "backup.sh: $tool fehlt (scripts/setup installiert es)"; exit 1; }
done
for prog in "$BOX" "$FILL"; do
  [ -x "$prog" ] || { echo "backup.sh: $prog fehlt (make build)"; exit 1; }
done

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
token=$(printf 'b%.0s' $(seq 40))
app="x-qlm-app: $token"

# A data folder with a login (the backup routes are the integrator's) and the desktop app's token.
prepare() { # folder
  mkdir -p "$1"
  local a=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA
  echo "{\"salt\":\"${a:0:22}\",\"hash\":\"$a\",\"iterations\":1,\"secret\":\"$a\"}" > "$1/auth.json"
  printf '%s' "$token" > "$1/app-token"
  echo '{"scan_ranges":["10.0.1.0/24"]}' > "$1/config.json"
}

start_box() { # folder -> sets box_pid, base
  local port
  port=$(free_port)
  QLM_DATA="$1" QLM_PORT="$port" QLM_LOG_FILE="$tmp/box-$(basename "$1").log" "$BOX" > "$tmp/box.out" 2>&1 &
  box_pid=$!
  pids+=($box_pid)
  base="http://127.0.0.1:$port"
  for _ in $(seq 300); do
    curl -sf "$base/api/health" >/dev/null && return 0
    sleep 0.1
  done
  echo "backup.sh: die Box antwortet nicht"; cat "$tmp/box.out"; exit 1
}

rss() { sed -n 's/^VmRSS:\s*\([0-9]*\) kB/\1/p' "/proc/$box_pid/status"; }
# The box's resident memory (KiB) sampled every 20 ms until the file $1 appears; the peak goes to $2.
watch_rss() {
  local peak=0 r
  while [ ! -e "$1" ] && [ -d "/proc/$box_pid" ]; do
    r=$(rss || echo 0)
    [ -n "$r" ] && [ "$r" -gt "$peak" ] && peak=$r
    sleep 0.02
  done
  echo "$peak" > "$2"
}

# wrk's 99% latency in ms and its count of non-2xx answers.
p99() { # seconds -> "p99ms errors"
  wrk -t1 -c10 -d"${1}s" --latency "$base/api/health" > "$tmp/wrk.out" 2>&1
  $PY - "$tmp/wrk.out" <<'EOF'
import re, sys
t = open(sys.argv[1]).read()
m = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\b", t, re.M)
p99 = float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
errors = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", t)
print(f"{p99:.2f} {errors.group(1) if errors else 0}")
EOF
}

# One export: its time in ms, the box's memory just before and its peak during it in KiB, and
# the archive's bytes.
export_once() { # name -> "ms before_kib peak_kib bytes"
  rm -f "$tmp/$1.done"
  local before
  before=$(rss)
  watch_rss "$tmp/$1.done" "$tmp/$1.peak" &
  local watcher=$! t0 t1 code
  pids+=($watcher)
  t0=$(now_ms)
  code=$(curl -s -H "$app" -o "$tmp/$1.zip" -w '%{http_code}' "$base/api/backup?verlauf=1")
  t1=$(now_ms)
  touch "$tmp/$1.done"
  wait $watcher
  [ "$code" = 200 ] || { echo "backup.sh: Export antwortet $code"; exit 1; }
  echo "$((t1 - t0)) $before $(cat "$tmp/$1.peak") $(stat -c %s "$tmp/$1.zip")"
}

# --- Export -----------------------------------------------------------------------------------
data="$tmp/export"
prepare "$data"
history_bytes=$("$FILL" "$data/verlauf.db" "$HISTORY_MIB")
start_box "$data"
sleep 1
rss_idle=$(rss)

# The same work without the box: a consistent copy of the database, then gzip -6 of it.
t0=$(now_ms)
sqlite3 "$data/verlauf.db" "VACUUM INTO '$tmp/copy.db'"
gzip -6 -c "$tmp/copy.db" > "$tmp/copy.db.gz"
ref_ms=$(( $(now_ms) - t0 ))
rm -f "$tmp/copy.db" "$tmp/copy.db.gz"

read -r idle_p99 idle_err < <(p99 10)
rises=()  # KiB above the memory before, per export
times=()
for i in $(seq "$EXPORTS"); do
  read -r ms before peak zip_bytes < <(export_once "alone$i")
  times+=("$ms")
  rises+=($((peak - before)))
  rm -f "$tmp/alone$i.zip"
done
alone_ms=${times[0]}
# The export again, while wrk loads /api/health for as long as the export took alone.
load_s=$(( alone_ms / 1000 + 1 ))
p99 "$load_s" > "$tmp/loaded.txt" &
loader=$!
sleep 0.2
read -r loaded_ms before loaded_peak _ < <(export_once loaded)
rises+=($((loaded_peak - before)))
wait $loader
read -r busy_p99 busy_err < "$tmp/loaded.txt"
kill "$box_pid"; wait "$box_pid" 2>/dev/null || true

# --- Import -----------------------------------------------------------------------------------
$PY - "$tmp/import.zip" "$IMPORT_MIB" <<'EOF'
import json, os, sys, zipfile
path, mib = sys.argv[1], int(sys.argv[2])
with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
    z.writestr("sicherung.json", json.dumps({"product": "knx-quillmere", "format": 1, "version": "0.39.2",
                                             "box_id": "BOX-00C0FFEE", "created": "2026-03-03T09:05:00+01:00"}))
    z.writestr("config.json", '{"scan_ranges":["10.0.2.0/24"]}')
    with z.open("gross.bin", "w", force_zip64=True) as f:
        block = os.urandom(1 << 20)
        for _ in range(mib):
            f.write(block)
EOF
import_data="$tmp/import"
prepare "$import_data"
start_box "$import_data"
sleep 1
import_idle=$(rss)
rm -f "$tmp/import.done"
watch_rss "$tmp/import.done" "$tmp/import.peak" &
watcher=$!
pids+=($watcher)
t0=$(now_ms)
# -T streams the file (--data-binary would read all of it into curl's memory first).
import_code=$(curl -s -X POST -H "$app" -H "Content-Type: application/zip" -T "$tmp/import.zip" -o "$tmp/import.out" \
  -w '%{http_code}' "$base/api/backup" || true)
import_ms=$(( $(now_ms) - t0 ))
touch "$tmp/import.done"
wait $watcher
import_peak=$(cat "$tmp/import.peak")
import_hwm=$(sed -n 's/^VmHWM:\s*\([0-9]*\) kB/\1/p' "/proc/$box_pid/status" 2>/dev/null || echo "$import_peak")
[ "$import_code" = 200 ] || { echo "backup.sh: Import antwortet $import_code: $(cat "$tmp/import.out")"; exit 1; }
wait "$box_pid" 2>/dev/null || true  # the box ends itself for the restore

[ "$idle_err" = 0 ] && [ "$busy_err" = 0 ] || { echo "backup.sh: Antworten ohne Status 2xx"; exit 1; }
$PY - "$history_bytes" "$ref_ms" "$rss_idle" "$alone_ms" "$zip_bytes" "$loaded_ms" "$loaded_peak" \
  "$idle_p99" "$busy_p99" "$IMPORT_MIB" "$import_ms" "$import_idle" "$import_peak" "$import_hwm" "${times[*]}" "${rises[*]}" <<'EOF'
import statistics, sys
a = sys.argv[1:]
history, ref_ms, idle = int(a[0]), int(a[1]), int(a[2])
alone_ms, zip_bytes, loaded_ms, loaded_peak = int(a[3]), int(a[4]), int(a[5]), int(a[6])
idle_p99, busy_p99 = float(a[7]), float(a[8])
imp_mib, imp_ms, imp_idle, imp_peak, imp_hwm = int(a[9]), int(a[10]), int(a[11]), int(a[12]), int(a[13])
times, rises = [int(t) for t in a[14].split()], [int(r) for r in a[15].split()]
mib = lambda kib: kib / 1024
spread = lambda v, f: f"min {f(min(v))}, median {f(statistics.median(v))}, max {f(max(v))}"
print(f"history: {history / 2**20:.0f} MiB, archive {zip_bytes / 2**20:.0f} MiB")
print(f"export alone ({len(times)} runs): {spread(times, lambda t: f'{t:.0f} ms')}; under /api/health load: {loaded_ms} ms; "
      f"reference VACUUM INTO + gzip -6: {ref_ms} ms; ratio {statistics.median(times) / ref_ms:.2f} (goal <= 1.5)")
print(f"box memory: idle {mib(idle):.1f} MiB, peak during the loaded export {mib(loaded_peak):.1f} MiB")
print(f"memory rise over the export's start ({len(rises)} exports, the last under load): "
      f"{spread(rises, lambda r: f'{mib(r):.1f} MiB')}; "
      f"against the archive {spread(rises, lambda r: f'{r * 1024 / zip_bytes:.3f} x')} (goal <= 1.2)")
print(f"/api/health p99: idle {idle_p99:.2f} ms, during the export {busy_p99:.2f} ms, "
      f"ratio {busy_p99 / idle_p99:.2f} (goal <= 2, and under 10 ms)")
print(f"import of {imp_mib} MiB: {imp_ms} ms; box memory idle {mib(imp_idle):.1f} MiB, peak {mib(max(imp_peak, imp_hwm)):.1f} MiB, "
      f"rise {mib(max(imp_peak, imp_hwm) - imp_idle):.1f} MiB (goal: a few MiB)")
EOF
