#!/usr/bin/env python3
"""Compares two output files of the real collector run on the same capture
(say with one correlation shard and with eight): each server's file-access
records must be the same, and the g-stream events as many.

The members a run takes from the clock or makes up (record ids, @timestamp,
start/end/operation times, attach/detach times, the WLCG form's metadata
_id and timestamp) are left out. Within a server the order may differ from
run to run, since five enrichment workers finish records in their own
order, so each server's records are compared as a sorted list; for the
exact order, compare bench_packet_loop dumps with
bench/collector/compare_by_server.py.

Usage: compare_outputs.py A.jsonl B.jsonl   (exit status 1 when they differ)
"""

import collections
import json
import sys

CLOCK = ("unique_id", "attach_time", "@timestamp", "detach_time", "start_time", "end_time",
         "operation_time")


def load(path):
    servers = collections.defaultdict(list)
    events = 0
    with open(path) as f:
        for line in f:
            d = json.loads(line)
            if "filename" not in d and "file_lfn" not in d:
                events += 1
                continue
            for k in CLOCK:
                d.pop(k, None)
            if isinstance(d.get("metadata"), dict):
                for k in ("_id", "timestamp"):
                    d["metadata"].pop(k, None)
            # The own form names its server; the WLCG form by host and site.
            key = d.get("serverID") or "wlcg %s %s %s" % (d.get("server_host"), d.get("server_site"),
                                                          d.get("site_name"))
            servers[key].append(json.dumps(d, sort_keys=True))
    return {k: sorted(v) for k, v in servers.items()}, events


def main():
    (a, ea), (b, eb) = load(sys.argv[1]), load(sys.argv[2])
    differ = [s for s in set(a) | set(b) if a.get(s) != b.get(s)]
    records = sum(len(v) for v in a.values())
    print(f"{records} file-access records of {len(a)} server groups: "
          f"{'the same per server' if not differ else f'{len(differ)} groups differ'}; "
          f"g-stream events {ea} and {eb}")
    sys.exit(1 if differ or ea != eb else 0)


if __name__ == "__main__":
    main()
