#!/usr/bin/env bash
# Installs the OpenID provider the OAuth tests run (tests/integration/oidc:
# the npm package oidc-provider, pinned by its package-lock.json) with
# `npm ci` into a directory of its own outside the source tree, and prints
# that directory. The provider runs as `node DIR/provider.mjs`.
#
# The directory is ${OIDC_INSTALL_BASE:-${TMPDIR:-/tmp}}/corvane-oidc-provider-HASH,
# HASH naming the lock file's content: an install is reused while the lock
# file stays the same, and several test processes may ask at once.
# Exits non-zero with the reason when node or npm is missing, too old, or the
# registry cannot be reached.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
src="$(cd "$here/../../tests/integration/oidc" && pwd)"
die() { echo "install-oidc-provider.sh: $*" >&2; exit 1; }

command -v node >/dev/null || die "node not found (Node.js 20 or later is needed)"
command -v npm >/dev/null || die "npm not found"
# oidc-provider 9 asks for Node.js 22 in a warning at start, but everything
# the tests use works on Debian's Node.js 20; older ones are not tried.
node -e 'process.exit(Number(process.versions.node.split(".")[0]) >= 20 ? 0 : 1)' ||
  die "node $(node --version) is too old (Node.js 20 or later is needed)"

hash="$(cat "$src/package.json" "$src/package-lock.json" | sha256sum | cut -c1-16)"
dir="${OIDC_INSTALL_BASE:-${TMPDIR:-/tmp}}/corvane-oidc-provider-$hash"
mkdir -p "$dir"
exec 9>"$dir.lock"
flock 9
if [ ! -f "$dir/.installed" ]; then
  cp "$src/package.json" "$src/package-lock.json" "$dir/"
  if ! (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >"$dir/npm.log" 2>&1); then
    tail -n 20 "$dir/npm.log" >&2
    die "npm ci failed in $dir"
  fi
  touch "$dir/.installed"
fi
# The script itself may change without the lock file.
cp "$src/provider.mjs" "$dir/provider.mjs"
echo "$dir"
