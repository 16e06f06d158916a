#!/usr/bin/env bash
# Starts one private RabbitMQ broker for tests and benchmarks.
#
# Usage: start-rabbitmq.sh NAME            a fresh broker (its directory is wiped)
#        start-rabbitmq.sh restart NAME    the same broker again: same data, ports and
#                                          configuration (stopped first if it runs)
#
# Everything of the broker lives in DIR=${RMQ_BASE_DIR:-${TMPDIR:-/tmp}/rmq-local}/NAME:
# rabbitmq.conf, env.sh (the environment its Erlang tools need), the TLS
# material under tls/, mnesia/, log/ and the PID files. Every listener is on
# 127.0.0.1: AMQP, AMQPS, STOMP and STOMP over TLS, the Erlang distribution
# port and the broker's own epmd (never the shared one on 4369). Ports not
# given in the environment are chosen free at run time, so several brokers
# can run on one machine at once.
#
# On success the script prints shell-sourceable KEY=VALUE lines and writes the
# same into DIR/ports.env:
#   RMQ_NAME RMQ_DIR RMQ_NODE RMQ_AMQP_PORT RMQ_AMQPS_PORT RMQ_STOMP_PORT
#   RMQ_STOMPS_PORT RMQ_DIST_PORT RMQ_EPMD_PORT RMQ_CA RMQ_SERVER_CERT
#   RMQ_SERVER_KEY RMQ_CLIENT_CERT RMQ_CLIENT_KEY RMQ_CLIENT_USER
#   RMQ_UNTRUSTED_CA RMQ_UNTRUSTED_SERVER_CERT RMQ_UNTRUSTED_SERVER_KEY
#   RMQ_PID (beam.smp) RMQ_EPMD_PID RMQ_LOG
# (the STOMP ports are empty when rabbitmq_stomp is not among the plugins).
# Login guest/guest, virtual host "/". A STOMP client that presents
# RMQ_CLIENT_CERT over TLS and sends no login is user RMQ_CLIENT_USER.
# On failure it exits non-zero with the reason and the broker log's tail on
# stderr, within RMQ_TIMEOUT seconds, and leaves nothing running.
#
# Environment:
#   RMQ_BASE_DIR      parent of the broker directories
#   RMQ_PLUGINS       plugins to enable, comma or blank separated
#                     (default rabbitmq_stomp; also rabbitmq_auth_backend_oauth2,
#                     rabbitmq_consistent_hash_exchange, or "none")
#   RMQ_EXTRA_CONF    lines appended to rabbitmq.conf (e.g. auth_oauth2.* lines,
#                     disk_free_limit.absolute = 1MB on a nearly full disk)
#   RMQ_AMQP_PORT RMQ_AMQPS_PORT RMQ_STOMP_PORT RMQ_STOMPS_PORT
#   RMQ_DIST_PORT RMQ_EPMD_PORT     fixed ports instead of free ones
#   RMQ_TIMEOUT       seconds the start may take (default 90)
#   RMQ_SCHEDULERS    Erlang scheduler threads (e.g. 2 for +S 2:2)
#   RMQ_LOG_LEVEL     broker log level (default info)
#   RMQ_FULL_PLUGINS=1  use the stock plugin directory (slower boot)
#   RMQ_OWNER_PID     stop the broker once this process is gone (a test
#                     binary that crashes or is killed leaves nothing behind)
#   RMQ_SHARED_EPMD=1 an epmd already listens on RMQ_EPMD_PORT (a cluster's,
#                     started by start-cluster.sh): register there instead of
#                     starting one (RMQ_EPMD_PID is then empty)
#   RMQ_COOKIE        the Erlang cookie, which the nodes of a cluster share
set -euo pipefail

# Descriptors the caller left open (a test's sockets, pipes) must not live on
# in the broker: a client socket held by the broker would never close. 255 is
# the script bash is reading.
for fd in /proc/$$/fd/*; do
  fd="${fd##*/}"
  case "$fd" in 0|1|2|255) ;; *) eval "exec $fd>&-" 2>/dev/null || true ;; esac
done

