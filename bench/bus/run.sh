#!/usr/bin/env bash
# Confirmed msg/s to a private local broker: the worker pool draining a
# durable queue of 200,000 records (1 worker and the default 10) against a
# minimal rabbitmq-c publisher with the same window, records and broker.
# The records are the collector's own output for a generated stream of
# realistic sizes. Extra arguments go to bench_bus_publish (--persistent,
# --rounds N, --count N, --window N).
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/bus/setup.sh
bench_setup bus-bench none
bench_queue bench "" declare
"$build/bench/bus/bench_bus_publish" --port "$RMQ_AMQP_PORT" --records "$work/records.jsonl" "$@"
