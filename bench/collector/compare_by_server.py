#!/usr/bin/env python3
"""Compares two record dumps server by server: each server's records (by
their "serverID" member) must be the same lines in the same order in both.
The order between servers may differ, as it does between correlation shards.

Usage: compare_by_server.py A.jsonl B.jsonl
"""

import json
import sys
from collections import OrderedDict


def by_server(path):
    out = OrderedDict()
    with open(path, "rb") as f:
        for line in f:
            out.setdefault(json.loads(line).get("serverID", ""), []).append(line)
    return out


def main():
    a, b = by_server(sys.argv[1]), by_server(sys.argv[2])
    lines = sum(len(v) for v in a.values())
    bad = [s for s in set(a) | set(b) if a.get(s) != b.get(s)]
    for s in sorted(bad)[:5]:
        ra, rb = a.get(s, []), b.get(s, [])
        i = next((i for i, (x, y) in enumerate(zip(ra, rb)) if x != y), min(len(ra), len(rb)))
        print(f"server {s}: {len(ra)} vs {len(rb)} records, first difference at record {i}")
    print(f"{lines} records of {len(a)} servers: {'identical per server' if not bad else f'{len(bad)} servers differ'}")
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
