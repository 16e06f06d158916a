#!/usr/bin/env bash
# Starts a private three-node RabbitMQ cluster for tests and benchmarks: three
# brokers of start-rabbitmq.sh on loopback, each with its own node name,
# ports, distribution port and data directory, sharing one epmd and one
# Erlang cookie, joined into one cluster, with the definitions of
# RMQ_DEFINITIONS (default examples/rabbitmq/cluster/definitions.json: the
# collector's exchanges, each with a quorum queue) imported.
#
# Usage: start-cluster.sh NAME             a fresh cluster (its directory is wiped)
#        start-cluster.sh restart NAME I   node I (1-3) again, on its data and
#                                          ports, after a crash or a stop; it
#                                          rejoins the cluster by itself
#
# Everything lives in DIR=${RMQ_BASE_DIR:-${TMPDIR:-/tmp}/rmq-local}/NAME:
# the nodes' directories NAME-1, NAME-2 and NAME-3 (as start-rabbitmq.sh makes
# them, with RMQ_BASE_DIR=DIR), the epmd's PID file and cluster.env.
#
# On success the script prints shell-sourceable KEY=VALUE lines and writes
# the same into DIR/cluster.env:
#   RMQ_NAME RMQ_DIR RMQ_NODES (Erlang node names) RMQ_BROKERS (the nodes'
#   broker names, for start-rabbitmq.sh, rabbitmqctl.sh and stop-rabbitmq.sh
#   with RMQ_BASE_DIR=DIR) RMQ_AMQP_PORTS RMQ_PIDS (beam.smp) RMQ_DIST_PORTS
#   RMQ_EPMD_PORT RMQ_EPMD_PID RMQ_CA
# The lists are blank-separated, in node order. Login guest/guest on every
# node, virtual host "/". On failure it exits non-zero with the reason on
# stderr and leaves nothing running.
#
# Environment: RMQ_BASE_DIR, RMQ_PLUGINS (default none), RMQ_EXTRA_CONF,
# RMQ_TIMEOUT, RMQ_SCHEDULERS, RMQ_LOG_LEVEL as for start-rabbitmq.sh;
# RMQ_DEFINITIONS (a file, or "none"); RMQ_OWNER_PID: stop the whole cluster
# once this process is gone.
set -euo pipefail

for fd in /proc/$$/fd/*; do
  fd="${fd##*/}"
  case "$fd" in 0|1|2|255) ;; *) eval "exec $fd>&-" 2>/dev/null || true ;; esac
done

here="$(cd "$(dirname "$0")" && pwd)"
. "$here/common.sh"
repo="$(cd "$here/../.." && pwd)"

mode=start
if [ "${1:-}" = restart ]; then mode=restart; shift; fi
case "${1:-}" in
  -h|--help|"") awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; [ -n "${1:-}" ]; exit $? ;;
esac
rmq_set_name "$1"
cluster="$RMQ_DIR"
name="$RMQ_NAME"
nodes=3
timeout="${RMQ_TIMEOUT:-120}"
[[ "$timeout" =~ ^[0-9]+$ ]] || die "RMQ_TIMEOUT '$timeout' is not a whole number of seconds"

# The nodes run with the cluster directory as their base; the cluster's
# watchdog, not theirs, stops them.
node_env() { env -u RMQ_OWNER_PID RMQ_BASE_DIR="$cluster" "$@"; }
ctl() { node_env bash "$here/rabbitmqctl.sh" "$@"; }

write_env() {
  local amqp="" pids="" dist="" nodenames="" brokers="" i
  for ((i = 1; i <= nodes; i++)); do
    local f="$cluster/$name-$i/ports.env"
    amqp="$amqp $(sed -n 's/^RMQ_AMQP_PORT=//p' "$f")"
    pids="$pids $(sed -n 's/^RMQ_PID=//p' "$f")"
    dist="$dist $(sed -n 's/^RMQ_DIST_PORT=//p' "$f")"
    nodenames="$nodenames $(sed -n 's/^RMQ_NODE=//p' "$f")"
    brokers="$brokers $name-$i"
  done
  {
    echo "RMQ_NAME=$name"
    echo "RMQ_DIR=$cluster"
    echo "RMQ_NODES=\"${nodenames# }\""
    echo "RMQ_BROKERS=\"${brokers# }\""
    echo "RMQ_AMQP_PORTS=\"${amqp# }\""
    echo "RMQ_PIDS=\"${pids# }\""
    echo "RMQ_DIST_PORTS=\"${dist# }\""
    echo "RMQ_EPMD_PORT=$epmd_port"
    echo "RMQ_EPMD_PID=$(cat "$cluster/epmd.pid")"
    echo "RMQ_CA=$cluster/$name-1/tls/ca.pem"
  } > "$cluster/cluster.env.new"
  mv "$cluster/cluster.env.new" "$cluster/cluster.env"
  cat "$cluster/cluster.env"
}

