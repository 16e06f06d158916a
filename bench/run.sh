#!/usr/bin/env bash
# Runs every area's benchmarks (bench/*/run.sh) against the build in $BUILD.
set -euo pipefail
cd "$(dirname "$0")/.."
export BUILD="${BUILD:-build}"
for s in bench/*/run.sh; do
  echo "== $s"
  bash "$s"
done
