"""STOMP publishing through the real collector to ActiveMQ Classic, the
broker family of the WLCG messaging service. Ground truth is the file output
of output type "both": every line of the file entered the durable queue and
must reach a durable subscriber of the topic byte for byte (ActiveMQ drops
topic messages nobody subscribes to, so the subscription comes first); the
first occurrences keep the queue's order; duplicates are counted."""

import collections
import os
import re
import signal
import time
import unittest

from activemq_broker import ActiveMQ, DurableSubscriber
from corvane_testlib import capture, scrape, tmpdir, wait_for
from delivery import DeliveryCase, Feed, exchange_of, twice


def published(c):
    try:
        return scrape(c.metrics_port).get("corvane_messages_published", 0)
    except OSError:
        return 0


class ActiveMQPublishing(DeliveryCase):
    mq = "stomp"

    @classmethod
    def setUpClass(cls):
        cls.broker = ActiveMQ("stomp")
        cls.addClassCleanup(cls.broker.stop)

    def make_consumer(self):
        # A topic and a subscription of each test's own.
        self.topic = "corvane." + self._testMethodName
        return DurableSubscriber(self.broker, "/topic/" + self.topic, self._testMethodName)

    def start(self, capture_path, url=None, env=None, **stomp):
        return self.start_collector(
            capture_path, dict({"url": url or f"127.0.0.1:{self.broker.stomp_port}", "user": self.broker.user,
                                "password": self.broker.password, "topic": self.topic}, **stomp), env=env)

    def got(self):
        return self.consumer.bodies()

    def wait_delivered(self, c, lines=None, timeout=90):
        def done():
            self.consumer.drain()
            want = lines if lines is not None else self.lines()
            got = set(self.got())
            return bool(want) and all(l in got for l in want)
        ok = wait_for(done, timeout=timeout, interval=0.2)
        time.sleep(0.5)
        self.consumer.drain()
        return self.check(c, ok, lines)

    def check(self, c, ok=True, lines=None):
        lines = lines if lines is not None else self.lines()
        missing, foreign, dups = self.compare(lines, collections.Counter(self.got()))
        self.assertTrue(ok and missing == 0, f"{missing} of {len(lines)} lines never arrived\n{c.log()[-3000:]}")
        self.assertEqual(foreign, [])
        # First occurrences in the order the queue took them (the record
        # publisher's lines: g-stream events are written by other threads).
        def records(seq):
            return [b for b in dict.fromkeys(seq) if exchange_of(b) in ("corvaned-xrd", "xrd-wlcg-events")]
        self.assertEqual(records(self.got()), records(lines))
        return dups

    def test_replay_reaches_a_durable_subscriber_byte_for_byte(self):
        src = capture(os.path.join(self.work, "src.jsonl"), 3000)
        c = self.start(src)
        self.wait_delivered(c)
        self.assertNotIn("Failed to publish message:", c.log())

    def test_broker_restarted_mid_stream_with_persistent_messages_loses_nothing(self):
        src = capture(os.path.join(self.work, "src.jsonl"), 3000)
        live = os.path.join(self.work, "live.jsonl")
        open(live, "w").close()
        feed = Feed(src, live, parts=60, interval=0.1, allowed=10)
        c = self.start(live, persistent=True)
        self.assertTrue(wait_for(lambda: len(self.lines()) > 100, timeout=60), c.log())
        # The subscriber is away while the broker restarts: what the broker
        # receipted for it must be on its disk.
        self.consumer.close()
        feed.allow(8)
        self.broker.restart()
        before = len(self.lines())
        feed.allow(4)
        self.assertTrue(wait_for(lambda: len(self.lines()) > before, timeout=30),
                        "no record was written after the restart")
        self.assertTrue(feed.held() > 0, "the replay ended before the restart")
        self.assertTrue(feed.finish(), "the feed did not end")
        self.wait_delivered(c)
        self.assertIn("Failed to reconnect, retrying:", c.log())

    def test_sigterm_then_restart_loses_nothing_and_sends_nothing_twice(self):
        # The signal comes while the publisher is busy, so that SENDs are
        # out without their receipts (hundreds here; handed back as they
        # were, they came twice).
        src = capture(os.path.join(self.work, "src.jsonl"), 12000)
        c = self.start(src, persistent=True)
        self.assertTrue(wait_for(lambda: published(c) > 3000, timeout=60, interval=0.01), c.log())
        c.signal(signal.SIGTERM)
        self.assertEqual(c.wait(timeout=20), 0, c.log())
        first_run = list(self.lines())
        empty = os.path.join(self.work, "empty.jsonl")
        open(empty, "w").close()
        c2 = self.start(empty, persistent=True)
        self.assertTrue(wait_for(lambda: self.consumer.drain() >= 0 and
                                 all(l in set(self.got()) for l in first_run), timeout=90), c2.log()[-3000:])
        # The stop read the receipts on their way before it handed the rest
        # back: the restart sends nothing twice.
        time.sleep(1)
        self.consumer.drain()
        self.assertEqual(twice(self.got()), 0, "a clean stop and start sent messages twice")

    def test_kill_9_then_restart_loses_nothing(self):
        src = capture(os.path.join(self.work, "src.jsonl"), 3000)
        c = self.start(src, persistent=True)
        wait_for(lambda: len(self.lines()) > 1000, timeout=30)
        c.proc.kill()
        c.proc.wait()
        first_run = list(self.lines())
        empty = os.path.join(self.work, "empty.jsonl")
        open(empty, "w").close()
        c2 = self.start(empty)
        # Only that every line arrives: messages the queue took just before
        # the kill, whose lines the file output had not written yet, arrive
        # too.
        self.assertTrue(wait_for(lambda: self.consumer.drain() >= 0 and
                                 all(l in set(self.got()) for l in first_run), timeout=90), c2.log()[-3000:])

    def test_wrong_password_is_one_clear_error_retried_every_5_s(self):
        empty = os.path.join(self.work, "empty.jsonl")
        open(empty, "w").close()
        c = self.start(empty, password="wrong-password")
        self.assertTrue(wait_for(lambda: c.log().count("Failed to reconnect, retrying:") >= 3, timeout=30), c.log())
        log = c.log()
        lines = [l for l in log.splitlines() if "Failed to reconnect, retrying:" in l]
        # ActiveMQ repeats its message as the ERROR frame's body: said once.
        self.assertTrue(lines[0].endswith(
            'msg="Failed to reconnect, retrying: STOMP broker refused the connection: User name '
            f'[{self.broker.user}] or password is invalid."'), lines[0])
        stamps = [time.mktime(time.strptime(re.search(r'time="([^.]+)', l).group(1), "%Y-%m-%dT%H:%M:%S"))
                  for l in lines]
        self.assertTrue(all(b - a >= 4 for a, b in zip(stamps, stamps[1:])), lines)
        self.assertNotIn("wrong-password", log)

    def test_tls_with_the_test_ca(self):
        src = capture(os.path.join(self.work, "src.jsonl"), 200)
        c = self.start(src, url=f"stomp+ssl://localhost:{self.broker.stomps_port}",
                       env={"SSL_CERT_FILE": self.broker.ca})
        self.wait_delivered(c)

    def test_tls_without_a_trusted_ca_is_refused(self):
        src = capture(os.path.join(self.work, "src.jsonl"), 50)
        # The system's trust store, which does not hold the test CA.
        c = self.start(src, url=f"stomp+ssl://localhost:{self.broker.stomps_port}",
                       env={"SSL_CERT_FILE": "/etc/ssl/certs/ca-certificates.crt"})
        self.assertTrue(wait_for(lambda: c.log().count("Failed to reconnect, retrying:") >= 2, timeout=30), c.log())
        self.assertIn("failed to connect using TLS: certificate verify failed", c.log())
        self.assertEqual(self.consumer.drain(), 0)


if __name__ == "__main__":
    unittest.main()
