"""SIGHUP reopens the file output, as log rotation (logrotate's "create")
needs: the file renamed away keeps what was written before, the records
after the signal go to a new file at the path, and across both none is lost
or written twice. In each run mode (UDP, a followed capture file, the
message-queue input) with a file output, with records coming in all along."""

import collections
import json
import os
import signal
import socket
import threading
import time
import unittest

from corvane_testlib import (Collector, capture_line, free_port, login_open_close, read_records, tmpdir,
                             udp_bound, wait_for)
from rabbitmq_broker import RabbitMQ

ACCESSES = 3000
REOPENED = "Received hangup; reopened the file output at "


def access_packets(i):
    return login_open_close(1700000000, 1000 + i, 1000 + i, f"/store/hangup/{i}.root", read=i, write=0)


class Hangup(unittest.TestCase):
    def setUp(self):
        self.work = tmpdir()
        self.out = os.path.join(self.work, "records.jsonl")
        self.rotated = self.out + ".1"

    def start(self, settings):
        settings = dict(settings, output={"type": "file", "path": self.out}, debug=True)
        c = Collector(self.work, settings)
        self.addCleanup(c.stop)
        return c

    def lines(self):
        return read_records(self.rotated) + read_records(self.out)

    def check(self, c):
        """Every access once across the two files, both of them holding some."""
        self.assertTrue(wait_for(lambda: len(self.lines()) >= ACCESSES, timeout=60), c.log()[-3000:])
        c.signal(signal.SIGTERM)
        self.assertEqual(c.wait(timeout=30), 0, c.log()[-3000:])
        names = collections.Counter(r.get("filename") or r.get("file_lfn") for r in self.lines())
        self.assertEqual(len(names), ACCESSES, c.log()[-3000:])
        self.assertEqual(max(names.values()), 1, [n for n, k in names.items() if k > 1][:5])
        self.assertTrue(read_records(self.rotated), "nothing before the rotation")
        self.assertTrue(read_records(self.out), "nothing after the rotation")
        self.assertEqual(c.log().count(REOPENED + self.out), 1, c.log()[-3000:])

    def rotate(self, c):
        os.rename(self.out, self.rotated)
        c.signal(signal.SIGHUP)
        self.assertTrue(wait_for(lambda: REOPENED in c.log(), timeout=20), c.log()[-3000:])

    def test_udp(self):
        port = free_port()
        c = self.start({"listen": {"ip": "127.0.0.1", "port": port}})
        self.assertTrue(wait_for(lambda: udp_bound(port), timeout=30), c.log()[-3000:])
        sent = threading.Event()

        def send():
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                for i in range(ACCESSES):
                    for p in access_packets(i):
                        s.sendto(p, ("127.0.0.1", port))
                    if i % 50 == 49:
                        time.sleep(0.05)  # a steady stream, not a burst
            sent.set()

        t = threading.Thread(target=send)
        t.start()
        self.assertTrue(wait_for(lambda: len(read_records(self.out)) > ACCESSES // 4, timeout=60), c.log()[-3000:])
        self.rotate(c)
        t.join()
        self.check(c)

    def test_capture_file(self):
        cap = os.path.join(self.work, "cap.jsonl")
        with open(cap, "w") as f:
            for i in range(ACCESSES // 2):
                f.write("".join(capture_line(p) + "\n" for p in access_packets(i)))
        c = self.start({"input": {"type": "file", "path": cap, "follow": True}})
        self.assertTrue(wait_for(lambda: len(read_records(self.out)) == ACCESSES // 2, timeout=60), c.log()[-3000:])
        self.rotate(c)
        with open(cap, "a") as f:
            for i in range(ACCESSES // 2, ACCESSES):
                f.write("".join(capture_line(p) + "\n" for p in access_packets(i)))
        self.check(c)

    def test_no_file_output(self):
        # Output to the queue alone: the hang-up is said and changes nothing.
        port = free_port()
        c = Collector(self.work, {"listen": {"ip": "127.0.0.1", "port": port}, "output": {"type": "mq"},
                                  "queue_directory": os.path.join(self.work, "queue"), "debug": True})
        self.addCleanup(c.stop)
        self.assertTrue(wait_for(lambda: udp_bound(port), timeout=30), c.log()[-3000:])
        c.signal(signal.SIGHUP)
        self.assertTrue(wait_for(lambda: "Received hangup; there is no file output to reopen" in c.log(),
                                 timeout=20), c.log()[-3000:])
        self.assertIsNone(c.proc.poll())
        c.signal(signal.SIGTERM)
        self.assertEqual(c.wait(timeout=30), 0, c.log()[-3000:])


class MessageQueueHangup(Hangup):
    """The same rotation while the collector reads envelopes from a queue."""

    QUEUE = "xrootd.hangup"

    @classmethod
    def setUpClass(cls):
        cls.broker = RabbitMQ("hangup", plugins="none")
        cls.addClassCleanup(cls.broker.stop)

    def publish(self, ch, accesses):
        for i in accesses:
            for p in access_packets(i):
                ch.basic_publish("", self.QUEUE, capture_line(p).encode())

    def test_message_queue(self):
        ch = self.broker.channel(self)
        ch.queue_declare(self.QUEUE, durable=True)
        self.publish(ch, range(ACCESSES // 2))
        c = self.start({"input": {"type": "rabbitmq", "topic": self.QUEUE,
                                  "broker_url": f"amqp://guest:guest@127.0.0.1:{self.broker.amqp_port}/"}})
        self.assertTrue(wait_for(lambda: len(read_records(self.out)) == ACCESSES // 2, timeout=60), c.log()[-3000:])
        # The start says where it reads from, without the password.
        self.assertIn(f'msg="Input broker: amqp://guest:xxxxx@127.0.0.1:{self.broker.amqp_port}/"', c.log())
        self.rotate(c)
        self.publish(ch, range(ACCESSES // 2, ACCESSES))
        self.check(c)

    # The other modes are the base class's to run.
    test_udp = test_capture_file = test_no_file_output = None


if __name__ == "__main__":
    unittest.main()
