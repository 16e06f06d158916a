"""The collector against a three-node RabbitMQ cluster with quorum queues
(scripts/rabbitmq/start-cluster.sh, examples/rabbitmq/cluster/): its
publish workers spread over the nodes of amqp.url and amqp.failover_urls,
move to the other nodes when one is killed or frozen, come back to it at
their next reconnect once it has rejoined, and lose nothing. Ground truth is
the file output of output type "both", as in test_amqp_publish: every line
must reach the cluster's queues byte for byte. Duplicates are counted; each
comes from a worker republishing what a lost channel left unconfirmed, so
their number is at most the sum of the counts the workers' "republishing N
unconfirmed messages" warnings give. The message-queue input follows a
quorum queue whose leader's node is killed to another node, and its
duplicates stay within the prefetch window."""

import collections
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import unittest

import pika

import test_amqp_publish as publish
import test_scaleout as scaleout
from corvane_testlib import (STREAMGEN, Collector, capture, capture_line, login_open_close, read_records,
                             record_multiset, tmpdir, wait_for)
from delivery import DeliveryCase, Feed, exchange_of
from rabbitmq_cluster import RabbitMQCluster
from test_pipeline import SERVER_START, base_settings

EXAMPLES = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                         "examples", "rabbitmq", "cluster"))
DEFINITIONS = os.path.join(EXAMPLES, "definitions.json")
SCALEOUT = os.path.join(EXAMPLES, "scaleout-definitions.json")
WORKERS = 10  # the default of amqp.publish_workers
PREFETCH = 1000  # the message-queue reader's


class ClusterConsumer(publish.Consumer):
    """The exchanges' queues, read from whichever node is up."""

    def _channel(self):
        if self.conn is None or self.conn.is_closed:
            last = None
            for i in self.broker.live():
                try:
                    self.conn = pika.BlockingConnection(pika.ConnectionParameters(
                        "127.0.0.1", self.broker.amqp_ports[i], credentials=pika.PlainCredentials("guest", "guest"),
                        connection_attempts=3, retry_delay=0.5))
                    break
                except pika.exceptions.AMQPError as e:
                    last = e
            else:
                raise last or pika.exceptions.AMQPConnectionError("no node is up")
            self.ch = self.conn.channel()
        return self.ch


def republished(log):
    """What the workers' warnings say they republished, in all."""
    return sum(int(n) for n in re.findall(r"republishing (\d+) unconfirmed messages", log))


class ClusterCase(unittest.TestCase):
    cluster = None

    @classmethod
    def setUpClass(cls):
        if ClusterCase.cluster is None:
            ClusterCase.cluster = RabbitMQCluster("cluster", plugins="rabbitmq_consistent_hash_exchange",
                                                  definitions=DEFINITIONS)
            unittest.addModuleCleanup(ClusterCase.cluster.stop)
            ClusterCase.cluster.ctl(0, "import_definitions", SCALEOUT)

    def setUp(self):
        # Every test starts with the whole cluster up.
        c = self.cluster
        for i in list(c.frozen):
            c.thaw(i)
        for i in sorted(c.down):
            c.restart(i)
        c.ctl(0, "await_online_nodes", "3", "--timeout", "120000")
        super().setUp()


