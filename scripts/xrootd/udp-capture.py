#!/usr/bin/env python3
"""Receives XRootD monitoring datagrams on a loopback UDP port for a bounded
time and writes them as a capture file: one JSON object per line with
"remote" (sender host:port), "version" and "data" (standard base64).

Usage: udp-capture.py --port PORT --seconds N --out FILE [--host 127.0.0.1]
       [--ready FILE]
At the end it prints, per packet code, how many arrived and from which
sending ports, so a person can see what a server emitted.
"""
import argparse, base64, collections, json, signal, socket, sys, time

ap = argparse.ArgumentParser()
ap.add_argument("--host", default="127.0.0.1")
ap.add_argument("--port", type=int, required=True)
ap.add_argument("--seconds", type=float, required=True)
ap.add_argument("--out", required=True)
ap.add_argument("--ready", help="file touched once the socket is bound")
a = ap.parse_args()

s = socket.socket(socket.AF_INET6 if ":" in a.host else socket.AF_INET, socket.SOCK_DGRAM)
s.bind((a.host, a.port))
if a.ready:
    open(a.ready, "w").close()
deadline = time.monotonic() + a.seconds
kinds = collections.Counter()
ports = collections.defaultdict(set)
# TERM ends the capture early but still writes the summary.
class Stop(Exception):
    pass


def on_term(*_):
    raise Stop()


signal.signal(signal.SIGTERM, on_term)


def receive(out):
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return
        s.settimeout(left)
        try:
            data, addr = s.recvfrom(65536)
        except socket.timeout:
            return
        host = addr[0]
        if host.startswith("::ffff:"):
            host = host[7:]
        remote = f"[{host}]:{addr[1]}" if ":" in host else f"{host}:{addr[1]}"
        code = chr(data[0]) if data else "?"
        kinds[code] += 1
        ports[code].add(addr[1])
        out.write(json.dumps({"remote": remote, "version": "capture",
                              "data": base64.b64encode(data).decode()}) + "\n")
        out.flush()


with open(a.out, "w") as out:
    try:
        receive(out)
    except Stop:
        pass
for code in sorted(kinds):
    print(f"{code!r}: {kinds[code]} packets from ports {sorted(ports[code])}")
