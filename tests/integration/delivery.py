"""What the publishing tests share. Ground truth is the file output of output
type "both": the queue connector takes each message before the file connector
writes it, so every line of the file is a message the durable queue accepted
and must reach the broker byte for byte. Here: a replay that lasts, the
file's lines, a consumer that reconnects when the broker goes away, and a test case
that starts collectors on a replay and compares what arrived with the file."""

import collections
import os
import shutil
import socket
import sys
import threading
import time
import unittest

import pika

from corvane_testlib import Collector, free_port, tmpdir


class Feed:
    """Appends the lines of `src` to `dst` in `parts` parts, one every
    `interval` seconds, in a thread, but never past the parts the test has
    allowed so far: a test that injects faults allows a few more parts with
    each fault, so the replay is running whenever a fault lands however fast
    or slow the machine is, and `finish` lets the rest go."""

    def __init__(self, src, dst, parts=100, interval=0.2, allowed=0):
        with open(src, "rb") as f:
            lines = f.read().splitlines(keepends=True)
        per = max(1, -(-len(lines) // parts))
        self.parts = [b"".join(lines[i:i + per]) for i in range(0, len(lines), per)]
        self.dst, self.interval = dst, interval
        self.written = 0
        self.allowed = allowed
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.written < len(self.parts):
            with self.cond:
                self.cond.wait_for(lambda: self.written < self.allowed)
            with open(self.dst, "ab") as out:
                out.write(self.parts[self.written])
            self.written += 1
            time.sleep(self.interval)

    def allow(self, more):
        with self.cond:
            self.allowed = min(len(self.parts), max(self.allowed, self.written) + more)
            self.cond.notify_all()

    def held(self):
        """Parts not written yet: while any is, the replay has not ended."""
        return len(self.parts) - self.written

    def finish(self, timeout=300):
        with self.cond:
            self.allowed = len(self.parts)
            self.cond.notify_all()
        self.thread.join(timeout)
        return not self.thread.is_alive()


def file_lines(path):
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        data = f.read()
    return data.split(b"\n")[:-1]


def twice(bodies):
    """How many of `bodies` repeat an earlier one: messages that arrived
    more than once, whether or not the file has their line (after a stop,
    the queue may hold messages whose lines were not written yet)."""
    return sum(n - 1 for n in collections.Counter(bodies).values())


def exchange_of(body):
    """The exchange a line belongs on, from its shape: cache and third-party
    copy events by their members, the WLCG forms by their metadata (events)
    or their WLCG members (records)."""
    text = body.decode()
    wlcg = '"metadata":{' in text
    if '"access_count":' in text:
        return "xrd-wlcg-cache-events" if wlcg else "xrd-cache-events"
    if '"tpc_protocol":' in text:
        return "xrd-wlcg-tpc-events" if wlcg else "xrd-tpc-events"
    return "xrd-wlcg-events" if wlcg or '"unique_id":' in text else "corvaned-xrd"


class BrokerConsumer:
    """Takes everything the queues named by `queues` hold, over AMQP with the
    broker's guest account, reconnecting when the broker goes away; `take`
    keeps each message and `count` says how many were kept."""

    def __init__(self, broker):
        self.broker = broker
        self.conn = None

    def queues(self):
        raise NotImplementedError

    def take(self, method, props, body):
        raise NotImplementedError

    def count(self):
        raise NotImplementedError

    def _channel(self):
        if self.conn is None or self.conn.is_closed:
            self.conn = pika.BlockingConnection(pika.ConnectionParameters(
                "127.0.0.1", self.broker.amqp_port, credentials=pika.PlainCredentials("guest", "guest"),
                connection_attempts=30, retry_delay=0.5))
            self.ch = self.conn.channel()
        return self.ch

    def drain(self):
        try:
            ch = self._channel()
            for q in self.queues():
                while True:
                    method, props, body = ch.basic_get(q, auto_ack=True)
                    if method is None:
                        break
                    self.take(method, props, body)
        except (pika.exceptions.AMQPError, OSError):
            self.conn = None
        return self.count()

    def close(self):
        # The broker may have dropped the connection (a fault test): then
        # there is nothing left to close.
        if self.conn is not None and self.conn.is_open:
            try:
                self.conn.close()
            except (pika.exceptions.AMQPError, OSError):
                pass
        self.conn = None


class DeliveryCase(unittest.TestCase):
    """A test of one publisher (`mq`, "amqp" or "stomp") with a private work
    folder, a consumer from `make_consumer`, and the collectors it started
    stopped at its end."""

    mq = None

    def make_consumer(self):
        raise NotImplementedError

    def setUp(self):
        self.work = tmpdir()
        self.addCleanup(shutil.rmtree, self.work, True)
        self.consumer = self.make_consumer()
        self.addCleanup(self.consumer.close)
        self.collectors = []
        self.addCleanup(self._stop_collectors)

    def _stop_collectors(self):
        for c in self.collectors:
            c.stop()

    def start_collector(self, capture_path, publisher, env=None, debug=False):
        """A collector replaying `capture_path` in follow mode to output type
        "both", with `publisher` as the settings of its `mq` section and
        metrics on a port of its own (`metrics_port`)."""
        mport = free_port(socket.SOCK_STREAM)
        settings = {
            "input": {"type": "file", "path": capture_path, "follow": True},
            "output": {"type": "both", "path": os.path.join(self.work, "records.jsonl")},
            "queue_directory": os.path.join(self.work, "queue"),
            "mq": self.mq,
            self.mq: publisher,
            "metrics": {"enable": True, "port": mport},
        }
        if debug:
            settings["debug"] = True
        c = Collector(self.work, settings, env=env)
        c.metrics_port = mport
        self.collectors.append(c)
        return c

    def lines(self):
        return file_lines(os.path.join(self.work, "records.jsonl"))

    def compare(self, lines, received):
        """What the Counter of bodies `received` lacks of `lines` (a count),
        the bodies it has that no line is, and how many it has twice."""
        want = collections.Counter(lines)
        missing = sum((want - received).values())
        foreign = [b for b in received if b not in want]
        dups = sum((received - want).values())
        print(f"\n{self.id()}: {len(lines)} lines, {dups} duplicates", file=sys.stderr)
        return missing, foreign, dups
