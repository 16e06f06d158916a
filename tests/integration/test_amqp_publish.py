"""AMQP publishing through the real collector against a real broker, with the
broker's own faults. Ground truth is the file output of output type "both":
the queue connector writes each message before the file connector, so every
line of the file is a message the durable queue accepted, and every one must
reach a queue bound to its exchange, byte for byte, with content type
"text/plain". Duplicates are allowed (delivery is at least once) and counted;
losses are not."""

import collections
import os
import re
import signal
import sys
import time
import unittest

from corvane_testlib import capture, scrape, wait_for
from delivery import BrokerConsumer, DeliveryCase, Feed, exchange_of
from rabbitmq_broker import RabbitMQ

# The collector's default exchanges, each a durable fanout exchange with one
# durable queue of the same name plus ".q", as the example definitions
# declare them.
DEFINITIONS = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                            "examples", "rabbitmq", "definitions.json"))
EXCHANGES = ["corvaned-xrd", "xrd-cache-events", "xrd-tcp-events", "xrd-tpc-events",
             "xrd-wlcg-events", "xrd-wlcg-cache-events", "xrd-wlcg-tpc-events"]


class Consumer(BrokerConsumer):
    """Takes everything the exchanges' queues hold; remembers what arrived on
    which exchange."""

    def __init__(self, broker):
        super().__init__(broker)
        self.got = collections.Counter()  # (exchange, body) -> times
        self.bad_content_type = []

    def queues(self):
        return [e + ".q" for e in EXCHANGES]

    def take(self, method, props, body):
        self.got[(method.exchange, body)] += 1
        if props.content_type != "text/plain":
            self.bad_content_type.append(props.content_type)

    def count(self):
        return sum(self.got.values())

    def purge(self):
        ch = self._channel()
        for q in self.queues():
            ch.queue_purge(q)


class ExchangesCase(DeliveryCase):
    """AMQP publishing to a private broker of the class's own, named
    `broker_name`, with the collector's exchanges and their queues declared;
    each test starts with the queues empty."""
    mq = "amqp"
    broker_name = None

    @classmethod
    def setUpClass(cls):
        cls.broker = RabbitMQ(cls.broker_name, plugins="none")
        cls.addClassCleanup(cls.broker.stop)
        cls.broker.ctl("import_definitions", DEFINITIONS)

    def make_consumer(self):
        consumer = Consumer(self.broker)
        consumer.purge()
        return consumer