here="$(cd "$(dirname "$0")" && pwd)"
. "$here/common.sh"

mode=start
if [ "${1:-}" = restart ]; then mode=restart; shift; fi
case "${1:-}" in
  -h|--help|"") awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; [ -n "${1:-}" ]; exit $? ;;
esac
[ $# -eq 1 ] || die "usage: start-rabbitmq.sh [restart] NAME"
rmq_set_name "$1"

timeout="${RMQ_TIMEOUT:-90}"
[[ "$timeout" =~ ^[0-9]+$ ]] || die "RMQ_TIMEOUT '$timeout' is not a whole number of seconds"
deadline=$(( $(date +%s) + timeout ))
t0="$EPOCHREALTIME"
# RMQ_TRACE=1: how long each start-up step took, on stderr.
trace() { [ "${RMQ_TRACE:-0}" != 1 ] || printf 'start-rabbitmq.sh: %6.2fs %s\n' "$(echo "$EPOCHREALTIME - $t0" | bc)" "$*" >&2; }
left() { local n=$(( deadline - $(date +%s) )); [ "$n" -gt 0 ] && echo "$n" || echo 0; }

[ -d "$RMQ_SERVER_HOME" ] || die "RabbitMQ not found under /usr/lib/rabbitmq/lib (scripts/install-deps.sh installs rabbitmq-server)"
command -v epmd >/dev/null || die "epmd not found (it comes with rabbitmq-server's erlang-base)"
command -v openssl >/dev/null || die "openssl not found (scripts/install-deps.sh installs it)"

# --- the previous instance ------------------------------------------------------

if [ "$mode" = restart ]; then
  [ -s "$RMQ_DIR/ports.env" ] || die "no broker '$RMQ_NAME' to restart ($RMQ_DIR/ports.env is missing)"
  # The same ports as before; whatever the environment says now does not count.
  # shellcheck source=/dev/null
  . "$RMQ_DIR/ports.env"
  "$here/stop-rabbitmq.sh" "$RMQ_NAME" >/dev/null
  plugins="$(cat "$RMQ_DIR/plugins")"
  shared_epmd=0
  [ ! -e "$RMQ_DIR/shared-epmd" ] || shared_epmd=1
  auto_ports=0
else
  if [ -d "$RMQ_DIR" ]; then
    # A leftover of an earlier run with the same name: stop it before wiping.
    "$here/stop-rabbitmq.sh" "$RMQ_NAME" >/dev/null || true
    rm -rf "$RMQ_DIR"
  fi
  plugins="$(echo "${RMQ_PLUGINS-rabbitmq_stomp}" | tr ',' ' ' | xargs)"
  [ "$plugins" != none ] || plugins=""
  for p in $plugins; do
    [[ "$p" =~ ^[a-z0-9_]+$ ]] || die "plugin name '$p' has characters other than a-z, 0-9, '_'"
    rmq_app_dir "$p" >/dev/null || die "plugin '$p' is not in $RMQ_SERVER_HOME/plugins"
  done
  mkdir -p "$RMQ_DIR"
  echo "$plugins" > "$RMQ_DIR/plugins"
  shared_epmd="${RMQ_SHARED_EPMD:-0}"
  if [ "$shared_epmd" = 1 ]; then
    [ -n "${RMQ_EPMD_PORT:-}" ] || die "RMQ_SHARED_EPMD=1 needs RMQ_EPMD_PORT"
    : > "$RMQ_DIR/shared-epmd"
  fi
  if [ -n "${RMQ_COOKIE:-}" ]; then
    [[ "$RMQ_COOKIE" =~ ^[A-Za-z0-9]{1,255}$ ]] || die "RMQ_COOKIE must be letters and digits"
    printf '%s' "$RMQ_COOKIE" > "$RMQ_DIR/.erlang.cookie"
    chmod 400 "$RMQ_DIR/.erlang.cookie"
  fi
  auto_ports=1
  for v in RMQ_AMQP_PORT RMQ_AMQPS_PORT RMQ_STOMP_PORT RMQ_STOMPS_PORT RMQ_DIST_PORT; do
    [ -z "${!v:-}" ] || auto_ports=0
  done
  [ "$shared_epmd" = 1 ] || [ -z "${RMQ_EPMD_PORT:-}" ] || auto_ports=0
fi
stomp=0
for p in $plugins; do [ "$p" != rabbitmq_stomp ] || stomp=1; done
mkdir -p "$RMQ_DIR/log" "$RMQ_DIR/mnesia"
dir="$RMQ_DIR"

# --- ports -------------------------------------------------------------------------

# Every port not given is chosen at random below the kernel's ephemeral range
# and checked free by binding it. Ephemeral ports are what the kernel hands to
# outgoing connections (and to tests asking it for any free port): one of
# those could take a broker port between a kill -9 and the restart on the same
# ports. Someone else may still take a port between the check and the
# broker's bind; a start with chosen ports then tries fresh ones.
pick_ports() {
  local need=() v
  for v in RMQ_AMQP_PORT RMQ_AMQPS_PORT RMQ_STOMP_PORT RMQ_STOMPS_PORT RMQ_DIST_PORT RMQ_EPMD_PORT; do
    # A shared epmd is the cluster's, on its port.
    [ "$v" != RMQ_EPMD_PORT ] || [ "$shared_epmd" != 1 ] || continue
    if [ "$1" = fresh ] || [ -z "${!v:-}" ]; then need+=("$v"); fi
  done
  [ "$stomp" = 1 ] || { RMQ_STOMP_PORT=""; RMQ_STOMPS_PORT=""; }
  [ ${#need[@]} -gt 0 ] || return 0
  local ports
  read -r -a ports <<< "$(python3 -c '
import random, socket, sys
try:
    low, high = map(int, open("/proc/sys/net/ipv4/ip_local_port_range").read().split())
except OSError:
    low, high = 32768, 60999
span = range(10000, low) if low > 12000 else range(high + 1, 65536)
# The ports of a stock broker and its tools, in case one runs here.
stock = {4369, 5671, 5672, 15672, 15674, 15675, 25672, 61613, 61614}
socks = []
while len(socks) < int(sys.argv[1]):
    port = random.choice(span)
    if port in stock:
        continue
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        s.close()
        continue
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))' "${#need[@]}")"
  local i=0
  for v in "${need[@]}"; do printf -v "$v" '%s' "${ports[$i]}"; i=$((i + 1)); done
  [ "$stomp" = 1 ] || { RMQ_STOMP_PORT=""; RMQ_STOMPS_PORT=""; }
}
pick_ports given
for v in RMQ_AMQP_PORT RMQ_AMQPS_PORT RMQ_DIST_PORT RMQ_EPMD_PORT; do
  [[ "${!v}" =~ ^[0-9]{1,5}$ ]] || die "$v '${!v}' is not a port number"
done
if [ "$stomp" = 1 ]; then
  for v in RMQ_STOMP_PORT RMQ_STOMPS_PORT; do
    [[ "${!v}" =~ ^[0-9]{1,5}$ ]] || die "$v '${!v}' is not a port number"
  done
fi

# --- TLS material -----------------------------------------------------------------

# A test CA with a server certificate for localhost and a client certificate,
# and a second CA nobody trusts (with its own server certificate) for the
# negative cases. EC keys: made in milliseconds, and every client here speaks them.
tls="$dir/tls"
client_user="corvane-test-client"
make_cert() {  # NAME CN ISSUER EXT
  local name="$1" cn="$2" issuer="$3" ext="$4"
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$tls/$name.key" -subj "/O=corvane tests/CN=$cn" -out "$tls/$name.csr" 2>/dev/null
  openssl x509 -req -in "$tls/$name.csr" -CA "$tls/$issuer.pem" -CAkey "$tls/$issuer.key" \
    -CAcreateserial -days 3650 -sha256 -extfile "$tls/ext.cnf" -extensions "$ext" \
    -out "$tls/$name.pem" 2>/dev/null
  rm -f "$tls/$name.csr"
}
make_ca() {  # NAME CN
  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$tls/$1.key" -subj "/O=corvane tests/CN=$2" -days 3650 -sha256 \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -out "$tls/$1.pem" 2>/dev/null
}
if [ ! -s "$tls/client.pem" ]; then
  mkdir -p "$tls"
  cat > "$tls/ext.cnf" <<'EXT'
[server]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1
[client]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = clientAuth
EXT
  make_ca ca "corvane test CA $RMQ_NAME" || die "openssl could not make the test CA"
  make_cert server localhost ca server || die "openssl could not make the server certificate"
  make_cert client "$client_user" ca client || die "openssl could not make the client certificate"
  make_ca untrusted-ca "corvane untrusted CA $RMQ_NAME" || die "openssl could not make the untrusted CA"
  make_cert untrusted-server localhost untrusted-ca server || die "openssl could not make the untrusted server certificate"
  chmod 600 "$tls"/*.key
fi

# --- configuration ----------------------------------------------------------------

# Only the plugin directories the broker and the chosen plugins need, worked
# out from their .app files: with the stock directory's 70 plugins on the code
# path the broker spends seconds looking modules up at boot.
home="$dir/home"
build_home() {
  rm -rf "$home"
  mkdir -p "$home/plugins"
  ln -s "$RMQ_SERVER_HOME/sbin" "$home/sbin"
  ln -s "$RMQ_SERVER_HOME/escript" "$home/escript"
  if [ "${RMQ_FULL_PLUGINS:-0}" = 1 ]; then
    rmdir "$home/plugins"
    ln -s "$RMQ_SERVER_HOME/plugins" "$home/plugins"
    return
  fi
  local todo=(rabbit rabbitmq_prelaunch $plugins) seen=" " app d deps
  while [ ${#todo[@]} -gt 0 ]; do
    app="${todo[0]}"; todo=("${todo[@]:1}")
    case "$seen" in *" $app "*) continue ;; esac
    seen="$seen$app "
    # Applications of Erlang/OTP itself are on the code path anyway.
    d="$(rmq_app_dir "$app")" || continue
    ln -s "$d" "$home/plugins/$(basename "$d")"
    deps="$(tr '\n' ' ' < "$d/ebin/$app.app" | grep -o '{ *applications *, *\[[^]]*\]' | sed 's/.*\[//; s/\]//; s/,/ /g')" || deps=""
    # shellcheck disable=SC2206
    todo+=($deps)
  done
}
trace "TLS material ready"
[ "$mode" = restart ] && [ -d "$home/plugins" ] || build_home
trace "plugin directory ready"

{
  echo "[$(echo $plugins | sed 's/ /,/g')]."
} > "$dir/enabled_plugins"
: > "$dir/rabbitmq-env.conf"

write_conf() {
  cat > "$dir/rabbitmq.conf" <<CONF
# Private test broker '$RMQ_NAME': every listener on loopback.
listeners.tcp.1 = 127.0.0.1:$RMQ_AMQP_PORT
listeners.ssl.1 = 127.0.0.1:$RMQ_AMQPS_PORT
ssl_options.cacertfile = $tls/ca.pem
ssl_options.certfile = $tls/server.pem
ssl_options.keyfile = $tls/server.key
# A client may present a certificate (the STOMP certificate login reads it),
# but need not.
ssl_options.verify = verify_peer
ssl_options.fail_if_no_peer_cert = false
distribution.listener.interface = 127.0.0.1
distribution.listener.port_range.min = $RMQ_DIST_PORT
distribution.listener.port_range.max = $RMQ_DIST_PORT
log.file.level = ${RMQ_LOG_LEVEL:-info}
log.console = false
load_definitions = $dir/definitions.json
CONF
  if [ "$stomp" = 1 ]; then
    cat >> "$dir/rabbitmq.conf" <<CONF
stomp.listeners.tcp.1 = 127.0.0.1:$RMQ_STOMP_PORT
stomp.listeners.ssl.1 = 127.0.0.1:$RMQ_STOMPS_PORT
# A STOMP client over TLS with a certificate of the test CA and no login is
# the user named by the certificate's common name.
stomp.ssl_cert_login = true
ssl_cert_login_from = common_name
CONF
  fi
  if [ -n "${RMQ_EXTRA_CONF:-}" ]; then
    printf '%s\n' "$RMQ_EXTRA_CONF" >> "$dir/rabbitmq.conf"
  fi
}

# guest/guest as on a stock broker, and the certificate's user (it has no
# password: it can log in only with the certificate).
if [ ! -s "$dir/definitions.json" ]; then
  python3 - "$dir/definitions.json" "$client_user" <<'PY'
import base64, hashlib, json, os, sys
salt = os.urandom(4)
guest = base64.b64encode(salt + hashlib.sha256(salt + b"guest").digest()).decode()
perm = {"vhost": "/", "configure": ".*", "write": ".*", "read": ".*"}
json.dump({
    "users": [
        {"name": "guest", "password_hash": guest, "hashing_algorithm": "rabbit_password_hashing_sha256",
         "tags": ["administrator"]},
        {"name": sys.argv[2], "password_hash": "", "hashing_algorithm": "rabbit_password_hashing_sha256",
         "tags": []},
    ],
    "vhosts": [{"name": "/"}],
    "permissions": [dict(perm, user="guest"), dict(perm, user=sys.argv[2])],
}, open(sys.argv[1], "w"), indent=1)
PY
fi

write_env() {
  local extra="-start_epmd false"
  [ -z "${RMQ_SCHEDULERS:-}" ] || extra="$extra +S ${RMQ_SCHEDULERS}:${RMQ_SCHEDULERS}"
  cat > "$dir/env.sh" <<ENV
# The environment of broker '$RMQ_NAME' for its Erlang tools: . $dir/env.sh
export HOME='$dir'
export RABBITMQ_NODENAME='$RMQ_NODE'
export RABBITMQ_SCRIPTS_DIR='$home/sbin'
export RABBITMQ_PLUGINS_DIR='$home/plugins'
export RABBITMQ_PLUGINS_EXPAND_DIR='$dir/plugins-expand'
export RABBITMQ_ENABLED_PLUGINS_FILE='$dir/enabled_plugins'
export RABBITMQ_MNESIA_BASE='$dir/mnesia'
export RABBITMQ_LOG_BASE='$dir/log'
export RABBITMQ_CONFIG_FILE='$dir/rabbitmq.conf'
export RABBITMQ_ADVANCED_CONFIG_FILE='$dir/advanced.config'
export RABBITMQ_CONF_ENV_FILE='$dir/rabbitmq-env.conf'
export RABBITMQ_PID_FILE='$dir/beam.pid'
export ERL_CRASH_DUMP='$dir/log/erl_crash.dump'
export RABBITMQ_DIST_PORT='$RMQ_DIST_PORT'
export ERL_EPMD_ADDRESS=127.0.0.1
export ERL_EPMD_PORT='$RMQ_EPMD_PORT'
# Never spawn the shared epmd on 4369: this broker has its own. The tools'
# own distribution port is any free one rather than the fixed 35672 range.
export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS='$extra'
export RABBITMQ_CTL_ERL_ARGS='-start_epmd false -kernel inet_dist_use_interface {127,0,0,1}'
export RABBITMQ_CTL_DIST_PORT_MIN=0
export RABBITMQ_CTL_DIST_PORT_MAX=0
unset RABBITMQ_NODE_IP_ADDRESS RABBITMQ_NODE_PORT RABBITMQ_ENV_LOADED ERL_LIBS
ENV
}

# --- start ----------------------------------------------------------------------------

log="$dir/log/$RMQ_NODE.log"
out="$dir/log/server.out"
fail() {
  local why="$1"
  "$here/stop-rabbitmq.sh" "$RMQ_NAME" >/dev/null 2>&1 || true
  {
    echo "start-rabbitmq.sh: broker '$RMQ_NAME' did not start: $why"
    # The cause comes first and the crash report after it: show both ends.
    if grep -q '\[error\]' "$out" 2>/dev/null; then
      echo "--- $out (first errors)"; grep -m 12 '\[error\]' "$out"
    fi
    if [ -s "$out" ]; then echo "--- $out (last 10 lines)"; tail -n 10 "$out"; fi
    if [ -s "$log" ]; then echo "--- $log (last 30 lines)"; tail -n 30 "$log"; fi
  } >&2
  exit 1
}
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
alive() { kill -0 "$1" 2>/dev/null && [ "$(cat "/proc/$1/stat" 2>/dev/null | sed 's/.*) \(.\).*/\1/')" != Z ]; }

# One attempt; 0 when every port accepts, 2 when a port was taken, 1 otherwise.
launch() {
  # A restart runs on the configuration the broker was started with.
  if [ "$mode" = start ]; then
    write_conf
    write_env
  fi
  rm -f "$dir/beam.pid" "$dir/epmd.pid" "$dir/wrapper.pid"
  : > "$out"
  if [ "$shared_epmd" = 1 ]; then
    port_open "$RMQ_EPMD_PORT" || { why="no epmd listening on 127.0.0.1:$RMQ_EPMD_PORT (RMQ_SHARED_EPMD)"; return 1; }
  else
    # shellcheck source=/dev/null
    ( . "$dir/env.sh"; exec setsid epmd -port "$RMQ_EPMD_PORT" -address 127.0.0.1 ) >>"$out" 2>&1 </dev/null &
    local epmd_pid=$!
    echo "$epmd_pid" > "$dir/epmd.pid"
    while ! port_open "$RMQ_EPMD_PORT"; do
      if ! alive "$epmd_pid"; then
        grep -qi "address already in use\|cannot bind\|eaddrinuse" "$out" && { taken="$RMQ_EPMD_PORT"; return 2; }
        why="epmd did not start on 127.0.0.1:$RMQ_EPMD_PORT"; return 1
      fi
      [ "$(left)" -gt 0 ] || { why="epmd not listening on 127.0.0.1:$RMQ_EPMD_PORT within ${timeout}s"; return 1; }
      sleep 0.05
    done
    # Someone else's listener on the port would answer too: ours must still run.
    sleep 0.1
    alive "$epmd_pid" || { taken="$RMQ_EPMD_PORT"; return 2; }
  fi

  # shellcheck source=/dev/null
  ( . "$dir/env.sh"; exec setsid "$home/sbin/rabbitmq-server" ) >>"$out" 2>&1 </dev/null &
  local wrapper=$!
  echo "$wrapper" > "$dir/wrapper.pid"

  trace "epmd listening, broker launched"
  # 1. The PID file, while the broker is alive: a broker that dies early (a
  #    bad configuration line) is reported at once instead of after a timeout.
  while [ ! -s "$dir/beam.pid" ]; do
    if ! alive "$wrapper"; then
      grep -q eaddrinuse "$out" "$log" 2>/dev/null && return 2
      why="the broker exited during start-up"; return 1
    fi
    [ "$(left)" -gt 0 ] || { why="no PID file within ${timeout}s"; return 1; }
    sleep 0.1
  done
  trace "PID file written"
  # 2. The broker's own check that rabbit and its plugins are running.
  local wait_out
  [ "$(left)" -gt 0 ] || { why="not running within ${timeout}s"; return 1; }
  if ! wait_out="$( . "$dir/env.sh"; timeout "$(( $(left) + 1 ))" "$home/sbin/rabbitmqctl" wait --timeout "$(left)" "$dir/beam.pid" 2>&1)"; then
    echo "$wait_out" >> "$out"
    grep -q eaddrinuse "$out" "$log" 2>/dev/null && return 2
    alive "$wrapper" && why="not running within ${timeout}s" || why="the broker exited during start-up"
    return 1
  fi
  trace "rabbit and its plugins running"
  # 3. Every listener accepts.
  local p
  for p in "$RMQ_AMQP_PORT" "$RMQ_AMQPS_PORT" $RMQ_STOMP_PORT $RMQ_STOMPS_PORT; do
    while ! port_open "$p"; do
      alive "$wrapper" || { why="the broker exited during start-up"; return 1; }
      [ "$(left)" -gt 0 ] || { why="port $p not accepting within ${timeout}s"; return 1; }
      sleep 0.1
    done
  done
  trace "every listener accepts"
  return 0
}

attempt=1
while :; do
  why=""
  taken=""
  rc=0
  launch || rc=$?
  [ "$rc" -ne 0 ] || break
  if [ "$rc" -eq 2 ] && [ "$auto_ports" = 1 ] && [ "$attempt" -lt 3 ] && [ "$(left)" -gt 0 ]; then
    "$here/stop-rabbitmq.sh" "$RMQ_NAME" >/dev/null 2>&1 || true
    attempt=$((attempt + 1))
    pick_ports fresh
    continue
  fi
  if [ "$rc" -eq 2 ]; then
    [ -n "$taken" ] || taken="$(cat "$out" "$log" 2>/dev/null | grep -o 'acceptor,{127,0,0,1},[0-9]*' | head -n 1 | sed 's/.*,//')" || true
    why="${taken:+port $taken: }a port is already in use (AMQP $RMQ_AMQP_PORT, AMQPS $RMQ_AMQPS_PORT, STOMP ${RMQ_STOMP_PORT:--}, STOMPS ${RMQ_STOMPS_PORT:--}, dist $RMQ_DIST_PORT, epmd $RMQ_EPMD_PORT)"
  fi
  fail "$why"
done

# The watchdog: once the owner is gone, so is the broker.
if [ -n "${RMQ_OWNER_PID:-}" ]; then
  [[ "$RMQ_OWNER_PID" =~ ^[0-9]+$ ]] || fail "RMQ_OWNER_PID '$RMQ_OWNER_PID' is not a process ID"
  owner_start="$(rmq_start_time "$RMQ_OWNER_PID")" || fail "owner process $RMQ_OWNER_PID is not running"
  setsid bash -c '
    while [ "$(sed "s/.*) //" "/proc/$1/stat" 2>/dev/null | cut -d" " -f20)" = "$2" ]; do sleep 1; done
    exec "$3/stop-rabbitmq.sh" "$4"' watchdog "$RMQ_OWNER_PID" "$owner_start" "$here" "$RMQ_NAME" \
    >/dev/null 2>&1 </dev/null &
  echo $! > "$dir/watchdog.pid"
fi

beam="$(tr -dc 0-9 < "$dir/beam.pid")"
{
  echo "RMQ_NAME=$RMQ_NAME"
  echo "RMQ_DIR=$dir"
  echo "RMQ_NODE=$RMQ_NODE"
  echo "RMQ_AMQP_PORT=$RMQ_AMQP_PORT"
  echo "RMQ_AMQPS_PORT=$RMQ_AMQPS_PORT"
  echo "RMQ_STOMP_PORT=$RMQ_STOMP_PORT"
  echo "RMQ_STOMPS_PORT=$RMQ_STOMPS_PORT"
  echo "RMQ_DIST_PORT=$RMQ_DIST_PORT"
  echo "RMQ_EPMD_PORT=$RMQ_EPMD_PORT"
  echo "RMQ_CA=$tls/ca.pem"
  echo "RMQ_SERVER_CERT=$tls/server.pem"
  echo "RMQ_SERVER_KEY=$tls/server.key"
  echo "RMQ_CLIENT_CERT=$tls/client.pem"
  echo "RMQ_CLIENT_KEY=$tls/client.key"
  echo "RMQ_CLIENT_USER=$client_user"
  echo "RMQ_UNTRUSTED_CA=$tls/untrusted-ca.pem"
  echo "RMQ_UNTRUSTED_SERVER_CERT=$tls/untrusted-server.pem"
  echo "RMQ_UNTRUSTED_SERVER_KEY=$tls/untrusted-server.key"
  echo "RMQ_PID=$beam"
  echo "RMQ_EPMD_PID=$(cat "$dir/epmd.pid" 2>/dev/null || true)"
  echo "RMQ_LOG=$log"
} > "$dir/ports.env.new"
mv "$dir/ports.env.new" "$dir/ports.env"
cat "$dir/ports.env"
