#!/usr/bin/env bash
# The desktop app at rest: 60 s idle each (QLM_BENCH_SECONDS) for the box alone, the box with the
# headless app, and the box with QuillmereMain under Xvfb, its window shown with the page loaded
# and then closed. Prints CPU (percent of one core) and RSS per process: the box, the app and
# WebKit's web and network processes, with the page's share.
# In a network namespace of its own (app_bench.py enters it).
set -euo pipefail
cd "$(dirname "$0")/../.."
exec /usr/bin/python3 bench/include/app_bench.py idle "${1:-build}"
