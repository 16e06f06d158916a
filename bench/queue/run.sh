#!/usr/bin/env bash
# Confirmation queue: 1 KB messages in memory and disk mode (each taken out
# and confirmed), the same disk work straight against SQLite, and opening a
# queue of one million messages (about 1.1 GB of scratch space under
# $QUEUE_BENCH_DIR, default the temp directory).
set -euo pipefail
cd "$(dirname "$0")/../.."
"${BUILD:-build}/bench/queue/bench_queue" "$@"
