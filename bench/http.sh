#!/usr/bin/env bash
# Load on the box's two most polled routes, GET /api/health and GET /api/state (three devices
# polled live from Modbus peers on loopback), and on the page (GET /, German), beside nginx
# serving a static file of the same bytes in the same run: wrk with 2 threads and 50
# connections for 10 s each. Prints req/s, p99 and the box's share of nginx's throughput, the
# box's resident memory before and at its peak while the page is loaded (the page is sent from
# constant memory, never copied per request), and the longest gap between two control-loop
# ticks seen while /api/state was under load. Then a hostile run: /api/health again while 500
# other connections dribble 2 MiB login bodies and 500 sit idle (bench/hostile.py), its share
# of the quiet run, and the box's peak memory before and during it. Last, one attack after the
# other (bench/hostile.py): /api/health probed every 0.5 s on a new connection each time, with
# the probes' latency (min, median, max) and the box's largest resident memory meanwhile.
#
# Everything runs in a network namespace of its own with only loopback (the box's own
# announcements included): the box, its Modbus peers and an nginx of our own (own
# configuration, own prefix, free port; the system's nginx service is never touched).
source "$(dirname "$0")/include/box_bench.bash" http "$@"
DURATION=${QLM_BENCH_SECONDS:-10}

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "http.sh: $tool fehlt (scripts/setup installiert es)"; exit 1; }
done
[ -x "$BOX" ] || { echo "http.sh: $BOX fehlt (make build)"; exit 1; }

chmod 755 "$tmp"  # nginx's workers run as an unprivileged user and must read the files

# Three wallboxes of the built-in templates, each a Modbus peer of its own (started in this
# shell, so that the clean-up knows them).
peer() { # name image-json -> sets peer_port
  echo "$2" > "$tmp/$1.json"
  $PY tests/support/modbus_server.py --host 127.0.0.1 --port 0 --image "$tmp/$1.json" > "$tmp/$1.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    grep -q '^READY ' "$tmp/$1.out" && break
    sleep 0.1
  done
  peer_port=$(sed -n 's/^READY //p' "$tmp/$1.out")
  [ -n "$peer_port" ] || { echo "http.sh: Modbus-Peer $1 startet nicht"; cat "$tmp/$1.out"; exit 1; }
}
amtron='{"units":{"1":{"holding":{"104":[3],"122":[3],"131":[0,60,0,16],"140":[1],"206":[0,3680,0,3680,0,3680,0,16000,0,16000,0,16000,0,52000,0,11040,0,230],
  "705":[4200,16,0,0,2400,0,6,0,0,0,16,0,4200,0,3600],"1000":[16],"2000":[16,0,11040],"2010":[2,0,1380,11040],"2020":[2,0,0,2],"2030":[0]}}}}'
peer wb1 "$amtron"; p1=$peer_port
peer wb2 "$amtron"; p2=$peer_port
peer wb3 "$amtron"; p3=$peer_port

data="$tmp/data"
mkdir -p "$data"
cat > "$data/config.json" <<EOF
{"devices":[
  {"id":"wb1","template":"mennekes-amtron-4you","host":"127.0.0.1","port":$p1,"allow_control":false},
  {"id":"wb2","template":"mennekes-amtron-4you","host":"127.0.0.1","port":$p2,"allow_control":false},
  {"id":"wb3","template":"mennekes-amtron-professional","host":"127.0.0.1","port":$p3,"allow_control":false}]}
EOF

port=$(free_port)
QLM_DATA="$data" QLM_PORT="$port" QLM_LOG_FILE="$tmp/box.log" "$BOX" > "$tmp/box.out" 2>&1 &
box_pid=$!
pids+=($box_pid)
base="http://127.0.0.1:$port"
for _ in $(seq 100); do
  curl -sf "$base/api/health" >/dev/null && break
  sleep 0.1
done
curl -sf "$base/api/health" >/dev/null || { echo "http.sh: die Box antwortet nicht"; cat "$tmp/box.out" "$tmp/box.log"; exit 1; }

