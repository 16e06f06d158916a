#!/usr/bin/env bash
# Receipted msg/s to a private local broker's STOMP plugin: the STOMP
# publisher draining a durable queue of 200,000 records with 1 message in
# flight and with the default 512, against a minimal sender that pipelines
# SENDs with receipts on one connection (512 in flight), rounds taken in
# turn. Records are the collector's own output for a generated stream.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${BUILD:-build}"
rounds="${ROUNDS:-3}"
count="${COUNT:-200000}"
work="$(mktemp -d "${TMPDIR:-/tmp}/corvane-stomp-bench.XXXXXX")"
name="stomp-bench-$$"
cleanup() {
  bash scripts/rabbitmq/stop-rabbitmq.sh --wipe "$name" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

"$build/tools/corvane-streamgen" --capture "$work/cap.jsonl" --accesses 200000 >/dev/null
cat > "$work/replay.yaml" <<YAML
input: {type: file, path: $work/cap.jsonl}
output: {type: file, path: $work/records.jsonl}
metrics: {enable: false}
YAML
"$build/src/app/corvane-collector" -c "$work/replay.yaml" 2>/dev/null

eval "$(RMQ_PLUGINS=rabbitmq_stomp bash scripts/rabbitmq/start-rabbitmq.sh "$name" | grep '^RMQ_')"
# One queue bound to the topic, keeping the newest 20,000 (dropping the head
# never refuses a SEND).
bash scripts/rabbitmq/rabbitmqctl.sh "$name" eval '
  X = rabbit_misc:r(<<"/">>, exchange, <<"amq.topic">>),
  Q = rabbit_misc:r(<<"/">>, queue, <<"bench.q">>),
  rabbit_amqqueue:declare(Q, true, false, [{<<"x-max-length">>, long, 20000}], none, <<"bench">>),
  rabbit_binding:add({binding, X, <<"bench">>, Q, []}, <<"bench">>).' >/dev/null
echo "nproc=$(nproc) records=$(wc -l < "$work/records.jsonl")"
b="$build/bench/bus/bench_bus_stomp"
for r in $(seq "$rounds"); do
  "$b" --port "$RMQ_STOMP_PORT" --records "$work/records.jsonl" --count "$count" --mode minimal --in-flight 512
  "$b" --port "$RMQ_STOMP_PORT" --records "$work/records.jsonl" --count "$count" --mode publisher --in-flight 512
  "$b" --port "$RMQ_STOMP_PORT" --records "$work/records.jsonl" --count $((count / 20)) --mode publisher --in-flight 1
done
