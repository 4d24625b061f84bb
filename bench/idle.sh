#!/usr/bin/env bash
# The box at rest without devices, as on a fresh installation: after 10 s to settle,
# QLM_BENCH_RUNS runs (3) of QLM_BENCH_IDLE_SECONDS each (60). Per run: CPU in percent of one
# core (from the kernel's clock ticks, as top shows it, and from the scheduler's nanoseconds),
# wake-ups per second (context switches of all its threads) and the number of threads; then
# min/median/max over the runs and the wake-ups of the last run per thread name.
#
# In a network namespace of its own with only loopback; every outside service of the box points
# at a closed local port.
source "$(dirname "$0")/include/box_bench.bash" idle "$@"
RUNS=${QLM_BENCH_RUNS:-3}
EACH=${QLM_BENCH_IDLE_SECONDS:-60}
[ -x "$BOX" ] || { echo "idle.sh: $BOX fehlt (make build)"; exit 1; }

data="$tmp/data"
mkdir -p "$data"
port=$(free_port)
closed=https://127.0.0.1:9
for v in QLM_ENTSOE_URL QLM_AWATTAR_AT_URL QLM_AWATTAR_DE_URL QLM_OEMAG_URL QLM_OPEN_METEO_URL QLM_GEOSPHERE_URL \
         QLM_DWD_OPENDATA_URL QLM_DWD_URL QLM_NOMINATIM_URL QLM_GEOCODING_URL QLM_CAR_IDENTITY_BASE; do
  export "$v=$closed"
done
QLM_UPDATE_MANIFEST="$closed/latest.json" QLM_DATA="$data" QLM_PORT="$port" QLM_LOG_FILE="$tmp/box.log" \
  "$BOX" > "$tmp/box.out" 2>&1 &
box_pid=$!
pids+=($box_pid)
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$port/api/health" >/dev/null && break
  sleep 0.1
done
curl -sf "http://127.0.0.1:$port/api/health" >/dev/null || { echo "idle.sh: die Box antwortet nicht"; cat "$tmp/box.out"; exit 1; }
sleep 10

$PY - "$box_pid" "$RUNS" "$EACH" <<'EOF'
import os, statistics, sys, time

pid, runs, each = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
TICK = os.sysconf("SC_CLK_TCK")

def sample():
    """(clock ticks of the process, scheduler ns of all threads, {tid: (name, switches)})"""
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    ticks = int(f[11]) + int(f[12])
    ns, threads = 0, {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            ns += int(open(f"/proc/{pid}/task/{tid}/schedstat").read().split()[0])
            status = dict(l.split(":", 1) for l in open(f"/proc/{pid}/task/{tid}/status") if ":" in l)
            switches = int(status["voluntary_ctxt_switches"]) + int(status["nonvoluntary_ctxt_switches"])
            threads[tid] = (status["Name"].strip(), switches)
        except FileNotFoundError:
            pass
    return ticks, ns, threads

rows = []
for r in range(runs):
    t0, (k0, n0, th0) = time.monotonic(), sample()
    time.sleep(each)
    t1, (k1, n1, th1) = time.monotonic(), sample()
    dt = t1 - t0
    per_name = {}
    for tid, (name, sw) in th1.items():
        per_name[name] = per_name.get(name, 0) + sw - th0.get(tid, (name, 0))[1]
    wakes = sum(per_name.values()) / dt
    rows.append(((k1 - k0) / TICK / dt * 100, (n1 - n0) / 1e9 / dt * 100, wakes, len(th1), per_name, dt))
    print(f"run {r + 1}: CPU {rows[-1][0]:.3f} % (ticks), {rows[-1][1]:.4f} % (scheduler), "
          f"{wakes:.2f} wake-ups/s, {len(th1)} threads", flush=True)

def mmm(i, fmt):
    v = sorted(row[i] for row in rows)
    return " / ".join(fmt.format(x) for x in (v[0], statistics.median(v), v[-1]))

print(f"idle box without devices, {runs} runs of {each:.0f} s (min / median / max):")
print(f"  CPU (ticks)     {mmm(0, '{:.3f}')} %")
print(f"  CPU (scheduler) {mmm(1, '{:.4f}')} %")
print(f"  wake-ups        {mmm(2, '{:.2f}')} /s")
print(f"  threads         {mmm(3, '{}')}")
last = rows[-1]
print("  wake-ups per thread name in the last run: " +
      ", ".join(f"{n} {c / last[5]:.2f}/s" for n, c in sorted(last[4].items(), key=lambda x: -x[1])))
EOF
