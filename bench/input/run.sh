#!/usr/bin/env bash
# Packet sources: envelope decoding, capture-file replay, UDP intake on loopback.
set -euo pipefail
cd "$(dirname "$0")/../.."
"${BUILD:-build}/bench/input/bench_input" --benchmark_min_time=0.5 "$@"
