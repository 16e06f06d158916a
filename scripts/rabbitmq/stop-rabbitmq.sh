#!/usr/bin/env bash
# Stops a broker started by start-rabbitmq.sh, by the PIDs in its directory:
# the broker (TERM: a clean shutdown that keeps durable data; KILL after
# RMQ_STOP_TIMEOUT seconds, default 20), its epmd and its watchdog.
#
# Usage: stop-rabbitmq.sh [--wipe] NAME
#   --wipe   also remove the broker's directory (its data, logs and TLS files)
# A broker that is not running is not an error: there is nothing to stop.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/common.sh"

wipe=0
if [ "${1:-}" = --wipe ]; then wipe=1; shift; fi
[ $# -eq 1 ] || die "usage: stop-rabbitmq.sh [--wipe] NAME"
rmq_set_name "$1"
dir="$RMQ_DIR"
limit="${RMQ_STOP_TIMEOUT:-20}"
[[ "$limit" =~ ^[0-9]+$ ]] || die "RMQ_STOP_TIMEOUT '$limit' is not a whole number of seconds"

pid_of() { [ -s "$dir/$1" ] && tr -dc 0-9 < "$dir/$1"; }
# A PID from a file is signalled only while it still is the program we
# started: after a crash or a reboot the number may belong to another process.
is() { [ -n "$1" ] && [ "$(cat "/proc/$1/comm" 2>/dev/null)" = "$2" ]; }
gone() { ! kill -0 "$1" 2>/dev/null || [ "$(sed 's/.*) \(.\).*/\1/' "/proc/$1/stat" 2>/dev/null)" = Z ]; }
stop_pid() {  # PID SIGNAL SECONDS
  kill "-$2" "$1" 2>/dev/null || return 0
  local i
  for ((i = 0; i < $3 * 10; i++)); do gone "$1" && return 0; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do gone "$1" && return 0; sleep 0.1; done
}

if [ -d "$dir" ]; then
  # The watchdog first, unless it is the watchdog that is stopping the broker.
  w="$(pid_of watchdog.pid || true)"
  if [ -n "$w" ] && [ "$w" != "$$" ] && is "$w" bash; then kill -TERM "$w" 2>/dev/null || true; fi
  rm -f "$dir/watchdog.pid"

  beam="$(pid_of beam.pid || true)"
  if is "$beam" beam.smp; then stop_pid "$beam" TERM "$limit"; fi
  # The sh wrapper ends with the beam; if the beam never started it is alone.
  wrapper="$(pid_of wrapper.pid || true)"
  if [ -n "$wrapper" ] && { is "$wrapper" rabbitmq-server || is "$wrapper" sh; }; then
    stop_pid "$wrapper" TERM 5
  fi
  epmd="$(pid_of epmd.pid || true)"
  if is "$epmd" epmd; then stop_pid "$epmd" TERM 5; fi
  rm -f "$dir/beam.pid" "$dir/wrapper.pid" "$dir/epmd.pid"
  [ "$wipe" = 0 ] || rm -rf "$dir"
fi
