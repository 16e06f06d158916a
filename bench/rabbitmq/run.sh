#!/usr/bin/env bash
# How long a private test broker takes: a fresh start, a restart on the same
# data after a kill -9, and a stop, with the slim plugin directory the start
# script builds against the stock one (RMQ_FULL_PLUGINS=1), alternating so
# both see the same machine. ROUNDS (default 3) of each; medians at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds="${ROUNDS:-3}"
rmq=scripts/rabbitmq
name="bootbench-$$"
trap '"$rmq/stop-rabbitmq.sh" --wipe "$name" >/dev/null 2>&1 || true' EXIT
echo "nproc $(nproc), load $(cut -d' ' -f1-3 /proc/loadavg)"

secs() { echo "$EPOCHREALTIME - $1" | bc; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
declare -A runs
for ((i = 1; i <= rounds; i++)); do
  for kind in slim stock; do
    full=0; [ "$kind" = slim ] || full=1
    t=$EPOCHREALTIME
    RMQ_FULL_PLUGINS=$full "$rmq/start-rabbitmq.sh" "$name" >/dev/null
    start=$(secs "$t")
    kill -9 "$(sed -n 's/^RMQ_PID=//p' "${RMQ_BASE_DIR:-${TMPDIR:-/tmp}/rmq-local}/$name/ports.env")"
    t=$EPOCHREALTIME
    "$rmq/start-rabbitmq.sh" restart "$name" >/dev/null
    restart=$(secs "$t")
    t=$EPOCHREALTIME
    "$rmq/stop-rabbitmq.sh" --wipe "$name"
    stop=$(secs "$t")
    printf '%-5s round %d: start %5.1f s, restart after kill -9 %5.1f s, stop %4.1f s\n' \
      "$kind" "$i" "$start" "$restart" "$stop"
    runs[$kind.start]+="$start "; runs[$kind.restart]+="$restart "; runs[$kind.stop]+="$stop "
  done
done
for kind in slim stock; do
  printf '%-5s median: start %5.1f s, restart after kill -9 %5.1f s, stop %4.1f s\n' "$kind" \
    "$(tr ' ' '\n' <<< "${runs[$kind.start]}" | grep . | median)" \
    "$(tr ' ' '\n' <<< "${runs[$kind.restart]}" | grep . | median)" \
    "$(tr ' ' '\n' <<< "${runs[$kind.stop]}" | grep . | median)"
done
