#!/usr/bin/env bash
# `make install` and the systemd unit, run inside network and mount namespaces of the test's own:
# the unit passes systemd-analyze verify where it names the installed program; DESTDIR and PREFIX
# put the program and the unit where they belong, and make uninstall takes them away; and the
# installed program, started as the unit
# starts it (its command, its environment, a user of its own, its data folder under /var/lib),
# answers /api/health and ends an orderly stop with 0.
# Usage: install_test.sh <source folder> <build folder>
set -euo pipefail
src=$1
build=$2
tmp=$(mktemp -d)
box_pid=""
finish() {
  if [ -n "$box_pid" ]; then kill -KILL "$box_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap finish EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A make of its own: nothing of the make that runs the tests (its jobs, its variables) is passed on.
install_to() { # make variables…
  env -u SUDO_USER -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -s -C "$src" install BUILD="$build" JOBS=2 "$@" > "$tmp/make.out" 2>&1 || { cat "$tmp/make.out"; fail "make install $*"; }
}

# DESTDIR: the files under it, the unit naming the program where PREFIX puts it.
install_to DESTDIR="$tmp/dest"
[ -x "$tmp/dest/usr/local/bin/qlm-box" ] || fail "no bin/qlm-box under DESTDIR"
unit="$tmp/dest/usr/local/lib/systemd/system/qlm-box.service"
[ -f "$unit" ] || fail "no qlm-box.service under DESTDIR"
grep -qx 'u qlm-box - "KNX Quillmere Box" /var/lib/qlm-box' "$tmp/dest/usr/local/lib/sysusers.d/qlm-box.conf" ||
  fail "no system user qlm-box in lib/sysusers.d/qlm-box.conf under DESTDIR"
grep -qx 'ExecStart=/usr/local/bin/qlm-box start' "$unit" || fail "ExecStart: $(grep ExecStart "$unit")"
[ "$("$tmp/dest/usr/local/bin/qlm-box" version)" = "qlm-box $(sed -n 's/^project(qlm_box VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")" ] ||
  fail "the installed program's version"
# make uninstall with the same DESTDIR takes both away and leaves a data folder there; PURGE=1
# takes that too.
mkdir -p "$tmp/dest/var/lib/private/qlm-box"
echo '{}' > "$tmp/dest/var/lib/private/qlm-box/config.json"
env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -s -C "$src" uninstall DESTDIR="$tmp/dest" || fail "make uninstall"
[ ! -e "$tmp/dest/usr/local/bin/qlm-box" ] && [ ! -e "$unit" ] && [ ! -e "$tmp/dest/usr/local/lib/sysusers.d/qlm-box.conf" ] ||
  fail "make uninstall left the program, the unit or the user's file"
[ -f "$tmp/dest/var/lib/private/qlm-box/config.json" ] || fail "make uninstall took the data folder"
env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -s -C "$src" uninstall DESTDIR="$tmp/dest" PURGE=1 || fail "make uninstall PURGE=1"
[ ! -e "$tmp/dest/var/lib/private/qlm-box" ] || fail "PURGE=1 left the data folder"

# PREFIX alone: the unit names a program that is there, so systemd checks all of it.
install_to PREFIX="$tmp/usr"
unit="$tmp/usr/lib/systemd/system/qlm-box.service"
grep -qx "ExecStart=$tmp/usr/bin/qlm-box start" "$unit" || fail "ExecStart: $(grep ExecStart "$unit")"
if ! out=$(systemd-analyze verify "$unit" 2>&1) || [ -n "$out" ]; then fail "systemd-analyze verify: $out"; fi
for line in 'Type=notify' 'NotifyAccess=main' 'WatchdogSec=60' 'Restart=always' 'User=qlm-box' 'Group=qlm-box' 'ProtectSystem=strict' 'StateDirectory=qlm-box' \
            'Environment=QLM_DATA=/var/lib/qlm-box' 'Environment=NO_COLOR=1' \
            'Environment=QLM_INSTALL=make-install'; do
  grep -qx "$line" "$unit" || fail "the unit lacks $line"
done

# Started as the unit starts it: its command line and environment (and no system bus, so no
# mDNS daemon of this machine hears of it), as an unprivileged user, with /var/lib/qlm-box in a
# /var/lib of this namespace's own, a link to private/qlm-box.
mount -t tmpfs tmpfs /var/lib
# Reached through a link (a folder moved to another disk; systemd's layout for a dynamic user).
mkdir -p /var/lib/private/qlm-box
ln -s private/qlm-box /var/lib/qlm-box
# In a user namespace of ctest's own (tests run without root) there is no other user to be.
user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
owner=nobody
if ! chown nobody:nogroup /var/lib/private/qlm-box 2>/dev/null || ! "${user[@]}" true 2>/dev/null; then
  user=()
  owner=$(id -un)
fi
mapfile -t env < <(sed -n 's/^Environment=//p' "$unit")
read -r -a cmd < <(sed -n 's/^ExecStart=//p' "$unit")
token=$(printf 'a%.0s' $(seq 40))
env -i "${env[@]}" QLM_APP_TOKEN="$token" DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/qlm-test-no-bus \
  "${user[@]}" "${cmd[@]}" > "$tmp/box.out" 2>&1 &
box_pid=$!
health=""
for _ in $(seq 100); do
  health=$(curl -sf -m 1 http://127.0.0.1:8790/api/health) && break
  sleep 0.1
done
case "$health" in
  *'"ok":true'*'"product":"knx-quillmere"'*) ;;
  *) cat "$tmp/box.out"; fail "no health answer: $health" ;;
esac
grep -q 'läuft auf http://localhost:8790 (Daten: /var/lib/qlm-box)' "$tmp/box.out" || { cat "$tmp/box.out"; fail "start line"; }
# Installed this way, the update advice is the README's steps, not a container's command.
update=$(curl -sf -m 5 -H "x-qlm-app: $token" http://127.0.0.1:8790/api/update)
case "$update" in
  *'"command":"git pull && make box && sudo make install && sudo systemctl restart qlm-box"'*'"method":"manual"'*) ;;
  *) fail "update advice: $update" ;;
esac
# No colour codes for the journal.
if grep -q $'\e\[' "$tmp/box.out"; then fail "colour codes in the log"; fi
[ "$(stat -c %U /var/lib/qlm-box/verlauf.db)" = "$owner" ] || fail "the history is not the service user's"
kill -TERM "$box_pid"
status=0
wait "$box_pid" || status=$?
box_pid=""
[ "$status" = 0 ] || { cat "$tmp/box.out"; fail "stop status $status"; }
echo "PASS"
