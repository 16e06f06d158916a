#!/usr/bin/env bash
# Starts one private XRootD data server for tests and prints its port.
#
# Usage: start-xrootd.sh --dir DIR --monitor HOST:PORT [--port PORT]
#                        [--auth-unix] [--tpc] [--proxy-origin HOST:PORT]
#                        [--timeout SECONDS]
# Each option may also come from the environment: XRD_DIR, XRD_MONITOR,
# XRD_PORT, XRD_AUTH_UNIX=1, XRD_TPC=1, XRD_PROXY_ORIGIN, XRD_START_TIMEOUT.
#
# DIR receives the configuration (xrootd.cfg), the exported tree (data/), the
# log (log/xrootd.log) and the server's PID (xrootd.pid, read by
# stop-xrootd.sh). Without --port a free loopback port is chosen. The server
# sends its monitoring stream (all packet kinds, g-streams included) to
# HOST:PORT over UDP. The script returns once the port accepts connections,
# or fails after the timeout (default 20 s) with the log's tail on stderr.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
dir="${XRD_DIR:-}"
monitor="${XRD_MONITOR:-}"
port="${XRD_PORT:-}"
auth_unix="${XRD_AUTH_UNIX:-0}"
tpc="${XRD_TPC:-0}"
origin="${XRD_PROXY_ORIGIN:-}"
timeout="${XRD_START_TIMEOUT:-20}"

die() { echo "start-xrootd.sh: $*" >&2; exit 1; }

value() { [ $# -ge 2 ] || die "$1 needs a value"; }
while [ $# -gt 0 ]; do
  case "$1" in
    --dir) value "$@"; dir="$2"; shift 2 ;;
    --monitor) value "$@"; monitor="$2"; shift 2 ;;
    --port) value "$@"; port="$2"; shift 2 ;;
    --auth-unix) auth_unix=1; shift ;;
    --tpc) tpc=1; shift ;;
    --proxy-origin) value "$@"; origin="$2"; shift 2 ;;
    --timeout) value "$@"; timeout="$2"; shift 2 ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) die "unknown argument '$1'" ;;
  esac
done

# These values end up inside a configuration file, so anything that could
# smuggle in another directive (blanks, line feeds, '#') is refused.
host_port_re='^(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9.-]+):[0-9]{1,5}$'
[ -n "$dir" ] || die "--dir is required"
[ -n "$monitor" ] || die "--monitor HOST:PORT is required"
[[ "$dir" =~ ^[A-Za-z0-9._/-]+$ ]] || die "work directory '$dir' has characters other than letters, digits, '.', '_', '-', '/'"
[[ "$monitor" =~ $host_port_re ]] || die "monitor address '$monitor' is not HOST:PORT"
[ -z "$origin" ] || [[ "$origin" =~ $host_port_re ]] || die "proxy origin '$origin' is not HOST:PORT"
[[ "$timeout" =~ ^[0-9]+$ ]] || die "timeout '$timeout' is not a whole number of seconds"
# A port picked here may be taken by someone else before the server binds
# it; then a fresh one is tried (a port given by the caller is tried once).
auto_port=0
if [ -z "$port" ]; then
  auto_port=1
  port="$("$here/free-port.sh" tcp)"
fi
[[ "$port" =~ ^[0-9]{1,5}$ ]] || die "port '$port' is not a number"
command -v xrootd >/dev/null || die "xrootd not found (scripts/install-deps.sh installs xrootd-server)"

mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
mkdir -p "$dir/data" "$dir/admin" "$dir/run" "$dir/log"
cfg="$dir/xrootd.cfg"
log="$dir/log/xrootd.log"
pidfile="$dir/xrootd.pid"

write_config() {
sed -e "s|@PORT@|$port|g" -e "s|@DIR@|$dir|g" -e "s|@MONITOR@|$monitor|g" \
  "$here/xrootd.cfg.in" > "$cfg"

if [ "$auth_unix" = 1 ]; then
  cat >> "$cfg" <<CFG

# Unix authentication: the login name becomes the client's local user.
xrootd.seclib libXrdSec.so
sec.protocol unix
CFG
fi
if [ "$tpc" = 1 ]; then
  cat >> "$cfg" <<CFG

# Third-party copy: this server pulls from the source with xrdcp.
ofs.tpc pgm /usr/bin/xrdcp --server -f
CFG
fi
if [ -n "$origin" ]; then
  mkdir -p "$dir/cache"
  cat >> "$cfg" <<CFG

# Caching proxy in front of $origin: reads are served through the file
# cache, whose blocks live under cache/ (the proxy itself exports nothing of
# its own, so the default oss that the cache uses gets its own root).
ofs.osslib libXrdPss.so
pss.cachelib libXrdPfc.so
pss.origin $origin
pfc.ram 1g
pfc.blocksize 1m
oss.localroot $dir/cache
CFG
fi

}
write_config

# The server drops to the xrootd user when started as root; everything it
# writes must then be its own.
run_as=()
if [ "$(id -u)" -eq 0 ]; then
  chown -R xrootd:xrootd "$dir/data" "$dir/admin" "$dir/run" "$dir/log"
  [ -z "$origin" ] || chown -R xrootd:xrootd "$dir/cache"
  run_as=(-R xrootd)
fi

rm -f "$pidfile"
# With -b the parent returns only after the daemon's initialization, with a
# failure status when it failed (a port already bound, a bad directive).
attempt=1
until xrootd -c "$cfg" -l "$log" "${run_as[@]}" -b >>"$dir/log/start.out" 2>&1; do
  if [ "$auto_port" = 1 ] && [ "$attempt" -lt 3 ] && grep -q "Unable to bind socket to port $port" "$log" 2>/dev/null; then
    attempt=$((attempt + 1))
    port="$("$here/free-port.sh" tcp)"
    write_config
    continue
  fi
  tail -n 30 "$log" >&2 2>/dev/null || true
  die "xrootd failed to start"
done

# With -b the server forks into the background; its own PID file under
# run/ names the daemon (the path carries the instance name when it has one).
ready=0
deadline=$(( $(date +%s) + timeout ))
while [ "$(date +%s)" -le "$deadline" ]; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    ready=1
    break
  fi
  sleep 0.1
done
pid=""
for f in "$dir/run/xrootd.pid" "$dir/run"/*/xrootd.pid; do
  if [ -s "$f" ]; then pid="$(tr -dc 0-9 < "$f")"; break; fi
done
if [ "$ready" != 1 ] || [ -z "$pid" ]; then
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  tail -n 30 "$log" >&2 2>/dev/null || true
  die "xrootd on port $port not ready within ${timeout}s"
fi
echo "$pid" > "$pidfile"
echo "$port"
