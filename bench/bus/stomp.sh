#!/usr/bin/env bash
# Receipted msg/s to a private local broker's STOMP plugin: the STOMP
# publisher draining a durable queue of 200,000 records with 1 message in
# flight and with the default 512, against a minimal sender that pipelines
# SENDs with receipts on one connection (512 in flight), rounds taken in
# turn. Records are the collector's own output for a generated stream.
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds="${ROUNDS:-3}"
count="${COUNT:-200000}"
source bench/bus/setup.sh
bench_setup stomp-bench rabbitmq_stomp
bench_queue amq.topic bench
b="$build/bench/bus/bench_bus_stomp"
for r in $(seq "$rounds"); do
  "$b" --port "$RMQ_STOMP_PORT" --records "$work/records.jsonl" --count "$count" --mode minimal --in-flight 512
  "$b" --port "$RMQ_STOMP_PORT" --records "$work/records.jsonl" --count "$count" --mode publisher --in-flight 512
  "$b" --port "$RMQ_STOMP_PORT" --records "$work/records.jsonl" --count $((count / 20)) --mode publisher --in-flight 1
done
