#!/usr/bin/env bash
# The record publisher with the file output against a minimal writer of the
# same lines; BENCH_DIR chooses where the files go (default /tmp).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD="${BUILD:-build}"
ninja -C "$BUILD" bench_publisher >/dev/null
echo "cores: $(nproc)"
"$BUILD/bench/app/bench_publisher" --benchmark_min_time=1 "$@"
