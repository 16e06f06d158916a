#!/usr/bin/env bash
# Runs the broker's own rabbitmqctl against a broker started by
# start-rabbitmq.sh, with that broker's environment (node name, epmd, cookie).
#
# Usage: rabbitmqctl.sh NAME ARGS...
#   e.g. rabbitmqctl.sh it1 close_all_connections 'fault test'
#        rabbitmqctl.sh it1 set_vm_memory_high_watermark 0
#        rabbitmqctl.sh it1 eval 'rabbit_alarm:get_alarms().'
# Each call starts an Erlang VM of its own (about 0.75 s): batch work with eval.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/common.sh"
[ $# -ge 1 ] || die "usage: rabbitmqctl.sh NAME ARGS..."
rmq_set_name "$1"
shift
[ -s "$RMQ_DIR/env.sh" ] || die "no broker '$RMQ_NAME' ($RMQ_DIR/env.sh is missing)"
# shellcheck source=/dev/null
. "$RMQ_DIR/env.sh"
exec "$RABBITMQ_SCRIPTS_DIR/rabbitmqctl" "$@"
