"""Collectors scaled out behind RabbitMQ's consistent-hash exchange, fed by
the stream generator's AMQP mode as a relay would feed them: every server's
packets reach exactly one collector, so together they write what one
collector writes for the whole stream, and a collector stopped and started
again mid-stream loses nothing the broker saw it acknowledge."""

import json
import os
import subprocess
import unittest

from corvane_testlib import STREAMGEN, capture, tmpdir
from rabbitmq_broker import RabbitMQ

EXAMPLES = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                         "examples", "rabbitmq", "scaleout"))


def streamgen(*args):
    return subprocess.run([STREAMGEN, *args], capture_output=True, text=True, timeout=120)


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

    def url(self, password="guest"):
        auth = f"guest:{password}" if password else "guest"
        return f"amqp://{auth}@127.0.0.1:{self.broker.amqp_port}/"

    def test_generator_publishes_capture_lines_routed_by_sender(self):
        work = tmpdir()
        stream = ["--servers", "5", "--accesses", "300", "--seed", "3"]
        with open(capture(os.path.join(work, "c.jsonl"), 300, 3, "--servers", "5"), "rb") as f:
            lines = f.read().splitlines()
        password_file = os.path.join(work, "password")
        with open(password_file, "w") as f:
            f.write("guest\n")
        ch = self.broker.channel(self)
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
