#!/usr/bin/env bash
# Packet parsing throughput (bytes/s and packets/s) on one core.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD="${BUILD:-build}"
ninja -C "$BUILD" bench_parser >/dev/null
"$BUILD/bench/parser/bench_parser" --benchmark_min_time=1 "$@"
