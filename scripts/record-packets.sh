#!/usr/bin/env bash
# Records real monitoring packets from a private XRootD data server and saves
# them as parser fixtures.
#
# How the fixtures in tests/parser/fixtures/real/ were made: this script
# starts xrootd (Debian xrootd-server 5.5) on a free loopback port with full
# monitoring pointed at a small UDP receiver, then
#   1. uploads a 100000-byte file to /store/test/file1.root with xrdcp,
#   2. downloads it again with xrdcp,
#   3. runs `xrdfs ls /store/test` and `xrdfs stat /store/test/file1.root`,
# waits for the server's flush intervals, stops server and receiver by PID and
# writes each datagram received, in arrival order, to NNN.bin (NNN from 000).
# The fixture test (tests/parser/real_packets_test.cpp) expects exactly this
# activity, so re-record with this script only, then refresh the fuzz seeds:
#   scripts/record-packets.sh [OUTDIR]   (default tests/parser/fixtures/real)
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$repo/tests/parser/fixtures/real}"
work="$(mktemp -d /tmp/corvane-record.XXXXXX)"
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  /usr/bin/python3 -c 'import socket,sys
s=socket.socket(socket.AF_INET, getattr(socket, sys.argv[1]))
s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' "$1"
}
xrd_port="$(free_port SOCK_STREAM)"
mon_port="$(free_port SOCK_DGRAM)"

# The receiver writes every datagram to its own numbered file as it arrives.
mkdir -p "$work/packets"
cat >"$work/receiver.py" <<'PY'
import os, socket, sys
port, outdir = int(sys.argv[1]), sys.argv[2]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", port))
n = 0
while True:
    data, _ = s.recvfrom(65536)
    tmp = os.path.join(outdir, ".%03d" % n)
    with open(tmp, "wb") as f:
        f.write(data)
    os.rename(tmp, os.path.join(outdir, "%03d.bin" % n))
    n += 1
PY
/usr/bin/python3 "$work/receiver.py" "$mon_port" "$work/packets" &
pids+=($!)

mkdir -p "$work/srv/data" "$work/srv/admin" "$work/srv/run"
cat >"$work/srv/xrootd.cfg" <<CFG
xrd.port $xrd_port
all.export /
oss.localroot $work/srv/data
all.adminpath $work/srv/admin
all.pidpath $work/srv/run
xrootd.monitor all auth flush 1s window 1s fstat 1s lfn ops ssq xfr 5 ident 5s dest fstat info files user redir pfc tpc 127.0.0.1:$mon_port
xrootd.mongstream all use flush 1s
CFG
chown -R xrootd:xrootd "$work/srv"
# Foreground (no -b) so that $! is the server itself and can be stopped by PID.
xrootd -c "$work/srv/xrootd.cfg" -l "$work/srv/xrootd.log" -R xrootd >/dev/null 2>&1 &
pids+=($!)

url="root://127.0.0.1:$xrd_port"
for _ in $(seq 50); do
  xrdfs "$url" ls / >/dev/null 2>&1 && break
  sleep 0.2
done

head -c 100000 /dev/urandom >"$work/file1.root"
xrdfs "$url" mkdir -p /store/test
xrdcp -s "$work/file1.root" "$url//store/test/file1.root"
xrdcp -s "$url//store/test/file1.root" "$work/download.root"
cmp "$work/file1.root" "$work/download.root"
xrdfs "$url" ls /store/test >/dev/null
xrdfs "$url" stat /store/test/file1.root >/dev/null

# fstat, flush and window are 1 s, ident 5 s: wait for everything to arrive.
sleep 7

mkdir -p "$out"
rm -f "$out"/*.bin
cp "$work"/packets/*.bin "$out"/
echo "record-packets: saved $(ls "$out"/*.bin | wc -l) packets to $out" >&2