class Publishing(ExchangesCase):
    broker_name = "publish"

    def start(self, capture_path, url=None, env=None, **amqp):
        debug = amqp.pop("debug", False)
        return self.start_collector(
            capture_path, dict({"url": url or self.broker.amqp_url(), "publish_workers": 4}, **amqp),
            env=env, debug=debug)

    def wait_delivered(self, timeout=90, stable=1.0, foreign_ok=0):
        """Waits until every line of the file has arrived, the file has
        stopped growing, and returns the number of duplicates."""
        deadline = time.monotonic() + timeout
        last, since = -1, time.monotonic()
        while time.monotonic() < deadline:
            self.consumer.drain()
            lines = self.lines()
            if len(lines) != last:
                last, since = len(lines), time.monotonic()
            received = collections.Counter(body for (_, body) in self.consumer.got.elements())
            missing = [l for l in set(lines) if received[l] == 0]
            if lines and not missing and time.monotonic() - since >= stable:
                break
            time.sleep(0.2)
        return self.check_delivered(foreign_ok)

    def check_delivered(self, foreign_ok=0):
        lines = self.lines()
        self.assertTrue(lines, "the collector wrote nothing")
        received = collections.Counter()
        for (exchange, body), n in self.consumer.got.items():
            received[body] += n
            self.assertEqual(exchange, exchange_of(body), body[:200])
        missing, foreign, dups = self.compare(lines, received)
        self.assertEqual(missing, 0, f"{missing} of {len(lines)} lines never reached the broker\n"
                         + self.logs())
        self.assertLessEqual(len(foreign), foreign_ok, foreign[:3])
        self.assertEqual(self.consumer.bad_content_type, [])
        return dups

    def logs(self):
        return "\n".join(c.log()[-4000:] for c in self.collectors)

    def wait_log(self, c, text, timeout=60):
        self.assertTrue(wait_for(lambda: text in c.log(), timeout=timeout),
                        f"no {text!r} in the log:\n{c.log()[-4000:]}")

    def published(self, c):
        try:
            return scrape(c.metrics_port).get("corvane_messages_published", 0)
        except OSError:
            return 0

    def stop(self, c, limit=15):
        t0 = time.monotonic()
        c.signal(signal.SIGTERM)
        rc = c.wait(timeout=limit + 5)
        took = time.monotonic() - t0
        self.assertEqual(rc, 0, c.log()[-4000:])
        self.assertLess(took, limit, c.log()[-4000:])
        print(f"\n{self.id()}: stopped in {took:.1f} s", file=sys.stderr)
        return took

    def connection_pids(self):
        out = self.broker.ctl("list_connections", "pid", "client_properties", "--no-table-headers")
        pids = {}
        for line in out.splitlines():
            m = re.match(r"(<[^>]+>)\s.*corvane worker (\d+)", line)
            if m:
                pids[int(m.group(2))] = m.group(1)
        return pids

    # --- the faults ---------------------------------------------------------

    def test_connections_closed_during_a_replay(self):
        src = capture(os.path.join(self.work, "src.jsonl"), 30000)
        cap = os.path.join(self.work, "cap.jsonl")
        open(cap, "w").close()
        c = self.start(cap)
        # The feed runs only as far as each fault allows, so every fault
        # lands while records still arrive, on a fast idle machine and on a
        # slow loaded one alike.
        feed = Feed(src, cap, parts=100, interval=0.2, allowed=10)
        self.assertTrue(wait_for(lambda: self.consumer.drain() > 100, timeout=60), self.logs())
        before = len(self.lines())
        for _ in range(3):
            # Each close finds all four workers connected again.
            self.assertTrue(wait_for(lambda: len(self.connection_pids()) == 4, timeout=60), self.logs())
            feed.allow(8)
            self.broker.ctl("close_all_connections", "fault test")
            self.consumer.drain()
        pids = wait_for(lambda: len(self.connection_pids()) == 4 and self.connection_pids(), timeout=60)
        self.assertTrue(pids, self.logs())
        feed.allow(8)
        self.broker.ctl("close_connection", pids[1], "one worker")
        self.assertTrue(feed.held() > 0, "the replay ended before the faults")
        self.assertGreater(len(self.lines()), before, "no record was written while the faults came")
        self.assertTrue(feed.finish(), "the feed did not end")
        self.wait_delivered()
        self.assertGreaterEqual(c.log().count("Connection closed. Reconnecting..."), 3 * 4 + 1, c.log()[-3000:])
        self.stop(c)

    def test_broker_stopped_and_killed(self):
        cap = os.path.join(self.work, "cap.jsonl")
        open(cap, "w").close()
        c = self.start(cap, persistent=True)
        more = capture(os.path.join(self.work, "more.jsonl"), 5000)
        with open(more, "rb") as src, open(cap, "ab") as dst:
            dst.write(src.read())
        self.assertTrue(wait_for(lambda: self.consumer.drain() > 100, timeout=30), self.logs())
        self.broker.ctl("stop_app")
        time.sleep(2)
        self.broker.ctl("start_app")
        capture(more, 5000, seed=2)
        with open(more, "rb") as src, open(cap, "ab") as dst:
            dst.write(src.read())
        # Nothing is taken from the queues now: what the broker confirmed
        # must survive its crash, as persistent messages in durable queues.
        self.assertTrue(wait_for(lambda: len(self.lines()) > 9000, timeout=30), self.logs())
        time.sleep(2)
        self.broker.kill()
        self.consumer.conn = None
        self.broker.restart()
        self.wait_delivered()
        self.stop(c)

    def test_memory_alarm_then_sigterm(self):
        cap = capture(os.path.join(self.work, "cap.jsonl"), 5000)
        self.broker.ctl("set_vm_memory_high_watermark", "0")
        try:
            c = self.start(cap)
            self.wait_log(c, "no confirms for 30s; republishing", timeout=60)
            # Stopping while the broker reads nothing: the workers' windows
            # stay in the queue's custody, and the stop keeps to its limit.
            self.stop(c, limit=15)
        finally:
            self.broker.ctl("set_vm_memory_high_watermark", "0.4")
        empty = os.path.join(self.work, "empty.jsonl")
        open(empty, "w").close()
        self.start(empty)
        self.wait_delivered()

    def test_refused_messages_back_off(self):
        # Every bound queue full at one message: the broker refuses all the
        # rest, and no acknowledgement comes between two refusals to reset
        # the worker's backoff.
        self.broker.ctl("set_policy", "cap", r"\.q$", '{"max-length":1,"overflow":"reject-publish"}',
                        "--apply-to", "queues")
        try:
            cap = capture(os.path.join(self.work, "cap.jsonl"), 3000)
            c = self.start(cap, publish_workers=1)
            refused = "Worker 0: the broker refused a message"
            self.assertTrue(wait_for(lambda: c.log().count(refused) >= 5, timeout=120), self.logs())
            times = [ts for ts, line in log_times(c.log()) if refused in line]
            gaps = [b - a for a, b in zip(times, times[1:])][1:4]
            self.assertEqual(len(gaps), 3, c.log()[-3000:])
            # A pause is its back-off plus a new channel and a refused
            # publish, which take longer on a loaded machine: each lies
            # between its own step and the next, so the back-off doubles.
            for gap, want in zip(gaps, [2, 4, 8]):
                self.assertGreaterEqual(gap, want - 0.05, gaps)
                self.assertLess(gap, 2 * want, gaps)
        finally:
            self.broker.ctl("clear_policy", "cap")
        # Room made: everything arrives after the current pause (at most 30 s).
        self.wait_delivered(timeout=120)
        self.stop(c)

    def test_kill9_with_messages_in_flight(self):
        cap = capture(os.path.join(self.work, "cap.jsonl"), 20000)
        # The broker reads nothing under a memory alarm, so every worker's
        # window fills and stays unconfirmed until the kill.
        self.broker.ctl("set_vm_memory_high_watermark", "0")
        try:
            c = self.start(cap)
            self.assertTrue(wait_for(lambda: len(self.lines()) > 20000, timeout=60), self.logs())
            time.sleep(2)
            m = scrape(c.metrics_port)
            in_flight = len(self.lines()) - m["corvane_queue_size"] - m["corvane_messages_published"]
            self.assertGreater(in_flight, 4000, m)
            c.proc.kill()
            c.wait()
        finally:
            self.broker.ctl("set_vm_memory_high_watermark", "0.4")
        before = len(self.lines())
        empty = os.path.join(self.work, "empty.jsonl")
        open(empty, "w").close()
        self.start(empty)
        # The queue output writes before the file output, so a kill between
        # the two leaves messages in the queue that the file never got: at
        # most one batch (512) per writer, the record publisher and four
        # g-stream workers.
        dups = self.wait_delivered(foreign_ok=5 * 512)
        self.assertEqual(len(self.lines()), before)
        # A restart sends again at most what was not confirmed: every
        # worker's window, the main queue and the removals not yet done.
        self.assertLessEqual(dups, 4 * 4096 + 1000 + 4 * 256)

    def test_token_file_rotation(self):
        self.broker.ctl("add_user", "corvane", "token-one")
        self.broker.ctl("set_permissions", "-p", "/", "corvane", ".*", ".*", ".*")
        self.addCleanup(lambda: self.broker.ctl("delete_user", "corvane", check=False))
        token = os.path.join(self.work, "token")
        with open(token, "w") as f:
            f.write("token-one\n")
        cap = os.path.join(self.work, "cap.jsonl")
        capture(cap, 2000)
        c = self.start(cap, url=f"amqp://127.0.0.1:{self.broker.amqp_port}/", token_location=token,
                       debug=True)
        self.wait_delivered()
        self.broker.ctl("change_password", "corvane", "token-two")
        with open(token, "w") as f:
            f.write("token-two\n")
        t0 = time.monotonic()
        self.wait_log(c, "AMQP worker pool restarted", timeout=15)
        self.assertLess(time.monotonic() - t0, 12)
        # Only the new token opens connections now.
        self.broker.ctl("close_all_connections", "after rotation")
        more = capture(os.path.join(self.work, "more.jsonl"), 2000, seed=3)
        with open(more, "rb") as src, open(cap, "ab") as dst:
            dst.write(src.read())
        self.wait_delivered()
        self.assertNotIn("token-", c.log())
        self.stop(c)

    def test_amqps_with_the_test_ca(self):
        url = f"amqps://guest:guest@localhost:{self.broker.amqps_port}/"
        cap = capture(os.path.join(self.work, "cap.jsonl"), 2000)
        bad = self.start(cap, url=url, env={"SSL_CERT_FILE": self.broker.untrusted_ca})
        self.wait_log(bad, "Failed to connect. Retrying:")
        self.assertTrue(wait_for(lambda: len(self.lines()) > 1000, timeout=30))
        time.sleep(1)
        self.assertEqual(self.consumer.drain(), 0)
        self.stop(bad)
        empty = os.path.join(self.work, "empty.jsonl")
        open(empty, "w").close()
        self.start(empty, url=url, env={"SSL_CERT_FILE": self.broker.ca})
        self.wait_delivered()


def log_times(text):
    """(seconds, line) for each log line, from its time stamp."""
    out = []
    for line in text.splitlines():
        m = re.match(r'time="\d{4}-\d\d-\d\dT(\d\d):(\d\d):(\d\d(?:\.\d+)?)Z"', line)
        if m:
            out.append((int(m.group(1)) * 3600 + int(m.group(2)) * 60 + float(m.group(3)), line))
    return out


if __name__ == "__main__":
    unittest.main()
