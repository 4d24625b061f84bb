#!/usr/bin/env bash
# `make run` on a machine with only the box's packages: the package group "box" of scripts/setup
# holds none of the app's, the tests' or the benchmarks' packages (node for the page is in it),
# and the box configures and has a whole build plan in a scratch folder where only what the box's
# packages install is found: pkg-config sees only their .pc files, and GoogleTest and Google
# Benchmark are hidden from CMake. The app, the tests and the benchmarks are then left out.
# Usage: box_alone_test.sh <source folder>
set -euo pipefail
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mapfile -t box < <(bash "$src/scripts/setup" --list box)
mapfile -t others < <(bash "$src/scripts/setup" --list app test bench)
for p in "${box[@]}"; do
  case "$p" in
    libgtest-dev | libgmock-dev | libbenchmark-dev | libglib2.0-dev | libavahi-glib-dev | libgtk-3-dev | \
      libwebkit2gtk-4.1-dev | libayatana-appindicator3-dev | xvfb | chromium-headless-shell | knxd | wrk | nginx-light)
      fail "the box's group holds $p" ;;
  esac
done
for p in libgtest-dev libbenchmark-dev libglib2.0-dev libgtk-3-dev xvfb chromium-headless-shell knxd wrk; do
  printf '%s\n' "${others[@]}" | grep -qx "$p" || fail "no group holds $p"
done
if ! command -v node >/dev/null; then
  printf '%s\n' "${box[@]}" | grep -qx nodejs || fail "the box's group lacks node"
fi

# Only the .pc files of the box's packages, of this machine's architecture: with a cross build's
# libraries installed too (libssl-dev:arm64 beside libssl-dev:amd64), a bare name is ambiguous
# and dpkg refuses the whole list.
mkdir "$tmp/pc"
mapfile -t own < <(dpkg-query -W -f='${binary:Package} ${Architecture}\n' "${box[@]}" 2>/dev/null |
  awk -v arch="$(dpkg --print-architecture)" '$2 == arch || $2 == "all" {print $1}')
dpkg -L "${own[@]}" 2>/dev/null | grep '\.pc$' | while read -r f; do ln -s "$f" "$tmp/pc/"; done
PKG_CONFIG_LIBDIR="$tmp/pc" env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -s -C "$src" configure-box BUILD="$tmp/build" \
  CMAKE_FLAGS="-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON" > "$tmp/configure.out" 2>&1 ||
  { cat "$tmp/configure.out"; fail "configure"; }
grep -q "Built beside the box: tests OFF, desktop app OFF, benchmarks OFF" "$tmp/configure.out" ||
  { cat "$tmp/configure.out"; fail "the app, the tests or the benchmarks are configured"; }
ninja -C "$tmp/build" -t commands qlm-box > "$tmp/plan.out" 2>&1 || { cat "$tmp/plan.out"; fail "no build plan for qlm-box"; }
grep -q -- "-o box/qlm-box " "$tmp/plan.out" || fail "the plan does not link qlm-box"
if grep -E "gtest|gmock|benchmark|glib-2.0|gtk-3|webkit" "$tmp/plan.out"; then fail "the box's plan uses a package of another group"; fi
if ninja -C "$tmp/build" -t targets all | grep -E "^(qlm_box_tests|qlm-app-headless|qlm_test_support|bench_[a-z_]+):"; then
  fail "test, app or benchmark targets in the box's build"
fi
echo "PASS"