class Publishing(ClusterCase, DeliveryCase):
    mq = "amqp"

    def make_consumer(self):
        consumer = ClusterConsumer(self.cluster)
        consumer.purge()
        return consumer

    def start(self, capture_path):
        c = self.cluster
        return self.start_collector(capture_path, {
            "url": c.url(0),
            # No credentials here: amqp.url's apply to every node.
            "failover_urls": [c.url(1, auth=""), c.url(2, auth="")],
            "persistent": True,
        })

    def logs(self):
        return "\n".join(c.log()[-4000:] for c in self.collectors)

    def replay(self):
        src = capture(os.path.join(self.work, "src.jsonl"), 20000)
        cap = os.path.join(self.work, "cap.jsonl")
        open(cap, "w").close()
        collector = self.start(cap)
        feed = Feed(src, cap, parts=100, interval=0.2, allowed=10)
        placed = wait_for(lambda: len(self.cluster.where()) == WORKERS and self.cluster.where(), timeout=60,
                          interval=0.5)
        self.assertTrue(placed, self.logs())
        # Spread evenly: 4, 3 and 3 of ten workers.
        self.assertEqual(sorted(collections.Counter(placed.values()).values()), [3, 3, 4], placed)
        return collector, feed, placed

    def wait_delivered(self, collector, timeout=180):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.consumer.drain()
            received = collections.Counter(body for (_, body) in self.consumer.got.elements())
            lines = self.lines()
            if lines and all(received[l] for l in set(lines)):
                break
            time.sleep(0.5)
        lines = self.lines()
        received = collections.Counter()
        for (exchange, body), n in self.consumer.got.items():
            received[body] += n
            self.assertEqual(exchange, exchange_of(body), body[:200])
        missing, foreign, dups = self.compare(lines, received)
        self.assertEqual(missing, 0, f"{missing} of {len(lines)} lines never reached the cluster\n" + self.logs())
        self.assertEqual(foreign, [])
        bound = republished(collector.log())
        print(f"{self.id()}: {dups} duplicates, at most {bound} by the workers' warnings", file=sys.stderr)
        self.assertLessEqual(dups, bound)
        return dups

    def stop(self, collector):
        collector.signal(signal.SIGTERM)
        self.assertEqual(collector.wait(timeout=30), 0, collector.log()[-4000:])
        self.assertNotIn("guest:guest", collector.log())

    def test_busiest_node_killed_then_back(self):
        collector, feed, placed = self.replay()
        busiest = collections.Counter(placed.values()).most_common(1)[0][0]
        moved = sorted(w for w, n in placed.items() if n == busiest)
        feed.allow(15)
        before = len(self.lines())
        self.assertTrue(wait_for(lambda: len(self.lines()) > before, timeout=30), self.logs())
        # Frozen for a moment first, so that the kill finds messages written
        # to it that it has not confirmed: they must come again elsewhere.
        self.cluster.freeze(busiest)
        time.sleep(1.0)
        self.cluster.kill(busiest)
        t0 = time.monotonic()
        now = wait_for(lambda: len(self.cluster.where()) == WORKERS and self.cluster.where(), timeout=60,
                       interval=0.5)
        self.assertTrue(now, self.logs())
        print(f"{self.id()}: {len(moved)} workers moved in {time.monotonic() - t0:.1f} s", file=sys.stderr)
        # The workers of the dead node went to both others, not all to one.
        self.assertEqual({now[w] for w in moved}, set(range(3)) - {busiest}, now)
        self.assertTrue(feed.held() > 0, "the replay ended before the fault")

        # Back again: it rejoins, and each worker that left it returns at its
        # next reconnect (here: its connection closed by the operator).
        feed.allow(15)
        self.cluster.restart(busiest)
        self.cluster.ctl(busiest, "await_online_nodes", "3", "--timeout", "120000")
        for w in moved:
            self.cluster.close_connection(now[w], f"corvane worker {w}")
        self.assertTrue(wait_for(lambda: self.cluster.where() == placed, timeout=60, interval=0.5),
                        f"{self.cluster.where()} != {placed}\n{self.logs()}")
        self.assertTrue(feed.finish(), "the feed did not end")
        self.wait_delivered(collector)
        self.assertGreater(republished(collector.log()), 0, "the kill found nothing unconfirmed")
        self.stop(collector)

    def test_busiest_node_frozen_for_30s(self):
        collector, feed, placed = self.replay()
        busiest = collections.Counter(placed.values()).most_common(1)[0][0]
        frozen = [w for w, n in placed.items() if n == busiest]
        feed.allow(30)
        self.cluster.freeze(busiest)
        t0 = time.monotonic()
        # Heartbeats (two silent intervals of 10 s) or the confirm time-out
        # end the frozen node's connections while it is still frozen...
        lost = lambda: collector.log().count("Connection closed. Reconnecting...") >= len(frozen)
        self.assertTrue(wait_for(lost, timeout=29, interval=0.2), self.logs())
        took = time.monotonic() - t0
        print(f"{self.id()}: the workers left the frozen node in {took:.1f} s", file=sys.stderr)
        # ... and the workers publish through the other nodes. (On a slow
        # machine the look may outlast the 30 s: the node stays frozen until
        # it is done.)
        moved = wait_for(lambda: len(self.cluster.where()) == WORKERS, timeout=60, interval=0.5)
        self.assertTrue(moved, f"{self.cluster.where()}\n{self.logs()}")
        self.assertTrue(feed.held() > 0, "the replay ended during the fault")
        time.sleep(max(0.0, 30 - (time.monotonic() - t0)))
        self.cluster.thaw(busiest)
        self.assertTrue(feed.finish(), "the feed did not end")
        self.wait_delivered(collector)
        self.stop(collector)


