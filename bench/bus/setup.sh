# Sourced by the bus benchmarks (run.sh, stomp.sh), from the repository root:
# a work folder and a private broker, both gone when the script exits, and
# records of realistic sizes in $work/records.jsonl (a generated stream
# replayed through the collector into its file output).
#
#   bench_setup NAME PLUGINS   sets build, work and the broker's RMQ_* ports
#   bench_records NAME         sets build and work, and makes the records only
#   bench_queue EXCHANGE KEY [declare]
#                              a durable queue bench.q bound to EXCHANGE with
#                              KEY (the exchange declared first, as a fanout,
#                              when "declare" is given), keeping the newest
#                              20,000 so the broker's memory stays flat across
#                              rounds (dropping the head never refuses a
#                              message)

bench_setup() {
  local name="$1-$$" plugins="$2"
  bench_records "$1"
  bench_broker="$name"
  trap 'bash scripts/rabbitmq/stop-rabbitmq.sh --wipe "$bench_broker" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
  eval "$(RMQ_PLUGINS="$plugins" bash scripts/rabbitmq/start-rabbitmq.sh "$name" | grep '^RMQ_')"
}

# Only the work folder (removed at exit) and $work/records.jsonl.
bench_records() {
  build="${BUILD:-build}"
  work="$(mktemp -d "${TMPDIR:-/tmp}/corvane-$1.XXXXXX")"
  trap 'rm -rf "$work"' EXIT
  "$build/tools/corvane-streamgen" --capture "$work/cap.jsonl" --accesses 200000 >/dev/null
  cat > "$work/replay.yaml" <<YAML
input: {type: file, path: $work/cap.jsonl}
output: {type: file, path: $work/records.jsonl}
metrics: {enable: false}
YAML
  "$build/src/app/corvane-collector" -c "$work/replay.yaml" 2>/dev/null
}

bench_queue() {
  local exchange="$1" key="$2" declare=""
  if [ "${3:-}" = declare ]; then
    declare="rabbit_exchange:declare(X, fanout, true, false, false, [], <<\"bench\">>),"
  fi
  bash scripts/rabbitmq/rabbitmqctl.sh "$bench_broker" eval "
    X = rabbit_misc:r(<<\"/\">>, exchange, <<\"$exchange\">>),
    Q = rabbit_misc:r(<<\"/\">>, queue, <<\"bench.q\">>),
    $declare
    rabbit_amqqueue:declare(Q, true, false, [{<<\"x-max-length\">>, long, 20000}], none, <<\"bench\">>),
    rabbit_binding:add({binding, X, <<\"$key\">>, Q, []}, <<\"bench\">>)." >/dev/null
  echo "nproc=$(nproc) records=$(wc -l < "$work/records.jsonl")"
}
