#!/usr/bin/env bash
# The Debian package made from this build folder and signed with the build's test key: its name
# and fields (Depends from the libraries, no build tools), the root folder's mode, its programs
# and units (systemd checks them in the unpacked tree), the signature over the whole file and
# the printed manifest entry. Installing it is the booted check's part (scripts/check-deb).
#   package_test.sh SRC BUILD          the package of this machine's architecture
#   package_test.sh SRC BUILD arm64    the arm64 package on an amd64 machine with the cross
#     packages (scripts/setup cross), else skipped (77): its programs are stand-ins cross-compiled
#     from linked_libraries.cpp, which link the box's libraries, so that the cross strip, the
#     arm64 Depends and the platform key are checked without the minutes of a cross build.
set -euo pipefail
src=$1
build=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

version=$(sed -n 's/^project(qlm_box VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
key=$build/box/update-test-key.pem
arch=$(dpkg --print-architecture)
pkg_build=$build
run=()
if [ "${3:-}" = arm64 ]; then
  [ "$arch" != arm64 ] || { echo "SKIP: the package test of this machine covers arm64"; exit 77; }
  command -v aarch64-linux-gnu-g++ >/dev/null || { echo "SKIP: no cross compiler (scripts/setup cross)"; exit 77; }
  for p in $(bash "$src/scripts/setup" --list cross | grep ':arm64$'); do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
      { echo "SKIP: $p not installed (scripts/setup cross)"; exit 77; }
  done
  arch=arm64
  pkg_build=$tmp/arm64
  mkdir -p "$pkg_build/box"
  aarch64-linux-gnu-g++ -std=c++17 -O1 -DQLM_VERSION="\"$version\"" "$src/tests/install/linked_libraries.cpp" \
    -o "$pkg_build/box/qlm-box" -lavahi-client -lavahi-common -lcurl -lcrypto -lsqlite3 \
    /usr/lib/aarch64-linux-gnu/libyaml-cpp.so.0.7 -lzip
  cp "$pkg_build/box/qlm-box" "$pkg_build/box/qlm-box-updater"
  # The packaged program runs under the emulator with this machine's arm64 libraries, if it is there.
  if command -v qemu-aarch64-static >/dev/null; then run=(qemu-aarch64-static -L /); fi
fi
case "$arch" in amd64) platform=linux-x86_64 ;; arm64) platform=linux-aarch64 ;; *) echo "SKIP: $arch"; exit 0 ;; esac
entry=$(bash "$src/scripts/package" "$pkg_build" "$arch" "$key" "$tmp/out")
deb=$tmp/out/qlm-box_${version}_${arch}.deb
[ -f "$deb" ] || fail "no $deb: $(ls "$tmp/out")"

[ "$(dpkg-deb --field "$deb" Package)" = qlm-box ] || fail "Package"
[ "$(dpkg-deb --field "$deb" Version)" = "$version" ] || fail "Version"
[ "$(dpkg-deb --field "$deb" Architecture)" = "$arch" ] || fail "Architecture"
depends=$(dpkg-deb --field "$deb" Depends)
for lib in libc6 libstdc++6 libsqlite3-0 libcurl4 libssl3 libzip4 libyaml-cpp0.7 libavahi-client3 systemd; do
  case ", $depends," in *", $lib "*|*", $lib,"*) ;; *) fail "Depends lacks $lib: $depends" ;; esac
done
case "$depends" in *-dev*|*g++*|*cmake*|*nodejs*|*npm*) fail "build tools in Depends: $depends" ;; esac
# The package's top folder becomes / on install: it must keep /'s mode.
listing=$(dpkg-deb -c "$deb")
top=${listing%%$'\n'*}
[[ "$top" =~ ^drwxr-xr-x\ root/root\ .*\ \./$ ]] || fail "top folder: $top"

dpkg-deb -x "$deb" "$tmp/root"
for f in usr/bin/qlm-box usr/bin/qlm-box-updater lib/systemd/system/qlm-box.service \
         lib/systemd/system/qlm-box.service.d/updater.conf lib/systemd/system/knx-quillmere-update.path \
         lib/systemd/system/knx-quillmere-update.service usr/lib/sysusers.d/qlm-box.conf; do
  [ -f "$tmp/root/$f" ] || fail "no $f"
done
if [ "$arch" = "$(dpkg --print-architecture)" ] || [ ${#run[@]} -gt 0 ]; then
  [ "$("${run[@]}" "$tmp/root/usr/bin/qlm-box" version)" = "qlm-box $version" ] || fail "the packaged program's version"
fi
unit=$tmp/root/lib/systemd/system/qlm-box.service
for line in 'ExecStart=/usr/bin/qlm-box start' 'Environment=QLM_INSTALL=deb' 'Environment=QLM_DATA=/var/lib/qlm-box'; do
  grep -qx "$line" "$unit" || fail "qlm-box.service lacks $line"
done
grep -qx 'ExecStart=/usr/bin/qlm-box-updater' "$tmp/root/lib/systemd/system/knx-quillmere-update.service" ||
  fail "the updater's ExecStart"
grep -qx 'PathExists=/var/lib/qlm-box/update-request' "$tmp/root/lib/systemd/system/knx-quillmere-update.path" ||
  fail "the path unit's PathExists"
grep -qx 'ExecStartPre=+/usr/bin/touch /var/lib/qlm-box/.updater' \
  "$tmp/root/lib/systemd/system/qlm-box.service.d/updater.conf" || fail "the updater's marker"
# systemd checks the units as they name the unpacked programs.
mkdir "$tmp/units"
for u in qlm-box.service knx-quillmere-update.path knx-quillmere-update.service; do
  sed "s|=/usr/bin/qlm-box|=$tmp/root/usr/bin/qlm-box|" "$tmp/root/lib/systemd/system/$u" > "$tmp/units/$u"
done
if ! out=$(cd "$tmp/units" && systemd-analyze verify "$tmp/units/qlm-box.service" "$tmp/units/knx-quillmere-update.service" \
             "$tmp/units/knx-quillmere-update.path" 2>&1) || [ -n "$out" ]; then
  fail "systemd-analyze verify: $out"
fi

# The signature: Ed25519 over the whole file, base64url without padding, as the box reads it.
sig=$(cat "$deb.sig")
case "$sig" in *=*|*+*|*/*) fail "not base64url without padding: $sig" ;; esac
b64=$(printf '%s' "$sig" | tr -- '-_' '+/')
while [ $(( ${#b64} % 4 )) -ne 0 ]; do b64="$b64="; done
printf '%s' "$b64" | base64 -d > "$tmp/sig.bin"
openssl pkey -in "$key" -pubout -out "$tmp/pub.pem"
openssl pkeyutl -verify -pubin -inkey "$tmp/pub.pem" -rawin -in "$deb" -sigfile "$tmp/sig.bin" >/dev/null ||
  fail "the signature does not verify"
expected="\"$platform\": {\"url\": \"qlm-box_${version}_${arch}.deb\", \"signature\": \"$sig\", \"size\": $(stat -c %s "$deb")}"
[ "$entry" = "$expected" ] || fail "manifest entry: $entry"
[ "$(bash "$src/scripts/manifest-entry" "$deb" "https://dl.example/q.deb")" = "${expected/qlm-box_${version}_${arch}.deb/https://dl.example/q.deb}" ] ||
  fail "manifest entry with its URL"
echo "PASS"
