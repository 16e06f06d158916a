#!/usr/bin/env bash
# Whole-process figures of corvane-collector: a one-million-access capture
# replayed through the file mode, the loss-free UDP packet rate next to a bare
# recvmmsg sink (small packets and a realistic mix), and resident memory per
# open file; also (named) the rate with 10,000 servers against 8 (servers),
# ten million open files expiring under UDP (expiry MIX RATE) and CPU per
# packet at 50,000 packets/s (cpu); see whole.py for every form. Knobs (environment): WHOLE_ACCESSES, WHOLE_OPENS,
# WHOLE_STEP_SECONDS, WHOLE_SENDERS, WHOLE_REPLAY_RUNS, WHOLE_BENCH_DIR,
# WHOLE_PROFILE_SECONDS (>0: CPU profile of the collector under UDP load,
# read it with google-pprof --text).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD="${BUILD:-build}"
ninja -C "$BUILD" corvane-collector corvane-streamgen bench_udp_sink >/dev/null
exec /usr/bin/python3 bench/whole/whole.py "$BUILD" "$@"
