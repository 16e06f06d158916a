#!/usr/bin/env bash
# Confirmed msg/s to a private three-node cluster with persistent delivery
# into a quorum queue: the worker pool (1 worker, and the default 10 spread
# over the three nodes) draining a durable queue of 200,000 records against
# a minimal rabbitmq-c publisher with the same window on the first node, in
# one run. Extra arguments go to bench_bus_publish (--rounds N, --count N,
# --window N).
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${BUILD:-build}"
work="$(mktemp -d "${TMPDIR:-/tmp}/corvane-bus-cluster.XXXXXX")"
cluster="bus-cluster-$$"
trap 'RMQ_BASE_DIR="$work/rmq" bash scripts/rabbitmq/stop-cluster.sh --wipe "$cluster" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

"$build/tools/corvane-streamgen" --capture "$work/cap.jsonl" --accesses 200000 >/dev/null
cat > "$work/replay.yaml" <<YAML
input: {type: file, path: $work/cap.jsonl}
output: {type: file, path: $work/records.jsonl}
metrics: {enable: false}
YAML
"$build/src/app/corvane-collector" -c "$work/replay.yaml" 2>/dev/null

eval "$(RMQ_BASE_DIR="$work/rmq" RMQ_DEFINITIONS=none bash scripts/rabbitmq/start-cluster.sh "$cluster" | grep '^RMQ_')"
read -r -a ports <<< "$RMQ_AMQP_PORTS"
# The exchange and one quorum queue, keeping the newest 20,000 so the
# cluster's memory and disk stay flat across rounds.
RMQ_BASE_DIR="$RMQ_DIR" bash scripts/rabbitmq/rabbitmqctl.sh "$cluster-1" eval '
  X = rabbit_misc:r(<<"/">>, exchange, <<"bench">>),
  Q = rabbit_misc:r(<<"/">>, queue, <<"bench.q">>),
  rabbit_exchange:declare(X, fanout, true, false, false, [], <<"bench">>),
  rabbit_amqqueue:declare(Q, true, false, [{<<"x-queue-type">>, longstr, <<"quorum">>},
                                           {<<"x-max-length">>, long, 20000}], none, <<"bench">>),
  rabbit_binding:add({binding, X, <<>>, Q, []}, <<"bench">>).' >/dev/null
echo "nproc=$(nproc) records=$(wc -l < "$work/records.jsonl") nodes=$RMQ_NODES"
"$build/bench/bus/bench_bus_publish" --port "${ports[0]}" --failover-port "${ports[1]}" \
  --failover-port "${ports[2]}" --records "$work/records.jsonl" --persistent "$@"
