#!/usr/bin/env bash
# The desktop app's start: QuillmereMain under Xvfb from its start on a fresh HOME to the page
# shown logged in (its first state reply answered), split into the port search, the box
# answering GET /api/health, the window made and the page loaded; again with the box already
# running. min/median/max over QLM_BENCH_RUNS runs (5).
# In a network namespace of its own (app_bench.py enters it).
set -euo pipefail
cd "$(dirname "$0")/../.."
exec /usr/bin/python3 bench/include/app_bench.py launch "${1:-build}"
