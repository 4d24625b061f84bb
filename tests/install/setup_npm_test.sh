#!/usr/bin/env bash
# What scripts/setup asks of npm for the page's packages, with every Debian package of the group
# installed: a copy of the script beside a web folder of the case, an npm on the PATH that only
# writes down how it was called, and a dpkg that has every package.
# Usage: setup_npm_test.sh <source folder>
set -euo pipefail
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$tmp/bin"
cat > "$tmp/bin/npm" <<'EOF'
#!/bin/sh
echo "$*" >> "$NPM_CALLS"
EOF
cat > "$tmp/bin/dpkg" <<'EOF'
#!/bin/sh
echo amd64
EOF
cat > "$tmp/bin/dpkg-query" <<'EOF'
#!/bin/sh
echo "install ok installed amd64"
EOF
chmod +x "$tmp/bin/npm" "$tmp/bin/dpkg" "$tmp/bin/dpkg-query"

# case: the groups, what node_modules holds (none, box, all), whether the lock file is newer,
# and what npm ci is asked to install: "box" (--omit=dev), "all", or "" for no call.
check() {
  local group=$1 have=$2 newer=$3 want=$4 root="$tmp/case"
  rm -rf "$root"
  mkdir -p "$root/scripts" "$root/web"
  cp "$src/scripts/setup" "$root/scripts/setup"
  echo '{}' > "$root/web/package-lock.json"
  if [ "$have" != none ]; then
    mkdir -p "$root/web/node_modules/geist"
    if [ "$have" = all ]; then mkdir -p "$root/web/node_modules/playwright-core"; fi
    if [ "$newer" = 1 ]; then touch -d '1 hour ago' "$root/web/package-lock.json"; else touch -d '3 hours ago' "$root/web/package-lock.json"; fi
    touch -d '2 hours ago' "$root/web/node_modules"
  fi
  : > "$tmp/calls"
  NPM_CALLS="$tmp/calls" PATH="$tmp/bin:$PATH" bash "$root/scripts/setup" $group > "$tmp/out" 2>&1 ||
    { cat "$tmp/out"; fail "setup $group with $have"; }
  local got=""
  if grep -q '^ci .*--omit=dev' "$tmp/calls"; then got=box; elif grep -q '^ci ' "$tmp/calls"; then got=all; fi
  [ "$got" = "$want" ] && [ "$(wc -l < "$tmp/calls")" -le 1 ] ||
    fail "setup $group, node_modules $have, newer lock $newer: npm calls: $(cat "$tmp/calls"), want ${want:-none}"
}

# Nothing there: the box's packages only, or with the tests their tool too.
check box none 0 box
check "box test" none 0 all
# What is there and not older than the lock file is kept.
check box box 0 ""
check box all 0 ""
# The tests want their tool where only the box's packages are.
check "box test" box 0 all
# A newer lock file renews what is there: the tests' tool stays for a `make run` or `make install`.
check box box 1 box
check box all 1 all
echo ok
