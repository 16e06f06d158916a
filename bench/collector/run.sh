#!/usr/bin/env bash
# Correlation: file accesses through ProcessPacket, record and WLCG encodings
# per second on one core, an enrichment worker's work per record beside a
# plain writer of the same bytes, the enrichment stage beside its floor, and
# resident memory per open-file state, and the dictionary map's inserts into
# a map of millions beside std::unordered_map.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD="${BUILD:-build}"
ninja -C "$BUILD" bench_collector bench_collector_rss bench_enrichment bench_handoff bench_dict_insert \
  bench_status corvane-streamgen >/dev/null
taskset -c 0 "$BUILD/bench/collector/bench_collector" --benchmark_min_time=1 "$@"
"$BUILD/bench/collector/bench_collector_rss" 1000000
taskset -c 0 "$BUILD/bench/collector/bench_enrichment" --benchmark_min_time=1 --benchmark_filter='GStream|CacheEvent'
echo "cores: $(nproc)"
taskset -c 0 "$BUILD/bench/collector/bench_enrichment" --benchmark_min_time=0.3 --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true --benchmark_filter=Worker
"$BUILD/bench/collector/bench_enrichment" --benchmark_min_time=1 --benchmark_filter=Pipeline
"$BUILD/bench/collector/bench_handoff" --benchmark_min_time=1
"$BUILD/bench/collector/bench_dict_insert"
# The per-server status on the packet loop: a capture of 64 servers.
status_cap="$(mktemp /tmp/corvane-status-bench.XXXXXX.jsonl)"
trap 'rm -f "$status_cap"' EXIT
"$BUILD/tools/corvane-streamgen" --capture "$status_cap" --accesses 300000 --servers 64 >/dev/null
taskset -c 0 "$BUILD/bench/collector/bench_status" "$status_cap" 9
