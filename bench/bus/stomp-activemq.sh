#!/usr/bin/env bash
# Receipted msg/s to a private ActiveMQ Classic (scripts/activemq): the STOMP
# publisher draining a durable queue of 200,000 records with the default 512
# in flight, against a minimal sender that pipelines SENDs with receipts on
# one connection (512 in flight), rounds taken in turn; transient and then
# persistent messages (PERSISTENT=0 leaves those out). Records are the
# collector's own output for a generated stream. The topic has no
# subscriber: ActiveMQ receipts each message and then drops it, for both
# senders alike.
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds="${ROUNDS:-3}"
count="${COUNT:-200000}"
source bench/bus/setup.sh
bench_records stomp-amq-bench
amq_name="stomp-bench-$$"
trap 'bash scripts/activemq/stop-activemq.sh "$amq_name" >/dev/null 2>&1 || true; rm -rf "${AMQ_BASE_DIR:-${TMPDIR:-/tmp}/amq-local}/$amq_name" "$work"' EXIT
eval "$(AMQ_HEAP=1G bash scripts/activemq/start-activemq.sh "$amq_name" | grep '^AMQ_')"
echo "nproc=$(nproc) records=$(wc -l < "$work/records.jsonl") broker=ActiveMQ $(dpkg-query -W -f='${Version}' activemq 2>/dev/null)"
b="$build/bench/bus/bench_bus_stomp"
login=(--login "$AMQ_USER" --passcode "$AMQ_PASSWORD")
for r in $(seq "$rounds"); do
  "$b" --port "$AMQ_STOMP_PORT" --records "$work/records.jsonl" --count "$count" --mode minimal --in-flight 512 "${login[@]}"
  "$b" --port "$AMQ_STOMP_PORT" --records "$work/records.jsonl" --count "$count" --mode publisher --in-flight 512 "${login[@]}"
  if [ "${PERSISTENT:-1}" = 1 ]; then
    "$b" --port "$AMQ_STOMP_PORT" --records "$work/records.jsonl" --count $((count / 4)) --mode minimal --in-flight 512 --persistent "${login[@]}"
    "$b" --port "$AMQ_STOMP_PORT" --records "$work/records.jsonl" --count $((count / 4)) --mode publisher --in-flight 512 --persistent "${login[@]}"
  fi
done
