#!/usr/bin/env bash
# JSON writer throughput: record-like objects and value trees; the sender
# allow-list's match against a minimal matcher.
set -euo pipefail
cd "$(dirname "$0")/../.."
"${BUILD:-build}/bench/common/bench_common_json" --benchmark_min_time=0.5 "$@"
"${BUILD:-build}/bench/common/bench_common_networks" --benchmark_min_time=0.5 "$@"
