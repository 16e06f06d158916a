"""Brokers that lie or flood, through the real collector with output type
"both". Each case publishes to a fake broker that misbehaves, stops the
collector, and then starts it again on the same queue directory against a
real RabbitMQ: every line of the file output must have been confirmed by the
fake honestly or must reach RabbitMQ, byte for byte. A lie must take nothing
out of the queue's custody, and a flood must not keep the publisher from
publishing."""

import collections
import os
import signal
import sys
import time
import unittest

from corvane_testlib import capture, scrape, wait_for
from fake_brokers import FakeAMQP, FakeSTOMP
from test_amqp_publish import ExchangesCase

VIOLATION = "this channel published only"


class Case:
    def __init__(self, name, mq, fake, log=None, no_log=None, flood=False):
        self.name, self.mq, self.fake = name, mq, fake
        self.log, self.no_log, self.flood = log, no_log, flood


CASES = [
    Case("ack with multiple beyond the last tag", "amqp", lambda: FakeAMQP("ack-multiple-beyond"),
         log="The broker acknowledged delivery tag 9223372036854775808 and all before it, but " + VIOLATION),
    Case("nack with multiple beyond the last tag", "amqp", lambda: FakeAMQP("nack-multiple-beyond"),
         log="The broker rejected delivery tag 9223372036854775808 and all before it, but " + VIOLATION),
    Case("single ack of an unknown tag", "amqp", lambda: FakeAMQP("ack-unknown-single"), no_log=VIOLATION),
    Case("AMQP heartbeat flood", "amqp", lambda: FakeAMQP("heartbeat-flood"), flood=True),
    Case("STOMP receipt for an id never sent", "stomp", lambda: FakeSTOMP("receipt-unknown")),
    Case("STOMP heart-beat flood", "stomp", lambda: FakeSTOMP("heartbeat-flood"), flood=True),
]


class LyingBrokers(ExchangesCase):
    broker_name = "lying"

    def run_case(self, case):
        fake = case.fake()
        self.addCleanup(fake.stop)
        self.mq = case.mq
        cap = capture(os.path.join(self.work, "cap.jsonl"), 150)
        if case.mq == "amqp":
            publisher = {"url": fake.url(), "publish_workers": 1}
        else:
            publisher = {"url": fake.url(), "user": "guest", "password": "guest"}
        c = self.start_collector(cap, publisher)
        # The whole capture read: every record is in the file, so in the
        # queue's custody.
        lines = wait_for(lambda: len(self.lines()) > 0 and self.stable_lines(), timeout=60)
        self.assertTrue(lines, c.log()[-3000:])
        if case.flood:
            # Every record reaches the fake and is confirmed while it still
            # floods the connection.
            wanted = set(lines)
            done = wait_for(lambda: wanted <= set(fake.confirmed), timeout=fake.flood_seconds)
            self.assertTrue(done, f"{len(wanted - set(fake.confirmed))} of {len(wanted)} lines unconfirmed "
                            f"during the flood\n{c.log()[-3000:]}")
            self.assertLess(max(fake.confirmed.values()), fake.flood_until)
        else:
            self.assertTrue(wait_for(lambda: fake.lies > 0, timeout=30), c.log()[-3000:])
            time.sleep(1)  # the collector's answer to the lie, if any
        if case.log:
            self.assertTrue(wait_for(lambda: case.log in c.log(), timeout=10), c.log()[-3000:])
        if case.no_log:
            self.assertNotIn(case.no_log, c.log())
        c.signal(signal.SIGTERM)
        self.assertEqual(c.wait(timeout=30), 0, c.log()[-3000:])
        fake.stop()

        # The same queue directory against a real broker.
        self.mq = "amqp"
        empty = os.path.join(self.work, "empty.jsonl")
        open(empty, "w").close()
        d = self.start_collector(empty, {"url": self.broker.amqp_url(), "publish_workers": 2})
        # Up, so that the stop below finds its signal handling in place.
        self.assertTrue(wait_for(lambda: self.scrapes(d), timeout=30), d.log()[-3000:])
        expected = collections.Counter(l for l in lines if l not in fake.confirmed)

        def arrived():
            self.consumer.drain()
            got = collections.Counter(body for (_, body) in self.consumer.got.elements())
            return not (expected - got)
        ok = wait_for(arrived, timeout=60, interval=0.2)
        got = collections.Counter(body for (_, body) in self.consumer.got.elements())
        missing = sum((expected - got).values())
        self.assertTrue(ok, f"{missing} of {len(expected)} lines left unconfirmed by the fake never reached "
                        f"the broker\n{c.log()[-3000:]}\n{d.log()[-2000:]}")
        self.assertEqual(self.lines(), lines, "the second run wrote records of its own")
        foreign = [b for b in got if b not in set(lines)]
        self.assertEqual(foreign, [])
        print(f"\n{case.name}: {len(lines)} lines, {len(fake.confirmed)} confirmed by the fake, "
              f"{sum(got.values())} delivered by the broker", file=sys.stderr)
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait(timeout=30), 0, d.log()[-3000:])

    @staticmethod
    def scrapes(c):
        try:
            return scrape(c.metrics_port) is not None
        except OSError:
            return False

    def stable_lines(self):
        """The file's lines once they stop growing for a second."""
        first = self.lines()
        time.sleep(1)
        second = self.lines()
        return second if second == first else None


# One test a row, each with a work folder, consumer and collectors of its own.
for _case in CASES:
    setattr(LyingBrokers, "test_" + _case.name.lower().replace(" ", "_").replace("-", "_"),
            lambda self, case=_case: self.run_case(case))


if __name__ == "__main__":
    unittest.main()
