#!/usr/bin/env bash
# Prints a loopback port that is free right now, for TCP (default) or UDP.
# Usage: free-port.sh [tcp|udp]
# The kernel picks the port; it is released before we print it, so a caller
# should bind it soon. Any python3 will do: only the socket module is used.
set -euo pipefail
kind="${1:-tcp}"
case "$kind" in
  tcp) st=SOCK_STREAM ;;
  udp) st=SOCK_DGRAM ;;
  *) echo "free-port.sh: unknown kind '$kind' (tcp or udp)" >&2; exit 2 ;;
esac
exec python3 - "$st" <<'PY'
import socket, sys
s = socket.socket(socket.AF_INET, getattr(socket, sys.argv[1]))
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
PY
