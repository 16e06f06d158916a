#!/usr/bin/env bash
# Stops a cluster started by start-cluster.sh, by the PIDs in its directory:
# its watchdog, the nodes one at a time from the last to the first (each as
# stop-rabbitmq.sh stops a broker: TERM, KILL after RMQ_STOP_TIMEOUT seconds),
# then the shared epmd. A node frozen with SIGSTOP is let go on first.
#
# Usage: stop-cluster.sh [--wipe] NAME
#   --wipe   also remove the cluster's directory
# A cluster that is not running is not an error: there is nothing to stop.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/common.sh"

wipe=0
if [ "${1:-}" = --wipe ]; then wipe=1; shift; fi
[ $# -eq 1 ] || die "usage: stop-cluster.sh [--wipe] NAME"
rmq_set_name "$1"
cluster="$RMQ_DIR"
name="$RMQ_NAME"
[ -d "$cluster" ] || exit 0

pid_of() { [ -s "$1" ] && tr -dc 0-9 < "$1"; }
is() { [ -n "$1" ] && [ "$(cat "/proc/$1/comm" 2>/dev/null)" = "$2" ]; }

w="$(pid_of "$cluster/watchdog.pid" || true)"
if [ -n "$w" ] && [ "$w" != "$$" ] && [ "$w" != "$PPID" ] && is "$w" bash; then kill -TERM "$w" 2>/dev/null || true; fi
rm -f "$cluster/watchdog.pid"

for i in 3 2 1; do
  [ -d "$cluster/$name-$i" ] || continue
  beam="$(pid_of "$cluster/$name-$i/beam.pid" || true)"
  if is "$beam" beam.smp; then kill -CONT "$beam" 2>/dev/null || true; fi
  RMQ_BASE_DIR="$cluster" bash "$here/stop-rabbitmq.sh" "$name-$i" || true
done

epmd="$(pid_of "$cluster/epmd.pid" || true)"
if is "$epmd" epmd; then
  kill -TERM "$epmd" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do kill -0 "$epmd" 2>/dev/null || break; sleep 0.1; done
fi
rm -f "$cluster/epmd.pid"
[ "$wipe" = 0 ] || rm -rf "$cluster"
