#!/usr/bin/env bash
# Stops the private ActiveMQ broker NAME started by start-activemq.sh, by the
# PID it wrote: TERM, then KILL after AMQ_STOP_TIMEOUT seconds (default 20).
# Its directory stays (start-activemq.sh restart NAME uses it again).
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: stop-activemq.sh NAME" >&2; exit 2; }
dir="${AMQ_BASE_DIR:-${TMPDIR:-/tmp}/amq-local}/$1"
pidfile="$dir/activemq.pid"
[ -s "$pidfile" ] || exit 0
pid="$(cat "$pidfile")"
[[ "$pid" =~ ^[0-9]+$ ]] || { echo "stop-activemq.sh: $pidfile holds no PID" >&2; exit 1; }
# Only a java process started for this directory is ours.
if kill -0 "$pid" 2>/dev/null && tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "-Dactivemq.base=$dir "; then
  kill "$pid" 2>/dev/null || true
  limit=$(( $(date +%s) + ${AMQ_STOP_TIMEOUT:-20} ))
  while kill -0 "$pid" 2>/dev/null; do
    if [ "$(date +%s)" -ge "$limit" ]; then kill -9 "$pid" 2>/dev/null || true; fi
    sleep 0.2
  done
fi
rm -f "$pidfile"