# Live: every device has fresh values (the first ticks have run).
live=0
for _ in $(seq 150); do
  live=$(curl -s "$base/api/state" | $PY -c '
import json, sys
s = json.load(sys.stdin)
print(sum(1 for d in s["devices"] if any(p["quality"] == "ok" for p in d["datapoints"])))')
  [ "$live" = 3 ] && break
  sleep 0.2
done
[ "$live" = 3 ] || { echo "http.sh: nur $live von 3 Geräten liefern Werte"; tail -20 "$tmp/box.log"; exit 1; }

# nginx of our own with static files of the replies' sizes.
www="$tmp/www"
mkdir -p "$www" "$tmp/nginx"
curl -s "$base/api/health" > "$www/health.json"
curl -s "$base/api/state" > "$www/state.json"
curl -s "$base/?lang=de" > "$www/page.html"
nport=$(free_port)
cat > "$tmp/nginx/nginx.conf" <<EOF
worker_processes 4;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  types { application/json json; text/html html; }
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nport;
    root $www;
  }
}
EOF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
pids+=($!)
for _ in $(seq 50); do
  curl -sf "http://127.0.0.1:$nport/health.json" >/dev/null && break
  sleep 0.1
done

# wrk's "Requests/sec" and its 99% latency in ms.
load() { # url -> "reqs p99ms"
  wrk -t2 -c50 -d"${DURATION}s" --latency "$1" > "$tmp/wrk.out" 2>&1
  $PY - "$tmp/wrk.out" <<'EOF'
import re, sys
t = open(sys.argv[1]).read()
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", t).group(1))
m = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\b", t, re.M)
p99 = float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
errors = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", t)
print(f"{rps:.0f} {p99:.2f} {errors.group(1) if errors else 0}")
EOF
}

# Watches the tick while /api/state is under load: the ts of a polled value moves on once per tick.
watch_ticks() {
  local until=$(( $(date +%s) + DURATION ))
  while [ "$(date +%s)" -lt "$until" ]; do
    curl -s -m 2 "$base/api/state" | $PY -c '
import json, sys
s = json.load(sys.stdin)
print(next(p["ts"] for p in s["devices"][0]["datapoints"] if p["id"] == "wb1.ocpp_status"))' 2>/dev/null || true
    sleep 0.25
  done > "$tmp/ticks.txt"
}

# The box's resident memory in KiB, sampled every 0.1 s for the duration of one load.
rss() { sed -n 's/^VmRSS:\s*\([0-9]*\) kB/\1/p' "/proc/$box_pid/status"; }
watch_rss() {
  local until=$(( $(date +%s) + DURATION ))
  while [ "$(date +%s)" -lt "$until" ]; do rss; sleep 0.1; done | sort -n | tail -1 > "$tmp/rss_peak.txt"
}

printf '%-14s %-7s %10s %9s %9s %s\n' "route" "server" "req/s" "p99 ms" "non-2xx" "bytes"
row() { printf '%-14s %-7s %10s %9s %9s %s\n' "$1" "$2" $3 "$4"; }
rss_idle=$(rss)
watch_rss &
rss_watcher=$!
read -r p_box p_box_p99 p_box_err < <(load "$base/?lang=de")
wait $rss_watcher
rss_peak=$(cat "$tmp/rss_peak.txt")
read -r p_ngx p_ngx_p99 p_ngx_err < <(load "http://127.0.0.1:$nport/page.html")
row "/ (de)" box "$p_box $p_box_p99 $p_box_err" "$(stat -c %s "$www/page.html")"
row "/ (de)" nginx "$p_ngx $p_ngx_p99 $p_ngx_err" "$(stat -c %s "$www/page.html")"
read -r h_box h_box_p99 h_box_err < <(load "$base/api/health")
read -r h_ngx h_ngx_p99 h_ngx_err < <(load "http://127.0.0.1:$nport/health.json")
row /api/health box "$h_box $h_box_p99 $h_box_err" "$(stat -c %s "$www/health.json")"
row /api/health nginx "$h_ngx $h_ngx_p99 $h_ngx_err" "$(stat -c %s "$www/health.json")"
watch_ticks &
watcher=$!
read -r s_box s_box_p99 s_box_err < <(load "$base/api/state")
wait $watcher
read -r s_ngx s_ngx_p99 s_ngx_err < <(load "http://127.0.0.1:$nport/state.json")
row /api/state box "$s_box $s_box_p99 $s_box_err" "$(stat -c %s "$www/state.json")"
row /api/state nginx "$s_ngx $s_ngx_p99 $s_ngx_err" "$(stat -c %s "$www/state.json")"

