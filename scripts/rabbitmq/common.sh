# Shared by the broker scripts: the instance's name, directory and node, and
# where Debian's RabbitMQ lives. Sourced, not run.

die() { echo "$(basename "$0"): $*" >&2; exit 1; }

# The broker's own scripts: the /usr/sbin wrappers switch to the rabbitmq user
# and write to /var/log when run as root, so they are not used.
RMQ_SERVER_HOME="$(ls -d /usr/lib/rabbitmq/lib/rabbitmq_server-* 2>/dev/null | sort -V | tail -n 1)"

# NAME becomes a node name, a directory and part of file names, so it is held
# to letters, digits, '_' and '-'.
rmq_set_name() {
  [[ "$1" =~ ^[A-Za-z0-9_-]{1,64}$ ]] || die "broker name '$1' must be 1-64 letters, digits, '_' or '-'"
  RMQ_NAME="$1"
  local base="${RMQ_BASE_DIR:-${TMPDIR:-/tmp}/rmq-local}"
  mkdir -p "$base"
  base="$(cd "$base" && pwd)"
  [[ "$base" =~ ^[A-Za-z0-9._/-]+$ ]] || die "base directory '$base' has characters other than letters, digits, '.', '_', '-', '/'"
  RMQ_DIR="$base/$RMQ_NAME"
  RMQ_NODE="$RMQ_NAME@localhost"
}

# The plugin directory of an Erlang application shipped with the broker
# (APP-VERSION under plugins/); fails for applications of Erlang/OTP itself.
rmq_app_dir() {
  local d
  for d in "$RMQ_SERVER_HOME/plugins/$1"-[0-9]*; do
    if [ -f "$d/ebin/$1.app" ]; then echo "$d"; return 0; fi
  done
  return 1
}

# A process's start time in clock ticks since boot: with the PID it names one
# process, even after the PID is reused.
rmq_start_time() {
  local s
  s="$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null)" || return 1
  [ -n "$s" ] || return 1
  echo "$s" | cut -d' ' -f20
}
