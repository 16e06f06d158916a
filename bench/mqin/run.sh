#!/usr/bin/env bash
# The message-queue input against a private local broker: envelopes/s of the
# collector's reader next to a minimal rabbitmq-c consumer with the same
# prefetch and batched acknowledgements, the same 500,000 envelopes in the
# same run; then records/s of the whole collector draining such a queue into
# a file. Knobs (environment): MQIN_COUNT, MQIN_ROUNDS.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD="${BUILD:-build}"
ninja -C "$BUILD" corvane-collector corvane-streamgen bench_mqin >/dev/null
exec /usr/bin/python3 bench/mqin/mqin.py "$BUILD" "$@"