class MessageQueueInput(ClusterCase):
    QUEUE = "xrootd.monitoring.quorum"

    def leader(self):
        for line in self.cluster.ctl(self.cluster.live()[0], "list_queues", "-q", "--no-table-headers",
                                     "name", "leader").splitlines():
            name, _, node = line.partition("\t")
            if name == self.QUEUE:
                return self.cluster.nodes.index(node.strip())
        return None

    def test_reader_follows_the_queue_to_another_node(self):
        c = self.cluster
        conn = pika.BlockingConnection(pika.ConnectionParameters("127.0.0.1", c.amqp_ports[0]))
        self.addCleanup(lambda: conn.is_open and conn.close())
        ch = conn.channel()
        ch.queue_declare(self.QUEUE, durable=True, arguments={"x-queue-type": "quorum"})
        ch.queue_purge(self.QUEUE)
        conn.close()
        leader = self.leader()
        self.assertIsNotNone(leader)
        others = [i for i in range(3) if i != leader]

        # The envelopes go in through a node that stays, with confirms, while
        # the reader consumes on the leader's node.
        n = 4000
        published = threading.Event()

        def publish_all():
            pc = pika.BlockingConnection(pika.ConnectionParameters("127.0.0.1", c.amqp_ports[others[0]]))
            pch = pc.channel()
            pch.confirm_delivery()
            for i in range(1, n + 1):
                for p in login_open_close(SERVER_START, user_id=i, file_id=i, lfn=f"/data/f{i}", read=i, write=0):
                    pch.basic_publish("", self.QUEUE, capture_line(p).encode(),
                                      pika.BasicProperties(delivery_mode=2))
                if i == n // 4:
                    published.set()
            pc.close()
            published.set()

        work = self.enterContext_work()
        settings = base_settings(work, input={
            "type": "rabbitmq", "broker_url": c.url(leader), "topic": self.QUEUE,
            "failover_urls": [c.url(i, auth="") for i in others]}, debug=True)
        collector = Collector(work, settings)
        self.addCleanup(collector.stop)
        out = os.path.join(work, "records.jsonl")
        publisher = threading.Thread(target=publish_all, daemon=True)
        publisher.start()
        self.assertTrue(published.wait(120))
        self.assertTrue(wait_for(lambda: len(read_records(out)) > 100, timeout=60), collector.log()[-3000:])
        c.kill(leader)
        publisher.join(300)
        self.assertFalse(publisher.is_alive(), "publishing did not end")

        ids = lambda: collections.Counter(int(r["filename"][7:]) for r in read_records(out))
        self.assertTrue(wait_for(lambda: set(ids()) == set(range(1, n + 1)), timeout=120, interval=0.5),
                        f"{len(ids())} of {n} accesses out\n{collector.log()[-3000:]}")
        got = ids()
        dups = sum(got.values()) - n
        print(f"{self.id()}: {dups} duplicate records", file=sys.stderr)
        self.assertLessEqual(dups, PREFETCH)
        log = collector.log()
        self.assertIn(f"Connecting to RabbitMQ: amqp://guest:xxxxx@127.0.0.1:{c.amqp_ports[others[0]]}/", log)
        self.assertNotIn("guest:guest", log)
        collector.signal(signal.SIGTERM)
        self.assertEqual(collector.wait(timeout=30), 0, log[-3000:])

    def enterContext_work(self):
        work = tmpdir()
        self.addCleanup(shutil.rmtree, work, True)
        return work


