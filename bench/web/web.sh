#!/usr/bin/env bash
# The page's benchmarks in headless Chromium against the built box.
set -euo pipefail
BUILD=${1:-build}
cd "$(dirname "$0")/../.."
export QLM_BOX="$PWD/$BUILD/box/qlm-box"
node bench/web/srv.mjs
