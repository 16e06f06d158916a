"""Collectors scaled out behind RabbitMQ's consistent-hash exchange, fed by
the stream generator's AMQP mode as a relay would feed them: every server's
packets reach exactly one collector, so together they write what one
collector writes for the whole stream, and a collector stopped and started
again mid-stream loses nothing the broker saw it acknowledge."""

import collections
import json
import os
import shutil
import signal
import subprocess
import time
import unittest

from corvane_testlib import (STREAMGEN, Collector, capture, read_records, record_multiset, tmpdir,
                             wait_for)
from rabbitmq_broker import RabbitMQ
from test_pipeline import base_settings

# The broker definitions the README tells operators to apply: a
# consistent-hash exchange, one queue per collector, a dead-letter queue.
DEFINITIONS = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                            "examples", "rabbitmq", "scaleout", "definitions.json"))
EXCHANGE = "xrootd.packets"
QUEUES = [f"xrootd.packets.collector-{i}" for i in (1, 2, 3)]
DEAD = "xrootd.packets.dead"
# Many servers, so that the hash ring gives every queue some.
SERVERS = ["--servers", "48"]
ACCESSES = 3000


def streamgen(*args):
    return subprocess.run([STREAMGEN, *args], capture_output=True, text=True, timeout=120)


def host_of(remote):
    return remote.rsplit(":", 1)[0]


def drain(ch, queue):
    """Every message of the queue, taken off it: (routing key, body) pairs."""
    out = []
    while True:
        m, _, body = ch.basic_get(queue, auto_ack=True)
        if m is None:
            return out
        out.append((m.routing_key, body))


