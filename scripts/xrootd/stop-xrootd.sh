#!/usr/bin/env bash
# Stops a server started by start-xrootd.sh, by the PID in its work directory.
# Usage: stop-xrootd.sh DIR   (or XRD_DIR=DIR stop-xrootd.sh)
# Sends TERM, waits up to 10 s, then KILL. A missing or stale PID file is not
# an error: there is nothing left to stop.
set -euo pipefail
dir="${1:-${XRD_DIR:-}}"
[ -n "$dir" ] || { echo "stop-xrootd.sh: work directory required" >&2; exit 2; }
pidfile="$dir/xrootd.pid"
[ -s "$pidfile" ] || exit 0
pid="$(tr -dc 0-9 < "$pidfile")"
[ -n "$pid" ] || { rm -f "$pidfile"; exit 0; }
# Only signal the PID if it still is an xrootd process: after a reboot or a
# crash the number may belong to something else.
if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = xrootd ]; then
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
  fi
fi
rm -f "$pidfile"
