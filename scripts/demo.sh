#!/usr/bin/env bash
# A first look at the collector: a private XRootD server on loopback sends its
# monitoring stream to a corvane-collector that writes JSON lines to a file;
# one xrdcp upload and one download through the server give two records,
# printed here. Everything started is stopped again by PID, also on failure.
# Usage: scripts/demo.sh   (BUILD=dir picks the build directory, default build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${BUILD:-build}"
xrd=scripts/xrootd

echo "== installing what is missing, then building corvane-collector"
bash scripts/install-deps.sh >/dev/null
cmake -S . -B "$BUILD" -G Ninja >/dev/null
ninja -C "$BUILD" corvane-collector >/dev/null

work="$(mktemp -d /tmp/corvane-demo.XXXXXX)"
chmod 755 "$work"   # the server runs as the xrootd user
collector_pid=""
cleanup() {
  "$xrd/stop-xrootd.sh" "$work/xrootd" >/dev/null 2>&1 || true
  if [ -n "$collector_pid" ] && kill -0 "$collector_pid" 2>/dev/null; then
    kill -TERM "$collector_pid"
    for _ in $(seq 50); do kill -0 "$collector_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$collector_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

udp="$("$xrd/free-port.sh" udp)"
cat > "$work/collector.yaml" <<CFG
listen:
  ip: 127.0.0.1
  port: $udp
output:
  type: file
  path: $work/records.jsonl
metrics:
  enable: false
CFG
"$BUILD/src/app/corvane-collector" -c "$work/collector.yaml" 2> "$work/collector.log" &
collector_pid=$!
echo "== collector (pid $collector_pid) listening on udp 127.0.0.1:$udp, writing $work/records.jsonl"

port="$("$xrd/start-xrootd.sh" --dir "$work/xrootd" --monitor "127.0.0.1:$udp")"
echo "== xrootd (pid $(cat "$work/xrootd/xrootd.pid")) on root://127.0.0.1:$port"

head -c 1000000 /dev/urandom > "$work/demo.bin"
timeout 60 xrdcp -s -f -p "$work/demo.bin" "root://127.0.0.1:$port//demo/hello.bin"
timeout 60 xrdcp -s -f "root://127.0.0.1:$port//demo/hello.bin" "$work/back.bin"
cmp "$work/demo.bin" "$work/back.bin"
echo "== uploaded and downloaded /demo/hello.bin (1,000,000 bytes); waiting for the records"

# The server flushes its file stream every second; allow it 30 s.
for _ in $(seq 300); do
  [ -s "$work/records.jsonl" ] && [ "$(wc -l < "$work/records.jsonl")" -ge 2 ] && break
  sleep 0.1
done
if [ ! -s "$work/records.jsonl" ]; then
  echo "no record arrived within 30 s; collector log:" >&2
  cat "$work/collector.log" >&2
  exit 1
fi
n=0
while IFS= read -r line; do
  n=$((n + 1))
  echo "-- record $n"
  printf '%s\n' "$line" | python3 -m json.tool
done < "$work/records.jsonl"
cleanup
trap - EXIT
rm -rf "$work"
echo "== done: collector and server stopped"