class ScaleOut(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.broker = RabbitMQ("scaleout", plugins="rabbitmq_consistent_hash_exchange")
        cls.addClassCleanup(cls.broker.stop)
        cls.broker.ctl("import_definitions", DEFINITIONS)

    def setUp(self):
        self.ch = self.broker.channel(self)
        for q in QUEUES + [DEAD]:
            self.ch.queue_purge(q)

    # --- helpers ------------------------------------------------------------
    def workdir(self):
        """A scratch directory that goes when the test ends: the streams and
        their outputs run to megabytes."""
        work = tmpdir()
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        return work

    def url(self, password="guest"):
        auth = f"guest:{password}" if password else "guest"
        return f"amqp://{auth}@127.0.0.1:{self.broker.amqp_port}/"

    def stream(self, seed, accesses=ACCESSES):
        """The stream's capture lines, in order, as (sender host, line)."""
        path = capture(os.path.join(self.workdir(), "stream.jsonl"), accesses, seed, *SERVERS)
        with open(path, "rb") as f:
            return [(host_of(json.loads(l)["remote"]), l) for l in f.read().splitlines()]

    def publish(self, seed, accesses=ACCESSES, *extra):
        r = streamgen("--amqp", self.url(), "--exchange", EXCHANGE, *SERVERS, "--accesses", str(accesses),
                      "--seed", str(seed), *extra)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def reference(self, lines):
        """What one collector makes of these capture lines, read from a file."""
        work = self.workdir()
        path = os.path.join(work, "capture.jsonl")
        with open(path, "wb") as f:
            f.write(b"".join(l + b"\n" for l in lines))
        c = Collector(work, base_settings(work, input={"type": "file", "path": path}))
        self.addCleanup(c.stop)
        self.assertEqual(c.wait(timeout=60), 0, c.log())
        return read_records(os.path.join(work, "records.jsonl"))

    def start(self, queue, env=None, **state):
        work = self.workdir()
        settings = base_settings(work, input={"type": "rabbitmq", "broker_url": self.url(), "topic": queue})
        if state:
            settings["state"] = state
        c = Collector(work, settings, env=env)
        c.out = os.path.join(work, "records.jsonl")
        self.addCleanup(c.stop)
        return c

    def stop(self, c):
        c.signal(signal.SIGTERM)
        self.assertEqual(c.wait(timeout=30), 0, c.log())
        log = c.log()
        self.assertNotIn("guest:guest", log)
        return read_records(c.out)

    def queues(self):
        """Per queue: messages ready, unacknowledged, and consumers."""
        rows = self.broker.ctl("list_queues", "-q", "--no-table-headers", "name", "messages_ready",
                               "messages_unacknowledged", "consumers")
        return {f[0]: tuple(map(int, f[1:])) for f in (l.split() for l in rows.splitlines()) if len(f) == 4}

    def settled(self):
        """True once no queue holds a message, ready or unacknowledged."""
        counts = self.queues()
        return all(counts.get(q, (None,))[:2] == (0, 0) for q in QUEUES)

    def run_until_written(self, collectors, n):
        """Waits until the collectors have written n records between them and
        the broker holds nothing for them any more."""
        total = lambda: sum(len(read_records(c.out)) for c in collectors)
        wait_for(lambda: total() >= n, timeout=60, interval=0.2)
        self.assertTrue(wait_for(self.settled, timeout=20, interval=0.5))

    def assert_one_collector_per_server(self, outputs, hosts):
        """Every sending server's records are all at one collector."""
        where = collections.defaultdict(set)
        for i, records in enumerate(outputs):
            for r in records:
                where[r["server_ip"]].add(i)
        self.assertEqual(set(where), hosts)
        self.assertEqual({h: len(w) for h, w in where.items()}, {h: 1 for h in hosts})
        # The ring gave every queue some servers.
        self.assertEqual(set().union(*where.values()), set(range(len(outputs))))
        return {h: next(iter(w)) for h, w in where.items()}

    # --- tests --------------------------------------------------------------
    def test_three_collectors_write_what_one_writes(self):
        lines = self.stream(5)
        expected = self.reference([l for _, l in lines])
        cs = [self.start(q) for q in QUEUES]
        self.publish(5)
        # What a collector rejects goes to the dead-letter queue, whichever
        # queue the ring chose for it.
        self.ch.basic_publish(EXCHANGE, "192.0.2.1:1094", b"not an envelope")
        self.run_until_written(cs, len(expected))
        outputs = [self.stop(c) for c in cs]
        self.assert_one_collector_per_server(outputs, {h for h, _ in lines})
        got = record_multiset(r for out in outputs for r in out)
        self.assertEqual(got, record_multiset(expected))
        self.assertEqual([body for _, body in drain(self.ch, DEAD)], [b"not an envelope"])

    def test_a_collector_restarted_mid_stream_loses_nothing_acknowledged(self):
        seed, accesses = 6, 16000
        lines = self.stream(seed, accesses)
        first = len(lines) * 3 // 4
        victim_queue, others_queues = QUEUES[0], QUEUES[1:]
        others = [self.start(q) for q in others_queues]
        # A second into its stream the victim's packet loop stalls, so that
        # the stop finds its reader waiting to hand a packet over.
        victim = self.start(victim_queue, env={"CORVANE_TEST_SHARD_STALL": "1000:6000"}, correlation_shards=1)
        consuming = lambda: self.ch.queue_declare(victim_queue, passive=True).method.consumer_count == 1
        self.assertTrue(wait_for(consuming, timeout=30), victim.log())
        # The first part at a pace the collectors keep up with until then.
        publisher = subprocess.Popen([STREAMGEN, "--amqp", self.url(), "--exchange", EXCHANGE, *SERVERS,
                                      "--accesses", str(accesses), "--seed", str(seed), "--count", str(first),
                                      "--rate", "5000"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            # Inside the stall: it begins a second after the first packet.
            time.sleep(2.5)
            first_run = self.stop(victim)
            out, _ = publisher.communicate(timeout=60)
            self.assertEqual(publisher.returncode, 0, out)
        finally:
            if publisher.poll() is None:
                publisher.kill()
                publisher.wait()
            publisher.stdout.close()

        # Once the broker has taken back what the first run had not
        # acknowledged (deliveries requeued keep their place), the queue
        # holds exactly that.
        def given_back():
            ready, unacked, consumers = self.queues()[victim_queue]
            return (unacked, consumers) == (0, 0) and (ready,)

        state = wait_for(given_back, timeout=20, interval=0.3)
        self.assertTrue(state, self.queues())
        left = state[0]

        # The rest of the stream while it is down, then it comes back.
        self.publish(seed, accesses, "--skip", str(first))
        second = self.start(victim_queue)
        expected_all = self.reference([l for _, l in lines])
        self.run_until_written([second, *others], len(expected_all) - len(first_run))
        second_run = self.stop(second)
        outputs = [self.stop(c) for c in others]

        owner = self.assert_one_collector_per_server([first_run + second_run, *outputs], {h for h, _ in lines})
        mine = [l for h, l in lines if owner[h] == 0]
        sent_before = len([h for h, _ in lines[:first] if owner[h] == 0])
        acked = sent_before - left
        self.assertTrue(0 < acked < sent_before, (acked, sent_before))
        # Nothing acknowledged is lost: the first run wrote all that the
        # messages it acknowledged make, and the second run all that the rest
        # make on their own. Files open at the stop were in the first run's
        # memory only, so their closes come out standalone from the second.
        before, after = self.reference(mine[:acked]), self.reference(mine[acked:])
        self.assertEqual(record_multiset(first_run), record_multiset(before))
        self.assertEqual(record_multiset(second_run), record_multiset(after))
        standalone = lambda records: sum(r.get("filename", r.get("file_lfn")) == "unknown" for r in records)
        self.assertGreater(standalone(before + after), standalone(self.reference(mine)))
        # The other collectors as one collector would have it.
        self.assertEqual(record_multiset(r for out in outputs for r in out),
                         record_multiset(r for r in expected_all if owner[r["server_ip"]] != 0))

    def test_generator_publishes_capture_lines_routed_by_sender(self):
        work = self.workdir()
        stream = ["--servers", "5", "--accesses", "300", "--seed", "3"]
        with open(capture(os.path.join(work, "c.jsonl"), 300, 3, "--servers", "5"), "rb") as f:
            lines = f.read().splitlines()
        password_file = os.path.join(work, "password")
        with open(password_file, "w") as f:
            f.write("guest\n")
        ch = self.ch
        ch.exchange_declare("gen.topic", exchange_type="topic")
        ch.queue_declare("gen.all")
        ch.queue_bind("gen.all", "gen.topic", "#")
        ch.queue_declare("gen.direct")
        ch.exchange_declare("gen.unbound", exchange_type="topic")

        by_sender = [(json.loads(l)["remote"], l) for l in lines]
        half = str(len(lines) // 2)
        cases = [
            # In two parts, as --count and --skip cut it.
            ("exchange", [["--exchange", "gen.topic", "--count", half], ["--exchange", "gen.topic", "--skip", half]],
             "gen.all", 0, by_sender, "broker=amqp://guest:xxxxx@127.0.0.1:"),
            ("queue, password from a file", [["--queue", "gen.direct", "--password-file", password_file]],
             "gen.direct", 0, [("gen.direct", l) for l in lines], "broker=amqp://guest@127.0.0.1:"),
            ("no queue bound", [["--exchange", "gen.unbound"]], None, 1, [],
             f"{len(lines)} of {len(lines)} messages did not reach a queue"),
            ("no such exchange", [["--exchange", "gen.missing"]], None, 1, [],
             "NOT_FOUND - no exchange 'gen.missing'"),
        ]
        for name, runs, queue, status, want, message in cases:
            with self.subTest(name):
                outs = []
                for extra in runs:
                    url = self.url(None if "--password-file" in extra else "guest")
                    r = streamgen("--amqp", url, *stream, *extra)
                    outs.append(r.stdout + r.stderr)
                    self.assertEqual(r.returncode, status, outs[-1])
                    self.assertNotIn("guest:guest", outs[-1])
                self.assertIn(message, outs[0])
                self.assertEqual(drain(ch, queue) if queue else [], want)
                if status == 0:
                    confirmed = sum(int(o.split(" confirmed=")[1].split()[0]) for o in outs)
                    self.assertEqual(confirmed, len(lines), outs)

if __name__ == "__main__":
    unittest.main()
