#!/usr/bin/env bash
# GET /api/state of this build's box against another box program (QLM_BENCH_OTHER_BOX, e.g. one
# built from an earlier commit): both run at once with the same empty settings, the box on cores
# 2-3 and wrk (2 threads, 50 connections, 5 s) on cores 6-7, in alternating rounds, so that a
# busy machine bends both alike. Prints each round, min/median/max of both and of this build's
# share, then the system calls per request on one keep-alive connection (strace -c over wrk with
# one connection for 4 s). Without QLM_BENCH_OTHER_BOX it says so and ends.
source "$(dirname "$0")/include/box_bench.bash" state_ab "$@"
OTHER=${QLM_BENCH_OTHER_BOX:-}
ROUNDS=${QLM_BENCH_ROUNDS:-9}
if [ -z "$OTHER" ]; then echo "state_ab.sh: QLM_BENCH_OTHER_BOX nicht gesetzt, übersprungen"; exit 0; fi
for tool in wrk strace; do command -v "$tool" >/dev/null || { echo "state_ab.sh: $tool fehlt"; exit 1; }; done

start() { # name program -> sets port_<name>, pid_<name>
  mkdir -p "$tmp/$1"
  echo '{"devices":[]}' > "$tmp/$1/config.json"
  local port; port=$(free_port)
  QLM_DATA="$tmp/$1" QLM_PORT=$port QLM_LOG_FILE="$tmp/$1.log" taskset -c 2,3 "$2" > "$tmp/$1.out" 2>&1 &
  pids+=($!)
  printf -v "port_$1" %s "$port"
  printf -v "pid_$1" %s "$!"
  for _ in $(seq 100); do curl -sf -m 1 "http://127.0.0.1:$port/api/health" > /dev/null && return; sleep 0.1; done
  echo "state_ab.sh: $1 antwortet nicht"; exit 1
}
start other "$OTHER"
start this "$BOX"
sleep 6

for r in $(seq "$ROUNDS"); do
  for n in other this; do
    p=port_$n
    echo "$r $n $(taskset -c 6,7 wrk -t2 -c50 -d5s "http://127.0.0.1:${!p}/api/state" | awk '/Requests\/sec/{print $2}')"
  done
done | tee "$tmp/rounds"
$PY - "$tmp/rounds" <<'PY'
import statistics as st, sys
rows = [l.split() for l in open(sys.argv[1])]
other = [float(r[2]) for r in rows if r[1] == "other"]
this = [float(r[2]) for r in rows if r[1] == "this"]
share = sorted(t / o for o, t in zip(other, this))
for name, v in (("other req/s", other), ("this req/s", this), ("this/other", share)):
    print(f"{name}: min {min(v):.2f} median {st.median(v):.2f} max {max(v):.2f}")
PY

for n in other this; do
  p=port_$n; q=pid_$n
  strace -f -c -o "$tmp/$n.strace" -p "${!q}" 2> /dev/null &
  st=$!
  sleep 1
  count=$(taskset -c 6,7 wrk -t1 -c1 -d4s "http://127.0.0.1:${!p}/api/state" | awk '/requests in/{print $1}')
  sleep 0.5
  kill -INT "$st"; wait "$st" || true
  calls=$(awk '/ total$/{print $(NF-2)}' "$tmp/$n.strace")
  echo "$n: $(awk -v c="$calls" -v n="$count" 'BEGIN{printf "%.1f", c / n}') system calls per request ($count requests)"
done
