#!/usr/bin/env bash
# Drives real XRootD servers through every activity the collector cares about
# and prints which monitoring packets arrived, from which sending ports.
# Usage: smoke.sh [WORKDIR]   (default: a fresh temporary directory)
# Starts: an origin (unix auth, TPC), a second TPC server, and a caching
# proxy in front of the origin, all on loopback, each monitored by its own
# udp-capture.py. Everything is stopped again at the end.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
w="${1:-$(mktemp -d /tmp/xrd-smoke.XXXXXX)}"
mkdir -p "$w"
chmod 755 "$w"
py=/usr/bin/python3   # the interpreter that owns the XRootD module
secs=40

start_capture() {   # name -> prints the UDP port
  local name="$1" port
  port="$("$here/free-port.sh" udp)"
  rm -f "$w/$name.ready"
  "$py" "$here/udp-capture.py" --port "$port" --seconds "$secs" \
    --out "$w/$name.jsonl" --ready "$w/$name.ready" > "$w/$name.summary" &
  echo $! > "$w/$name.cappid"
  for _ in $(seq 50); do [ -e "$w/$name.ready" ] && break; sleep 0.1; done
  echo "$port"
}
cleanup() {
  for s in origin tpc2 proxy; do "$here/stop-xrootd.sh" "$w/$s" || true; done
}
trap cleanup EXIT

u1=$(start_capture origin); u2=$(start_capture tpc2); u3=$(start_capture proxy)
p1=$("$here/start-xrootd.sh" --dir "$w/origin" --monitor "127.0.0.1:$u1" --auth-unix --tpc)
p2=$("$here/start-xrootd.sh" --dir "$w/tpc2" --monitor "127.0.0.1:$u2" --auth-unix --tpc)
p3=$("$here/start-xrootd.sh" --dir "$w/proxy" --monitor "127.0.0.1:$u3" --proxy-origin "127.0.0.1:$p1")
echo "origin :$p1 -> udp $u1; tpc2 :$p2 -> udp $u2; proxy :$p3 -> udp $u3"

head -c 3000000 /dev/urandom > "$w/in.bin"
chmod 644 "$w/in.bin"
echo "--- upload, download, ls (root), then as nobody"
xrdcp -s -f "$w/in.bin" "root://127.0.0.1:$p1//a.bin"
xrdcp -s -f "root://127.0.0.1:$p1//a.bin" "$w/down.bin"; cmp "$w/in.bin" "$w/down.bin"
xrdfs "127.0.0.1:$p1" ls /
runuser -u nobody -- xrdcp -s -f "root://127.0.0.1:$p1//a.bin" /dev/null
echo "--- partial, vector reads and an info text through the python client"
"$py" - "127.0.0.1:$p1" <<'PY'
import sys
from XRootD import client
url = "root://" + sys.argv[1] + "/"
f = client.File()
st, _ = f.open(url + "/a.bin"); assert st.ok, st
st, data = f.read(offset=1000, size=4096); assert st.ok and len(data) == 4096, st
st, _ = f.vector_read(chunks=[(0, 100), (500000, 2000), (2000000, 10)]); assert st.ok, st
f.close()
fs = client.FileSystem(url)
st, _ = fs.sendinfo("corvane smoke test info"); print("sendinfo:", st.ok)
PY
echo "--- third-party copy origin -> tpc2"
xrdcp -s -f --tpc only "root://127.0.0.1:$p1//a.bin" "root://127.0.0.1:$p2//b.bin"
xrdfs "127.0.0.1:$p2" stat /b.bin | grep -i size
echo "--- read through the caching proxy (twice: miss, then hit)"
xrdcp -s -f "root://127.0.0.1:$p3//a.bin" "$w/proxy1.bin"; cmp "$w/in.bin" "$w/proxy1.bin"
xrdcp -s -f "root://127.0.0.1:$p3//a.bin" "$w/proxy2.bin"; cmp "$w/in.bin" "$w/proxy2.bin"
sleep 8
cleanup
trap - EXIT
# End the captures (TERM makes them write their summaries), then report.
for s in origin tpc2 proxy; do
  kill -TERM "$(cat "$w/$s.cappid")" 2>/dev/null || true
done
for s in origin tpc2 proxy; do
  for _ in $(seq 50); do [ -s "$w/$s.summary" ] && break; sleep 0.1; done
  echo "=== $s ($w/$s.jsonl; decode with dump-capture.py)"
  cat "$w/$s.summary"
done
