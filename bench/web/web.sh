#!/usr/bin/env bash
# The page's benchmarks in headless Chromium against the built box, inside a network namespace
# of their own: only loopback exists there, so neither the box nor the browser reaches out.
# QLM_BOX_BEFORE=/path/to/another/qlm-box compares the first load with that build in the same run.
set -euo pipefail
BUILD=${1:-build}
cd "$(dirname "$0")/../.."
export QLM_BOX="$PWD/$BUILD/box/qlm-box"
inner="ip link set lo up && node bench/web/load.mjs && node bench/web/srv.mjs && node bench/web/ets.mjs && node bench/web/keymap.mjs && node bench/web/shell.mjs && node bench/web/cust.mjs && node bench/web/chart.mjs"
if [ "$(id -u)" = 0 ]; then
  exec unshare -n bash -c "$inner"
else
  exec unshare -rn bash -c "$inner"
fi