# The box's peak resident memory so far, in MiB.
peak_mib() { awk '/^VmHWM:/ { printf "%.0f", $2 / 1024 }' "/proc/$box_pid/status"; }
quiet_peak=$(peak_mib)
ulimit -n 4096  # the hostile clients' own connections
hostile_s=$((DURATION + 10))
$PY bench/hostile.py 127.0.0.1 "$port" "$hostile_s" bodies=500 idle=500 > "$tmp/hostile.out" 2>&1 &
hostile=$!
pids+=($hostile)
sleep 5  # every hostile connection is open
read -r x_box x_box_p99 x_box_err < <(load "$base/api/health")
wait $hostile || { echo "http.sh: hostile.py fehlgeschlagen"; cat "$tmp/hostile.out"; exit 1; }
row "/api/health" hostile "$x_box $x_box_p99 $x_box_err" "$(stat -c %s "$www/health.json")"
read -r opened closed _ < "$tmp/hostile.out"
echo "hostile clients: $opened connections opened, $closed closed by the box"
echo "box peak memory: quiet ${quiet_peak} MiB, hostile $(peak_mib) MiB"

# One attack (the kinds and counts of bench/hostile.py) while /api/health is probed every 0.5 s
# for the duration, each probe on a new connection and given 5 s.
attack() { # label kind=count ...
  local label=$1
  shift
  $PY bench/hostile.py 127.0.0.1 "$port" "$((DURATION + 8))" "$@" > "$tmp/hostile.out" 2>&1 &
  local hostile=$!
  pids+=($hostile)
  sleep 5  # every hostile connection is open
  : > "$tmp/probes.txt"
  local until=$(( $(date +%s) + DURATION )) most=0 now
  while [ "$(date +%s)" -lt "$until" ]; do
    curl -s -o /dev/null -m 5 -w '%{http_code} %{time_total}\n' "$base/api/health" >> "$tmp/probes.txt" || true
    now=$(rss)
    [ "$now" -gt "$most" ] && most=$now
    sleep 0.5
  done
  wait $hostile || { echo "http.sh: hostile.py fehlgeschlagen"; cat "$tmp/hostile.out"; exit 1; }
  $PY - "$label" "$tmp/probes.txt" "$most" "$tmp/hostile.out" <<'EOF'
import statistics, sys
label, most = sys.argv[1], int(sys.argv[3])
rows = [l.split() for l in open(sys.argv[2]) if l.strip()]
clients = open(sys.argv[4]).read().split()
ms = sorted(float(t) * 1000 for code, t in rows if code == "200")
within = sum(1 for m in ms if m < 1000)
figures = f"{ms[0]:8.1f} {statistics.median(ms):9.1f} {ms[-1]:8.1f}" if ms else f"{'-':>8} {'-':>9} {'-':>8}"
print(f"{label:<16} {len(ms):>3}/{len(rows):<3} {within:>7} {figures} {most / 1024:8.0f}   "
      f"{clients[0]} opened, {clients[1]} closed by the box, {clients[2]} answered 503")
EOF
}
printf '%-16s %7s %7s %8s %9s %8s %8s   %s\n' "attack" "probes" "< 1 s" "min ms" "median ms" "max ms" "RSS MiB" "hostile clients"
attack "slow bodies" bodies=500 idle=500
attack "slow readers" readers=700
attack "slow uploads" uploads=600
attack "slow heads" heads=600

errors=$((p_box_err + p_ngx_err + h_box_err + h_ngx_err + s_box_err + s_ngx_err + x_box_err))
[ "$errors" = 0 ] || { echo "http.sh: $errors Antworten ohne Status 2xx"; exit 1; }
$PY - "$h_box" "$h_ngx" "$s_box" "$s_ngx" "$p_box" "$p_ngx" "$rss_idle" "$rss_peak" "$tmp/ticks.txt" "$x_box" <<'EOF'
import sys
hb, hn, sb, sn, pb, pn = map(float, sys.argv[1:7])
idle, peak = int(sys.argv[7]), int(sys.argv[8])
print(f"ratio box/nginx: /api/health {hb / hn:.2f}, /api/state {sb / sn:.2f}, / {pb / pn:.2f}")
print(f"ratio hostile/quiet: /api/health {float(sys.argv[10]) / hb:.2f}")
print(f"box memory while / was loaded: {idle} KiB before, {peak} KiB at the peak (+{peak - idle} KiB)")
ts = sorted({int(l) for l in open(sys.argv[9]) if l.strip().isdigit()})
gaps = [b - a for a, b in zip(ts, ts[1:])]
if gaps:
    print(f"control loop under /api/state load: {len(ts)} ticks seen, longest gap {max(gaps)} ms (5000 ms planned)")
else:
    print("control loop under /api/state load: fewer than two ticks seen")
EOF
