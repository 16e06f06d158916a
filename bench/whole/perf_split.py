#!/usr/bin/env python3
"""Splits a `perf record -g` profile of the collector by thread and tells
the samples spent handing work between threads (watching a queue, waking
a thread, sleeping and being switched) from those spent working.

Usage: perf_split.py PERF_DATA [TOP]

A sample counts as hand-off when any frame of its call chain is one of the
waiting or waking steps below (the spin watches are never inlined, so they
show as their own frames); TOP (default 3) names each thread's heaviest
symbols. Samples inside perf's own bookkeeping at context switches
(reprogramming the counters, __perf_event_task_sched_*) are the profiler's
cost, not the collector's: they are counted apart and left out of the
shares. Threads carry their names (capture-reader, shard-N, enrich-N,
gstream-N, record-publish); the unnamed one shows as corvane-collect (the
main thread, which routes packets to the shards).
"""

import collections
import re
import subprocess
import sys

HANDOFF = re.compile(
    r"spinUntil|spinForValue|waitForValue|cpuRelax|lockBriefly|futex|schedule|"
    r"pthread_cond_|condition_variable|notify_one|notify_all|__lll_lock_wait|"
    r"sched_yield|try_to_wake_up|finish_task_switch|__switch_to|Waker::")
# Queue operations whose own time is the hand-over itself (and, in builds
# where the watch was inlined into them, the watch): counted when they are
# the innermost frame, or right above a clock read.
QUEUE_LEAF = re.compile(r"Channel<.*>::(ReceiveSome|Receive|TryReceive|waitForValue|popLocked)|"
                        r"nrichmentWorkQueue::(dequeue|Dequeue)")
PROFILER = re.compile(r"__perf_event_task_sched|perf_ctx_(en|dis)able|perf_event_context_sched")


def main():
    data = sys.argv[1]
    top = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    out = subprocess.run(["perf", "script", "-i", data, "-F", "comm,tid,ip,sym"],
                         capture_output=True, text=True, check=True).stdout
    threads = collections.defaultdict(lambda: [0, 0, collections.Counter()])
    kinds = collections.Counter()  # the hand-off samples by their outermost waiting step
    total = handoff = profiler = 0
    for block in out.split("\n\n"):
        lines = [l for l in block.splitlines() if l.strip()]
        if not lines:
            continue
        head = lines[0].rsplit(None, 1)
        if len(head) != 2 or head[0].startswith("perf"):
            continue
        frames = [l.strip().split(None, 1)[-1] for l in lines[1:]]
        if any(PROFILER.search(f) for f in frames):
            profiler += 1
            continue
        key = f"{head[0].strip()} {head[1]}"
        t = threads[key]
        t[0] += 1
        total += 1
        waits = [m.group(0) for f in frames for m in [HANDOFF.search(f)] if m]
        inner = frames[1] if frames and "clock_gettime" in frames[0] and len(frames) > 1 else (
            frames[0] if frames else "")
        if not waits and QUEUE_LEAF.search(inner):
            waits = ["queue operation"]
        if waits:
            t[1] += 1
            handoff += 1
            kinds[waits[-1]] += 1
        leaf = frames[0] if frames else "?"
        t[2][re.sub(r"\(.*", "", leaf)[:70]] += 1
    print(f"{total} samples (and {profiler} of the profiler's own at context switches); "
          f"hand-off {handoff} = {100 * handoff / max(total, 1):.1f}%")
    print(f"{'thread':28} {'share':>7} {'hand-off':>9}  heaviest leaves")
    for key, (n, h, leaves) in sorted(threads.items(), key=lambda kv: -kv[1][0]):
        if n < total / 500:
            continue
        names = ", ".join(f"{s} {100 * c / n:.0f}%" for s, c in leaves.most_common(top))
        print(f"{key:28} {100 * n / total:6.1f}% {100 * h / total:8.1f}%  {names}")
    print("hand-off by step: " + ", ".join(f"{k} {100 * v / max(total, 1):.1f}%"
                                          for k, v in kinds.most_common(8)))


if __name__ == "__main__":
    main()
