"""Every way the collector stops, through the real binary with output type
"both" publishing to a real broker: the end of a capture, SIGTERM while
publishing, SIGTERM while the broker blocks publishers (a memory alarm), and
a fatal line once the queue is open. Each shows its exit status, that the
process had no thread left but the main one when main returned, and that
nothing the queue accepted was lost: a second run on the same queue
directory delivers every line of the file output that the broker had not
received yet."""

import collections
import os
import signal
import socket
import time
import unittest

from corvane_testlib import Collector, capture, free_port, scrape, wait_for
from fake_brokers import FakeAMQP
from test_amqp_publish import ExchangesCase

ALONE = "threads left: 1"


class Stopping(ExchangesCase):
    broker_name = "stopping"

    def start(self, cap=None, url=None, follow=True, udp_port=None, workers=2):
        """A collector in debug mode (for its last line) on the case's queue
        directory and file output, reading `cap` or, with `udp_port`,
        listening there."""
        mport = free_port(socket.SOCK_STREAM)
        settings = {
            "output": {"type": "both", "path": os.path.join(self.work, "records.jsonl")},
            "queue_directory": os.path.join(self.work, "queue"),
            "mq": "amqp",
            "amqp": {"url": url or self.broker.amqp_url(), "publish_workers": workers, "persistent": True},
            "metrics": {"enable": True, "port": mport},
            "debug": True,
        }
        if udp_port is None:
            settings["input"] = {"type": "file", "path": cap, "follow": follow}
        else:
            settings["listen"] = {"ip": "127.0.0.1", "port": udp_port}
        c = Collector(self.work, settings)
        c.metrics_port = mport
        self.collectors.append(c)
        return c

    def up(self, c):
        def scrapes():
            try:
                return scrape(c.metrics_port) is not None
            except OSError:
                return False
        self.assertTrue(wait_for(scrapes, timeout=30), c.log()[-3000:])

    def finish(self, c, rc, stop_signal=True, limit=20):
        if stop_signal:
            c.signal(signal.SIGTERM)
        got = c.wait(timeout=limit)
        self.assertEqual(got, rc, c.log()[-3000:])
        self.assertIn(ALONE, c.log(), c.log()[-3000:])

    def delivered_all(self):
        """A second run on the same queue directory: every line reaches the
        broker."""
        lines = self.lines()
        self.assertTrue(lines)
        empty = os.path.join(self.work, "empty.jsonl")
        open(empty, "w").close()
        d = self.start(empty)
        self.up(d)
        want = collections.Counter(lines)

        def arrived():
            self.consumer.drain()
            got = collections.Counter(body for (_, body) in self.consumer.got.elements())
            return not (want - got)
        ok = wait_for(arrived, timeout=90, interval=0.2)
        got = collections.Counter(body for (_, body) in self.consumer.got.elements())
        self.assertTrue(ok, f"{sum((want - got).values())} of {len(lines)} lines never reached the broker\n"
                        + d.log()[-3000:])
        self.assertEqual(self.lines(), lines, "the second run wrote records of its own")
        self.finish(d, 0)

    def test_end_of_capture(self):
        cap = capture(os.path.join(self.work, "cap.jsonl"), 2000)
        c = self.start(cap, follow=False)
        self.finish(c, 0, stop_signal=False, limit=60)
        self.delivered_all()

    def test_sigterm_while_publishing(self):
        cap = capture(os.path.join(self.work, "cap.jsonl"), 5000)
        c = self.start(cap)
        self.assertTrue(wait_for(lambda: self.consumer.drain() > 100, timeout=60), c.log()[-3000:])
        self.finish(c, 0)
        self.delivered_all()

    def test_sigterm_during_a_memory_alarm(self):
        cap = capture(os.path.join(self.work, "cap.jsonl"), 2000)
        self.broker.ctl("set_vm_memory_high_watermark", "0")
        try:
            c = self.start(cap)
            self.assertTrue(wait_for(lambda: len(self.lines()) > 1000, timeout=60), c.log()[-3000:])
            t0 = time.monotonic()
            self.finish(c, 0, limit=25)
            self.assertLess(time.monotonic() - t0, 20, c.log()[-3000:])
        finally:
            self.broker.ctl("set_vm_memory_high_watermark", "0.4")
        self.delivered_all()

    def test_fatal_line_after_the_queue_is_open(self):
        # A first run leaves every record in the queue: its broker never
        # confirms anything.
        fake = FakeAMQP("ack-unknown-single")
        self.addCleanup(fake.stop)
        cap = capture(os.path.join(self.work, "cap.jsonl"), 300)
        c = self.start(cap, url=fake.url(), workers=1)
        self.assertTrue(wait_for(lambda: fake.lies > 0 and len(self.lines()) > 200, timeout=60), c.log()[-3000:])
        time.sleep(1)
        self.finish(c, 0)
        # The second run opens the same queue and then cannot listen: its UDP
        # port is taken.
        busy = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        busy.bind(("127.0.0.1", 0))
        self.addCleanup(busy.close)
        f = self.start(url=fake.url(), udp_port=busy.getsockname()[1], workers=1)
        self.finish(f, 1, stop_signal=False, limit=30)
        self.assertIn("level=fatal", f.log())
        fake.stop()
        self.delivered_all()


if __name__ == "__main__":
    unittest.main()
