#!/usr/bin/env python3
"""The message-queue input against a private local broker.

1. Envelopes consumed per second: two queues filled by one publish (a fanout
   exchange) with the same MQIN_COUNT (default 500,000) envelopes of the
   stream generator's realistic mix, one drained by the collector's
   RabbitMQReader, the other by a minimal rabbitmq-c consumer with the same
   prefetch (1000) and batched acknowledgements (100 messages or 1 s), in
   alternate turns of MQIN_CHUNK (50,000) envelopes (bench_mqin);
   MQIN_ROUNDS rounds (default 3).
2. Records per second of the whole collector in this mode (input.type amqp,
   records into a file), draining a queue of the same envelopes.

Usage: mqin.py BUILD_DIR
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "integration"))
from rabbitmq_broker import RabbitMQ  # noqa: E402  (the project's broker scripts)

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
COLLECTOR = os.path.join(BUILD, "src/app/corvane-collector")
STREAMGEN = os.path.join(BUILD, "tools/corvane-streamgen")
CONSUMER = os.path.join(BUILD, "bench/mqin/bench_mqin")
COUNT = int(os.environ.get("MQIN_COUNT", "500000"))
ROUNDS = int(os.environ.get("MQIN_ROUNDS", "3"))
CHUNK = int(os.environ.get("MQIN_CHUNK", "50000"))
WORK = tempfile.mkdtemp(prefix="corvane-mqin-")


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def fields(line):
    return dict(kv.split("=", 1) for kv in line.split() if "=" in kv)


def fill(broker, *target):
    t = time.monotonic()
    p = subprocess.run([STREAMGEN, "--amqp", broker.amqp_url(), *target, "--count", str(COUNT)],
                       capture_output=True, text=True)
    if p.returncode != 0:
        sys.exit(f"corvane-streamgen failed ({p.returncode}):\n{p.stdout}{p.stderr}")
    f = fields(p.stdout)
    print(f"  filled {' '.join(target)}: {f.get('confirmed')} envelopes in {time.monotonic() - t:.1f} s")


def consume(broker):
    p = subprocess.run([CONSUMER, "--port", str(broker.amqp_port), "--reader-queue", "bench.mqin.reader",
                        "--minimal-queue", "bench.mqin.minimal", "--count", str(COUNT), "--chunk", str(CHUNK)],
                       capture_output=True, text=True)
    if p.returncode != 0:
        sys.exit(f"bench_mqin failed:\n{p.stdout}{p.stderr}")
    out = {}
    for line in p.stdout.splitlines():
        print(f"  {line}")
        kind, _, rest = line.partition(" ")
        out[kind] = fields(rest)
    return float(out["reader"]["per_second"]), float(out["minimal"]["per_second"])


def scrape(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as r:
        out = {}
        for line in r.read().decode().splitlines():
            if line and not line.startswith("#"):
                k, _, v = line.rpartition(" ")
                out[k] = float(v)
        return out


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def whole_collector(broker):
    """The collector draining the queue into a file: records/s from its start
    to the last record, and the envelopes/s until the last packet was in."""
    fill(broker, "--queue", "bench.mqin.collector")
    port = free_port()
    records = os.path.join(WORK, "records.jsonl")
    cfg = os.path.join(WORK, "collector.yaml")
    with open(cfg, "w") as f:
        f.write(f"input: {{type: amqp, broker_url: \"{broker.amqp_url()}\", topic: bench.mqin.collector}}\n"
                f"output: {{type: file, path: {records}}}\n"
                f"metrics: {{enable: true, port: {port}}}\n")
    log = open(os.path.join(WORK, "collector.log"), "wb")
    t0 = time.monotonic()
    p = subprocess.Popen([COLLECTOR, "-c", cfg], stdout=log, stderr=subprocess.STDOUT, cwd=WORK,
                         env={"PATH": "/usr/bin:/bin", "TZ": "UTC", "HOME": WORK})
    try:
        last_packets = last_records = 0
        packets_at = records_at = t0
        while True:
            time.sleep(0.02)
            if p.poll() is not None:
                log.close()
                with open(log.name, errors="replace") as f:
                    sys.exit(f"the collector ended ({p.returncode}):\n{f.read()[-3000:]}")
            try:
                m = scrape(port)
            except OSError:
                continue
            now = time.monotonic()
            packets, recs = m.get("corvane_packets_received", 0), m.get("corvane_records_emitted", 0)
            if packets != last_packets:
                last_packets, packets_at = packets, now
            if recs != last_records:
                last_records, records_at = recs, now
            # Every envelope in, and no new record for a second: done.
            if packets >= COUNT and now - records_at > 1.0:
                break
            if now - t0 > 600:
                sys.exit(f"only {packets:.0f} of {COUNT} packets in after 600 s")
    finally:
        p.terminate()
        p.wait(timeout=30)
        log.close()
    secs, in_secs = records_at - t0, packets_at - t0
    print(f"  collector (input.type amqp -> file): {last_records:.0f} records in {secs:.2f} s "
          f"= {last_records / secs:,.0f} records/s; {last_packets:.0f} envelopes in {in_secs:.2f} s "
          f"= {last_packets / in_secs:,.0f} envelopes/s")
    os.unlink(records)


def main():
    for path in (COLLECTOR, STREAMGEN, CONSUMER):
        if not os.path.exists(path):
            sys.exit(f"missing {path}: build it first")
    print(f"nproc={os.cpu_count()} load={load()} envelopes={COUNT} rounds={ROUNDS}")
    broker = RabbitMQ("mqin-bench", plugins="none")
    try:
        broker.ctl("eval", """
            X = rabbit_misc:r(<<"/">>, exchange, <<"bench.mqin">>),
            rabbit_exchange:declare(X, fanout, true, false, false, [], <<"bench">>),
            [begin
                 Q = rabbit_misc:r(<<"/">>, queue, N),
                 rabbit_amqqueue:declare(Q, true, false, [], none, <<"bench">>),
                 rabbit_binding:add({binding, X, <<>>, Q, []}, <<"bench">>)
             end || N <- [<<"bench.mqin.reader">>, <<"bench.mqin.minimal">>]],
            rabbit_amqqueue:declare(rabbit_misc:r(<<"/">>, queue, <<"bench.mqin.collector">>), true, false, [],
                                    none, <<"bench">>),
            ok.""")
        rates = {"reader": [], "minimal": []}
        for r in range(ROUNDS):
            print(f"round {r + 1} (load {load()}):")
            fill(broker, "--exchange", "bench.mqin")
            ours, minimal = consume(broker)
            rates["reader"].append(ours)
            rates["minimal"].append(minimal)
        med = {k: statistics.median(v) for k, v in rates.items()}
        print(f"median envelopes/s: reader {med['reader']:,.0f}, minimal {med['minimal']:,.0f}, "
              f"ratio {med['reader'] / med['minimal']:.2f} (target >= 0.8)")
        whole_collector(broker)
        print(f"load at the end: {load()}")
    finally:
        broker.stop()
        shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    main()