class ScaleOut(ClusterCase):
    """The scale-out layout of the README (a consistent-hash exchange, one
    quorum queue per collector) on the cluster, with one node killed while
    the relay publishes: every record one collector makes of the stream
    comes out, each server's at one collector, and the extras a broken
    session adds stay within its prefetch window."""

    def test_three_collectors_with_a_node_killed_mid_stream(self):
        c = self.cluster
        conn = pika.BlockingConnection(pika.ConnectionParameters("127.0.0.1", c.amqp_ports[1]))
        self.addCleanup(lambda: conn.is_open and conn.close())
        ch = conn.channel()
        for q in scaleout.QUEUES + [scaleout.DEAD]:
            ch.queue_purge(q)
        conn.close()
        seed, accesses = 8, 12000
        work = tmpdir()
        path = capture(os.path.join(work, "stream.jsonl"), accesses, seed, *scaleout.SERVERS)
        with open(path, "rb") as f:
            lines = [(scaleout.host_of(json.loads(l)["remote"]), l) for l in f.read().splitlines()]
        expected = self.reference(work, [l for _, l in lines])

        # Collector i starts at node i and knows the other two.
        collectors = []
        for i, queue in enumerate(scaleout.QUEUES):
            cw = os.path.join(work, f"c{i}")
            os.makedirs(cw)
            others = [c.url(j, auth="") for j in range(3) if j != i]
            collector = Collector(cw, base_settings(cw, input={
                "type": "rabbitmq", "broker_url": c.url(i), "topic": queue, "failover_urls": others}))
            collector.out = os.path.join(cw, "records.jsonl")
            self.addCleanup(collector.stop)
            collectors.append(collector)
        consuming = lambda: all(self.consumers(q) == 1 for q in scaleout.QUEUES)
        self.assertTrue(wait_for(consuming, timeout=60, interval=0.5), [x.log()[-2000:] for x in collectors])

        # The relay publishes through node 1 at a pace that leaves the kill
        # of node 0 in the middle of the stream.
        relay = subprocess.Popen([STREAMGEN, "--amqp", c.url(1), "--exchange", scaleout.EXCHANGE, *scaleout.SERVERS,
                                  "--accesses", str(accesses), "--seed", str(seed), "--rate", "4000"],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            total = lambda: sum(len(read_records(x.out)) for x in collectors)
            self.assertTrue(wait_for(lambda: total() > len(expected) // 5, timeout=60, interval=0.2))
            c.kill(0)
            out, _ = relay.communicate(timeout=120)
            self.assertEqual(relay.returncode, 0, out)
        finally:
            if relay.poll() is None:
                relay.kill()
                relay.wait()
            relay.stdout.close()

        want = record_multiset(expected)
        got = lambda: record_multiset(r for x in collectors for r in read_records(x.out))
        self.assertTrue(wait_for(lambda: not (want - got()), timeout=120, interval=0.5),
                        f"{sum((want - got()).values())} records missing\n"
                        + "\n".join(x.log()[-2000:] for x in collectors))
        outputs = []
        for x in collectors:
            x.signal(signal.SIGTERM)
            self.assertEqual(x.wait(timeout=30), 0, x.log()[-3000:])
            outputs.append(read_records(x.out))
        # The check of test_scaleout, on this test's own outputs.
        scaleout.ScaleOut.assert_one_collector_per_server(self, outputs, {h for h, _ in lines})
        extra = sum((got() - want).values())
        print(f"{self.id()}: {len(expected)} records, {extra} extra", file=sys.stderr)
        self.assertLessEqual(extra, PREFETCH)
        # Collector 0 lost its node, and went on through another: its
        # records are all out.
        self.assertIn("Consume error: message channel closed", collectors[0].log())

    def consumers(self, queue):
        for line in self.cluster.ctl(self.cluster.live()[0], "list_queues", "-q", "--no-table-headers",
                                     "name", "consumers").splitlines():
            name, _, n = line.partition("\t")
            if name == queue:
                return int(n)
        return None

    def reference(self, work, lines):
        """What one collector makes of these capture lines, read from a file."""
        rw = os.path.join(work, "reference")
        os.makedirs(rw)
        path = os.path.join(rw, "capture.jsonl")
        with open(path, "wb") as f:
            f.write(b"".join(l + b"\n" for l in lines))
        collector = Collector(rw, base_settings(rw, input={"type": "file", "path": path}))
        self.addCleanup(collector.stop)
        self.assertEqual(collector.wait(timeout=60), 0, collector.log())
        return read_records(os.path.join(rw, "records.jsonl"))


if __name__ == "__main__":
    unittest.main()
