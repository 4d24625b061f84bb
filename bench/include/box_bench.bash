# The shared start of the load scripts of bench/ that run the real box, sourced first:
#   source "$(dirname "$0")/include/box_bench.bash" <name> "$@"
# The calling script runs again inside a network namespace of its own with only loopback (and a
# multicast route on it), so that nothing it starts reaches another host. Afterwards the working
# folder is the repository and these are set: BUILD (the first argument, default build), ROOT,
# BOX (the box program), PY, a fresh folder $tmp, the list `pids` of started processes (ended,
# and $tmp removed, when the script exits) and free_port (a free TCP port on loopback).
set -euo pipefail
if [ "${QLM_BENCH_NETNS:-}" != 1 ]; then
  if [ "$(id -u)" = 0 ]; then ns=-n; else ns=-rn; fi
  exec env QLM_BENCH_NETNS=1 unshare $ns bash "$0" "${@:2}"
fi
ip link set lo up
ip route add 224.0.0.0/4 dev lo src 127.0.0.1
BUILD=${2:-build}
cd "$(dirname "$0")/.."
ROOT=$PWD
BOX="$ROOT/$BUILD/box/qlm-box"
PY=/usr/bin/python3

tmp=$(mktemp -d "/tmp/qlm-bench-$1.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { $PY -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
