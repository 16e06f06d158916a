"""The collector reading packet envelopes from a private RabbitMQ queue: the
records are those the capture-file mode makes of the same packets, what cannot
be decoded is dead-lettered while the reader goes on, and a stop leaves no
message ready or unacknowledged."""

import json
import os
import signal
import unittest

import pika

from corvane_testlib import Collector, capture_line, read_records, tmpdir, wait_for
from rabbitmq_broker import RabbitMQ
from test_pipeline import base_settings, write_capture

QUEUE = "xrootd.monitoring"


class MessageQueueInput(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.broker = RabbitMQ("mqin", plugins="none")
        cls.addClassCleanup(cls.broker.stop)

    def channel(self):
        conn = pika.BlockingConnection(pika.ConnectionParameters("127.0.0.1", self.broker.amqp_port))
        self.addCleanup(lambda: conn.is_open and conn.close())
        return conn.channel()

    def declare(self, ch, queue):
        ch.exchange_declare(f"{queue}.dlx", exchange_type="fanout")
        ch.queue_declare(f"{queue}.dead", durable=True)
        ch.queue_bind(f"{queue}.dead", f"{queue}.dlx")
        ch.queue_declare(queue, durable=True, arguments={"x-dead-letter-exchange": f"{queue}.dlx"})

    def settings(self, work, queue, **input_extra):
        inp = {"type": "rabbitmq", "broker_url": f"amqp://guest:guest@127.0.0.1:{self.broker.amqp_port}/",
               "topic": queue}
        inp.update(input_extra)
        return base_settings(work, input=inp, debug=True)

    def test_envelopes_become_capture_records_and_bad_ones_are_dead_lettered(self):
        work = tmpdir()
        capture = os.path.join(work, "capture.jsonl")
        n = 300
        write_capture(capture, n)
        with open(capture) as f:
            lines = [l.strip() for l in f if l.strip()]
        bad = [b"not json at all", b'{"remote": "192.0.2.10:1094", "data": "***not base64***"}',
               b'{"data": "' + b"A" * (2 << 20) + b'"}']
        ch = self.channel()
        self.declare(ch, QUEUE)
        for i, line in enumerate(lines):
            ch.basic_publish("", QUEUE, line.encode())
            if i in (1, 250, 401):
                ch.basic_publish("", QUEUE, bad[[1, 250, 401].index(i)])

        # The same packets from the capture file, for reference.
        ref_work = tmpdir()
        ref = Collector(ref_work, base_settings(ref_work, input={"type": "file", "path": capture}))
        try:
            self.assertEqual(ref.wait(timeout=60), 0, ref.log())
        finally:
            ref.stop()
        expected = read_records(os.path.join(ref_work, "records.jsonl"))
        self.assertEqual(len(expected), n)

        c = Collector(work, self.settings(work, QUEUE))
        try:
            out = os.path.join(work, "records.jsonl")
            wait_for(lambda: os.path.exists(out) and len(read_records(out)) >= n, timeout=60)
            # Acknowledgements are batched: within a second of the last message.
            wait_for(lambda: ch.queue_declare(QUEUE, passive=True).method.message_count == 0, timeout=10)
            c.signal(signal.SIGTERM)
            self.assertEqual(c.wait(timeout=30), 0, c.log())
        finally:
            c.stop()
        log = c.log()
        got = read_records(os.path.join(work, "records.jsonl"))
        # Everything but the time each record was made.
        key = lambda r: json.dumps({k: v for k, v in r.items() if k != "@timestamp"}, sort_keys=True)
        self.assertEqual(sorted(map(key, got)), sorted(map(key, expected)))
        self.assertIn("Collector mode: Reading JSON messages from RabbitMQ queue: " + QUEUE, log)
        self.assertIn("failed to unmarshal JSON", log)
        self.assertIn("failed to decode base64 data", log)
        self.assertIn("larger than the 262144 bytes", log)
        self.assertIn("RabbitMQ reader stopped", log)
        self.assertNotIn("guest:guest", log)

        # Nothing ready, nothing unacknowledged left behind; the three bad
        # bodies went to the dead-letter queue, each once.
        self.assertEqual(ch.queue_declare(QUEUE, passive=True).method.message_count, 0)
        dead = []
        while True:
            m, _, body = ch.basic_get(f"{QUEUE}.dead", auto_ack=True)
            if m is None:
                break
            dead.append(body)
        self.assertEqual(sorted(dead), sorted(bad))


if __name__ == "__main__":
    unittest.main()
