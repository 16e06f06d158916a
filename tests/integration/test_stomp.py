"""STOMP publishing through the real collector to RabbitMQ's STOMP plugin.
Ground truth is the file output of output type "both": every line of the file
entered the durable queue and must reach a queue bound to amq.topic with the
topic's routing key, byte for byte; the first occurrences keep the queue's
order; duplicates are counted."""

import collections
import os
import signal
import time
import unittest

from corvane_testlib import capture, scrape, tmpdir, wait_for
from delivery import BrokerConsumer, DeliveryCase, Feed, exchange_of, twice
from rabbitmq_broker import RabbitMQ

ROUTING_KEY = "xrootd.corvane"
QUEUE = "stomp-test.q"


def published(c):
    try:
        return scrape(c.metrics_port).get("corvane_messages_published", 0)
    except OSError:
        return 0


class Consumer(BrokerConsumer):
    def __init__(self, broker):
        super().__init__(broker)
        self.got = []  # bodies in arrival order

    def queues(self):
        return [QUEUE]

    def take(self, method, props, body):
        self.got.append(body)

    def count(self):
        return len(self.got)

    def declare(self):
        ch = self._channel()
        # A quorum queue keeps even transient messages across a restart of
        # the broker's application, so what the broker receipted stays.
        ch.queue_declare(QUEUE, durable=True, arguments={"x-queue-type": "quorum"})
        ch.queue_bind(QUEUE, "amq.topic", ROUTING_KEY)
        ch.queue_purge(QUEUE)