if [ "$mode" = restart ]; then
  [ $# -eq 2 ] && [[ "$2" =~ ^[1-3]$ ]] || die "usage: start-cluster.sh restart NAME I (I is 1, 2 or 3)"
  [ -s "$cluster/cluster.env" ] || die "no cluster '$name' to restart ($cluster/cluster.env is missing)"
  epmd_port="$(sed -n 's/^RMQ_EPMD_PORT=//p' "$cluster/cluster.env")"
  node_env RMQ_TIMEOUT="$timeout" bash "$here/start-rabbitmq.sh" restart "$name-$2" >/dev/null
  write_env
  exit 0
fi
[ $# -eq 1 ] || die "usage: start-cluster.sh NAME"

defs="${RMQ_DEFINITIONS:-$repo/examples/rabbitmq/cluster/definitions.json}"
[ "$defs" = none ] || [ -s "$defs" ] || die "definitions file '$defs' not found"

if [ -d "$cluster" ]; then
  "$here/stop-cluster.sh" "$name" >/dev/null 2>&1 || true
  rm -rf "$cluster"
fi
mkdir -p "$cluster"

fail() {
  echo "start-cluster.sh: cluster '$name' did not start: $1" >&2
  "$here/stop-cluster.sh" "$name" >/dev/null 2>&1 || true
  exit 1
}

# --- the shared epmd -------------------------------------------------------------
# A free port below the ephemeral range, as start-rabbitmq.sh picks its own.
epmd_port="$(python3 -c '
import random, socket
try:
    low, high = map(int, open("/proc/sys/net/ipv4/ip_local_port_range").read().split())
except OSError:
    low, high = 32768, 60999
span = range(10000, low) if low > 12000 else range(high + 1, 65536)
while True:
    port = random.choice(span)
    if port in (4369, 5671, 5672, 15672, 25672, 61613):
        continue
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        continue
    print(port)
    break')"
setsid epmd -port "$epmd_port" -address 127.0.0.1 >"$cluster/epmd.out" 2>&1 </dev/null &
echo $! > "$cluster/epmd.pid"
for ((i = 0; i < 100; i++)); do
  (exec 3<>"/dev/tcp/127.0.0.1/$epmd_port") 2>/dev/null && break
  kill -0 "$(cat "$cluster/epmd.pid")" 2>/dev/null || fail "epmd did not start on 127.0.0.1:$epmd_port"
  sleep 0.05
done

# --- the nodes, side by side -------------------------------------------------------
cookie="$(python3 -c 'import secrets, string; print("".join(secrets.choice(string.ascii_uppercase) for _ in range(32)))')"
declare -a starters
for ((i = 1; i <= nodes; i++)); do
  node_env RMQ_SHARED_EPMD=1 RMQ_EPMD_PORT="$epmd_port" RMQ_COOKIE="$cookie" \
    RMQ_PLUGINS="${RMQ_PLUGINS:-none}" RMQ_TIMEOUT="$timeout" \
    bash "$here/start-rabbitmq.sh" "$name-$i" >"$cluster/start-$i.out" 2>&1 &
  starters[$i]=$!
done
failed=""
for ((i = 1; i <= nodes; i++)); do
  wait "${starters[$i]}" || failed="$failed $i"
done
if [ -n "$failed" ]; then
  for i in $failed; do cat "$cluster/start-$i.out" >&2; done
  fail "node(s)$failed did not start"
fi

# --- one cluster -----------------------------------------------------------------------
first="$name-1@localhost"
for ((i = 2; i <= nodes; i++)); do
  ctl "$name-$i" stop_app >/dev/null || fail "stop_app on node $i failed"
  out="$(ctl "$name-$i" join_cluster "$first" 2>&1)" || fail "node $i could not join $first: $out"
  ctl "$name-$i" start_app >/dev/null || fail "start_app on node $i failed"
done
ctl "$name-1" await_online_nodes "$nodes" --timeout "$((timeout * 1000))" >/dev/null ||
  fail "the cluster did not see $nodes nodes running"
if [ "$defs" != none ]; then
  ctl "$name-1" import_definitions "$defs" >/dev/null || fail "importing $defs failed"
fi

# The watchdog: once the owner is gone, so is the cluster.
if [ -n "${RMQ_OWNER_PID:-}" ]; then
  [[ "$RMQ_OWNER_PID" =~ ^[0-9]+$ ]] || fail "RMQ_OWNER_PID '$RMQ_OWNER_PID' is not a process ID"
  owner_start="$(rmq_start_time "$RMQ_OWNER_PID")" || fail "owner process $RMQ_OWNER_PID is not running"
  setsid bash -c '
    while [ "$(sed "s/.*) //" "/proc/$1/stat" 2>/dev/null | cut -d" " -f20)" = "$2" ]; do sleep 1; done
    exec "$3/stop-cluster.sh" "$4"' watchdog "$RMQ_OWNER_PID" "$owner_start" "$here" "$name" \
    >/dev/null 2>&1 </dev/null &
  echo $! > "$cluster/watchdog.pid"
fi

write_env
