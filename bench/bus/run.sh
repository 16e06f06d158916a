#!/usr/bin/env bash
# Confirmed msg/s to a private local broker: the worker pool draining a
# durable queue of 200,000 records (1 worker and the default 10) against a
# minimal rabbitmq-c publisher with the same window, records and broker.
# The records are the collector's own output for a generated stream of
# realistic sizes. Extra arguments go to bench_bus_publish (--persistent,
# --rounds N, --count N, --window N).
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${BUILD:-build}"
work="$(mktemp -d "${TMPDIR:-/tmp}/corvane-bus-bench.XXXXXX")"
name="bus-bench-$$"
cleanup() {
  bash scripts/rabbitmq/stop-rabbitmq.sh --wipe "$name" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# Records of realistic sizes: a generated stream replayed through the
# collector into its file output.
"$build/tools/corvane-streamgen" --capture "$work/cap.jsonl" --accesses 200000 >/dev/null
cat > "$work/replay.yaml" <<YAML
input: {type: file, path: $work/cap.jsonl}
output: {type: file, path: $work/records.jsonl}
metrics: {enable: false}
YAML
"$build/src/app/corvane-collector" -c "$work/replay.yaml" 2>/dev/null

eval "$(RMQ_PLUGINS=none bash scripts/rabbitmq/start-rabbitmq.sh "$name" | grep '^RMQ_')"
# One durable queue bound to the exchange; it keeps the newest 20,000 so the
# broker's memory stays flat across rounds (dropping the head never nacks).
bash scripts/rabbitmq/rabbitmqctl.sh "$name" eval '
  X = rabbit_misc:r(<<"/">>, exchange, <<"bench">>),
  Q = rabbit_misc:r(<<"/">>, queue, <<"bench.q">>),
  rabbit_exchange:declare(X, fanout, true, false, false, [], <<"bench">>),
  rabbit_amqqueue:declare(Q, true, false, [{<<"x-max-length">>, long, 20000}], none, <<"bench">>),
  rabbit_binding:add({binding, X, <<>>, Q, []}, <<"bench">>).' >/dev/null
echo "nproc=$(nproc) records=$(wc -l < "$work/records.jsonl")"
"$build/bench/bus/bench_bus_publish" --port "$RMQ_AMQP_PORT" --records "$work/records.jsonl" "$@"