class StompPublishing(DeliveryCase):
    mq = "stomp"

    @classmethod
    def setUpClass(cls):
        cls.broker = RabbitMQ("stomp")
        cls.addClassCleanup(cls.broker.stop)

    def make_consumer(self):
        consumer = Consumer(self.broker)
        consumer.declare()
        return consumer

    def start(self, capture_path, url=None, env=None, **stomp):
        return self.start_collector(
            capture_path, dict({"url": url or f"127.0.0.1:{self.broker.stomp_port}", "user": "guest",
                                "password": "guest"}, **stomp), env=env)

    def wait_delivered(self, c, timeout=90):
        def done():
            self.consumer.drain()
            lines = self.lines()
            got = set(self.consumer.got)
            return bool(lines) and all(l in got for l in lines)
        ok = wait_for(done, timeout=timeout, interval=0.2)
        time.sleep(0.5)
        self.consumer.drain()
        return self.check(c, ok)

    def check(self, c, ok=True):
        lines = self.lines()
        missing, foreign, dups = self.compare(lines, collections.Counter(self.consumer.got))
        self.assertTrue(ok and missing == 0, f"{missing} of {len(lines)} lines never arrived\n{c.log()[-3000:]}")
        self.assertEqual(foreign, [])
        # First occurrences in the order the queue took them. Records and
        # g-stream events reach the queue from different threads, which
        # write the file after the queue each, so only one writer's lines
        # are in the same order in both: the record publisher's.
        def records(seq):
            return [b for b in dict.fromkeys(seq) if exchange_of(b) in ("corvaned-xrd", "xrd-wlcg-events")]
        self.assertEqual(records(self.consumer.got), records(lines))
        return dups

    def test_plain_replay_with_connections_closed_under_it(self):
        src = capture(os.path.join(self.work, "src.jsonl"), 3000)
        live = os.path.join(self.work, "live.jsonl")
        open(live, "w").close()
        # The feed runs only as far as each close allows, so both closes land
        # while records are being published, on a fast idle machine and on a
        # slow loaded one alike.
        feed = Feed(src, live, parts=60, interval=0.1, allowed=10)
        c = self.start(live)
        self.assertTrue(wait_for(lambda: len(self.lines()) > 100, timeout=60), c.log())
        for _ in range(2):
            feed.allow(8)
            self.broker.ctl("close_all_connections", "fault test")
            # The close itself can take longer than the parts it let through
            # (the broker's command line is slow to start), so what comes
            # after it is let through only now.
            before = len(self.lines())
            feed.allow(4)
            self.assertTrue(wait_for(lambda: len(self.lines()) > before, timeout=30),
                            "no record was written after the close")
        self.assertTrue(feed.held() > 0, "the replay ended before the faults")
        self.assertTrue(feed.finish(), "the feed did not end")
        self.wait_delivered(c)
        self.assertIn("Failed to publish message:", c.log())
        m = scrape(c.metrics_port)
        self.assertGreaterEqual(m["corvane_messages_published"], len(self.lines()))

    def test_broker_app_stopped_and_started(self):
        src = capture(os.path.join(self.work, "src.jsonl"), 800)
        c = self.start(src)
        time.sleep(1)
        self.broker.ctl("stop_app")
        time.sleep(2)
        self.broker.ctl("start_app")
        self.wait_delivered(c)

    def test_sigterm_saves_what_has_no_receipt_and_a_restart_sends_it(self):
        # The signal comes while the publisher is busy, so that SENDs are
        # out without their receipts (hundreds here; handed back as they
        # were, they came twice).
        src = capture(os.path.join(self.work, "src.jsonl"), 12000)
        c = self.start(src)
        self.assertTrue(wait_for(lambda: published(c) > 3000, timeout=60, interval=0.01), c.log())
        c.signal(signal.SIGTERM)
        self.assertEqual(c.wait(timeout=20), 0, c.log())
        first_run = list(self.lines())
        empty = os.path.join(self.work, "empty.jsonl")
        open(empty, "w").close()
        c2 = self.start(empty)
        self.assertTrue(wait_for(lambda: self.consumer.drain() >= 0 and
                                 all(l in set(self.consumer.got) for l in first_run), timeout=60), c2.log())
        # The stop read the receipts on their way before it handed the rest
        # back: the restart sends nothing twice.
        time.sleep(1)
        self.consumer.drain()
        self.assertEqual(twice(self.consumer.got), 0, "a clean stop and start sent messages twice")

    def test_kill_9_then_restart_loses_nothing(self):
        src = capture(os.path.join(self.work, "src.jsonl"), 3000)
        c = self.start(src)
        wait_for(lambda: len(self.lines()) > 1000, timeout=30)
        c.proc.kill()
        c.proc.wait()
        first_run = list(self.lines())
        empty = os.path.join(self.work, "empty.jsonl")
        open(empty, "w").close()
        c2 = self.start(empty)
        self.assertTrue(wait_for(lambda: self.consumer.drain() >= 0 and
                                 all(l in set(self.consumer.got) for l in first_run), timeout=60), c2.log())

    def test_a_full_reject_publish_queue_backs_off_and_loses_nothing(self):
        ch = self.consumer._channel()
        ch.queue_declare("stomp-capped.q", arguments={"x-max-length": 20, "x-overflow": "reject-publish"})
        ch.queue_bind("stomp-capped.q", "amq.topic", ROUTING_KEY)
        self.addCleanup(lambda: self.consumer._channel().queue_delete("stomp-capped.q"))
        src = capture(os.path.join(self.work, "src.jsonl"), 300)
        c = self.start(src)
        self.assertTrue(wait_for(lambda: "Failed to publish message:" in c.log(), timeout=20), c.log())
        time.sleep(8)
        # Pauses of 1, 2 and 4 s between tries: a handful of failures, no storm.
        failures = c.log().count("Failed to publish message:")
        self.assertLessEqual(failures, 6, c.log()[-3000:])
        self.consumer._channel().queue_delete("stomp-capped.q")
        self.wait_delivered(c, timeout=60)

    def test_a_memory_alarm_stalls_sends_which_then_resume(self):
        src = capture(os.path.join(self.work, "src.jsonl"), 600)
        live = os.path.join(self.work, "live.jsonl")
        open(live, "w").close()
        self.broker.ctl("set_vm_memory_high_watermark", "0")
        self.addCleanup(lambda: self.broker.ctl("set_vm_memory_high_watermark", "0.4", check=False))
        c = self.start(live)
        with open(src, "rb") as f, open(live, "ab") as out:
            out.write(f.read())
        self.assertTrue(wait_for(lambda: len(self.lines()) > 0, timeout=20))
        time.sleep(2)
        # What the broker read before it stopped reading may pass; then
        # nothing does while the alarm lasts.
        stalled = self.consumer.drain()
        time.sleep(3)
        self.assertEqual(self.consumer.drain(), stalled)
        self.assertLess(stalled, len(self.lines()))
        self.broker.ctl("set_vm_memory_high_watermark", "0.4")
        self.wait_delivered(c)

    def test_wrong_passcode_is_retried_with_a_clear_error(self):
        empty = os.path.join(self.work, "empty.jsonl")
        open(empty, "w").close()
        c = self.start(empty, password="wrong")
        self.assertTrue(wait_for(lambda: c.log().count("Failed to reconnect, retrying:") >= 2, timeout=20), c.log())
        self.assertIn("STOMP broker refused the connection", c.log())
        self.assertNotIn("wrong", c.log())

    def test_tls_with_the_test_ca_and_a_client_certificate(self):
        src = capture(os.path.join(self.work, "src.jsonl"), 200)
        c = self.start(src, url=f"stomp+ssl://localhost:{self.broker.stomps_port}",
                       env={"SSL_CERT_FILE": self.broker.ca})
        self.wait_delivered(c)
        c.stop()
        self.consumer.declare()
        self.consumer.got = []
        self.work = tmpdir()
        c = self.start(src, url=f"stomp+ssl://localhost:{self.broker.stomps_port}", user="", password="",
                       cert=self.broker.client_cert, certkey=self.broker.client_key,
                       env={"SSL_CERT_FILE": self.broker.ca})
        self.wait_delivered(c)

    def test_an_untrusted_broker_is_refused_and_retried(self):
        src = capture(os.path.join(self.work, "src.jsonl"), 50)
        c = self.start(src, url=f"stomp+ssl://localhost:{self.broker.stomps_port}",
                       env={"SSL_CERT_FILE": self.broker.untrusted_ca})
        self.assertTrue(wait_for(lambda: "certificate verify failed" in c.log(), timeout=20), c.log())
        self.assertEqual(self.consumer.drain(), 0)


if __name__ == "__main__":
    unittest.main()
