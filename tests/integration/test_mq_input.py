"""The collector reading packet envelopes from a private RabbitMQ queue: the
records are those the capture-file mode makes of the same packets, what cannot
be decoded is dead-lettered while the reader goes on, a broken session (its
connection closed, its queue deleted or not there yet) is taken up again
without losing an envelope, and a stop leaves no message ready or
unacknowledged."""

import json
import os
import signal
import time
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
        return self.broker.channel(self)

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

    def run_until_drained(self, work, ch, queue, n, settings, timeout, env=None):
        """A collector run until n records are out and the queue is empty, then stopped."""
        c = Collector(work, settings, env=env)
        try:
            out = os.path.join(work, "records.jsonl")
            wait_for(lambda: os.path.exists(out) and len(read_records(out)) >= n, timeout=timeout)
            # Acknowledgements are batched: within a second of the last message.
            wait_for(lambda: ch.queue_declare(queue, passive=True).method.message_count == 0, timeout=10)
            c.signal(signal.SIGTERM)
            self.assertEqual(c.wait(timeout=30), 0, c.log())
        finally:
            c.stop()
        return c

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

        began = int(time.time())
        c = self.run_until_drained(work, ch, QUEUE, n, self.settings(work, QUEUE), timeout=60)
        ended = int(time.time()) + 1
        log = c.log()
        got = read_records(os.path.join(work, "records.jsonl"))
        # Everything but what the collector's clock gives: the times of these
        # records are when the open and the close were seen, and each run
        # has its own (two runs a second boundary apart differed).
        clock = ("@timestamp", "start_time", "end_time", "operation_time")
        key = lambda r: json.dumps({k: v for k, v in r.items() if k not in clock}, sort_keys=True)
        self.assertEqual(sorted(map(key, got)), sorted(map(key, expected)))
        for r in got:
            self.assertTrue(began <= r["start_time"] <= r["end_time"] <= ended, r)
            self.assertEqual(r["operation_time"], r["end_time"] - r["start_time"], r)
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

    def depths(self, queue):
        """(ready, unacknowledged) as the broker counts them, None while the
        queue does not exist."""
        out = self.broker.ctl("list_queues", "-q", "--no-table-headers", "name", "messages_ready",
                              "messages_unacknowledged")
        for line in out.splitlines():
            name, _, counts = line.partition("\t")
            if name == queue:
                ready, unacked = counts.split("\t")
                return int(ready), int(unacked)
        return None

    def end_reader_connection(self, queue, action):
        """Ends the collector's consuming connection P from the broker's side
        with the Erlang `action`, in one call; returns how many of the queue's
        messages were delivered and unacknowledged at that moment, and on how
        many connections it acted."""
        out = self.broker.ctl("eval", f'''
            {{ok, Q}} = rabbit_amqqueue:lookup(rabbit_misc:r(<<"/">>, queue, <<"{queue}">>)),
            [{{messages_unacknowledged, U}}] = rabbit_amqqueue:info(Q, [messages_unacknowledged]),
            Mine = [P || P <- rabbit_networking:connections(),
                         lists:member({{<<"connection_name">>, longstr, <<"corvane packet reader">>}},
                                      proplists:get_value(client_properties,
                                          rabbit_networking:connection_info(P, [client_properties]), []))],
            [{action} || P <- Mine],
            io:format("~b ~b~n", [U, length(Mine)]).''')
        unacked, ended = out.split()[:2]
        return int(unacked), int(ended)

    def wait_all_out(self, c, queue, n, timeout):
        """Until the accesses 1..n are all in the output (a redelivered
        envelope may add a record twice) and the broker holds nothing of the
        queue, ready or unacknowledged."""
        out = os.path.join(c.workdir, "records.jsonl")
        ids = lambda: {int(r["filename"][7:]) for r in read_records(out)}
        self.assertTrue(wait_for(lambda: ids() == set(range(1, n + 1)), timeout=timeout),
                        f"{len(ids())} of {n} accesses out\n{self.summary(c.log())}")
        # Acknowledgements are batched: within a second of the last message.
        self.assertEqual(wait_for(lambda: self.depths(queue) == (0, 0), timeout=15, interval=0.2) and
                         self.depths(queue), (0, 0))

    def stop_collector(self, c, ch, queue):
        c.signal(signal.SIGTERM)
        self.assertEqual(c.wait(timeout=30), 0, c.log())
        # Nothing handed back at the end either, and nothing good dead-lettered.
        self.assertEqual(ch.queue_declare(queue, passive=True).method.message_count, 0)
        self.assertEqual(ch.queue_declare(f"{queue}.dead", passive=True).method.message_count, 0)

    @staticmethod
    def summary(log):
        """The log without its debug lines, which are many."""
        return "\n".join(l for l in log.splitlines() if "level=debug" not in l)[-6000:]

    def declare_and_drain(self, c, queue, first, last):
        """The queue declared (again) under the running collector, the
        accesses first..last published to it: the collector consumes them
        all, and 1..last are out when it is stopped."""
        ch = self.channel()
        self.declare(ch, queue)
        self.publish_accesses(ch, queue, first, last - first + 1)
        self.wait_all_out(c, queue, last, timeout=30)
        self.stop_collector(c, ch, queue)

    def wait_log(self, c, text, timeout, count=1):
        self.assertTrue(wait_for(lambda: c.log().count(text) >= count, timeout=timeout),
                        f"no {text!r} (x{count}) in the log:\n{self.summary(c.log())}")

    def publish_accesses(self, ch, queue, first, count):
        from corvane_testlib import login_open_close
        from test_pipeline import SERVER_START
        for i in range(first, first + count):
            for p in login_open_close(SERVER_START, user_id=i, file_id=i, lfn=f"/data/f{i}", read=i, write=0):
                ch.basic_publish("", queue, capture_line(p).encode())

    def test_token_file_is_trimmed_and_read_again_at_every_connect(self):
        queue = "mq.token"
        work = tmpdir()
        token = os.path.join(work, "token")
        self.broker.ctl("add_user", "corvane", "first-token")
        self.addCleanup(lambda: self.broker.ctl("delete_user", "corvane", check=False))
        self.broker.ctl("set_permissions", "-p", "/", "corvane", ".*", ".*", ".*")
        with open(token, "w") as f:
            f.write("first-token\n")
        ch = self.channel()
        self.declare(ch, queue)
        self.publish_accesses(ch, queue, 1, 5)
        c = Collector(work, self.settings(work, queue, broker_url=f"amqp://127.0.0.1:{self.broker.amqp_port}/",
                                          token_location=token))
        out = os.path.join(work, "records.jsonl")
        count = lambda: len(read_records(out)) if os.path.exists(out) else 0
        try:
            wait_for(lambda: count() >= 5, timeout=30)
            # Let the periodic acknowledgement (within a second) settle them,
            # or the broker rightly delivers them again after the close.
            time.sleep(2.5)
            # Rotated: the broker takes only the new token, and the reader's
            # next session (after the broker drops this one) must use it.
            self.broker.ctl("change_password", "corvane", "second-token")
            with open(token, "w") as f:
                f.write("  second-token\n")
            self.broker.ctl("close_all_connections", "rotated")
            ch = self.channel()
            self.publish_accesses(ch, queue, 6, 5)
            wait_for(lambda: count() >= 10, timeout=30)
            c.signal(signal.SIGTERM)
            self.assertEqual(c.wait(timeout=30), 0, c.log())
        finally:
            c.stop()
        log = c.log()
        self.assertEqual(sorted(int(r["filename"][7:]) for r in read_records(out)), list(range(1, 11)))
        self.assertIn("Consume error: message channel closed", log)
        self.assertIn("Connecting to RabbitMQ: amqp://corvane:xxxxx@127.0.0.1", log)
        self.assertNotIn("first-token", log)
        self.assertNotIn("second-token", log)
        self.assertEqual(ch.queue_declare(queue, passive=True).method.message_count, 0)

    def test_stalled_packet_loop_keeps_the_session(self):
        # Longer than the broker waits for a silent client (two heartbeat
        # intervals of 10 s), with more messages than the prefetch window.
        queue = "mq.stall"
        work = tmpdir()
        ch = self.channel()
        self.declare(ch, queue)
        n = 800
        self.publish_accesses(ch, queue, 1, n)
        c = self.run_until_drained(work, ch, queue, n, self.settings(work, queue), timeout=90,
                                   env={"CORVANE_TEST_SHARD_STALL": "0:30000"})
        out = os.path.join(work, "records.jsonl")
        log = c.log()
        # One session throughout: nothing redelivered, so every access once.
        self.assertNotIn("Consume error", log)
        self.assertEqual(log.count("Started consuming messages from queue: " + queue), 1)
        self.assertEqual(sorted(int(r["filename"][7:]) for r in read_records(out)), list(range(1, n + 1)))


    def test_reader_session_ended_by_the_broker(self):
        # More envelopes than one prefetch window, and a packet loop of its
        # own (no shard queues to fill) that pauses after its first packets:
        # the session ends with envelopes handed over but not yet
        # acknowledged, more prefetched, and the hand-over waiting.
        cases = [
            # The operator's close: the broker says so in a connection.close,
            # read once the hand-over goes on.
            ("mq.closed", 'rabbit_networking:close_connection(P, "closed by the test")', 6000,
             'Consume error: message channel closed: Exception (320) Reason: \\"CONNECTION_FORCED - closed by the test'),
            # The socket gone without a word (a broker crash): the heartbeats
            # and acknowledgements of the waiting hand-over find it, and the
            # envelopes already received are not handed over, since each
            # comes again.
            ("mq.killed", "exit(P, kill)", 10000,
             "Consume error: message channel closed: the connection was lost while the packet loop was behind"),
        ]
        for queue, action, stall_ms, line in cases:
            with self.subTest(queue):
                work = tmpdir()
                ch = self.channel()
                self.declare(ch, queue)
                n = 1500
                self.publish_accesses(ch, queue, 1, n)
                settings = self.settings(work, queue)
                settings["state"] = {"correlation_shards": 1}
                c = Collector(work, settings, env={"CORVANE_TEST_SHARD_STALL": f"0:{stall_ms}"})
                try:
                    self.wait_log(c, "Started consuming messages from queue: " + queue, timeout=30)
                    unacked, ended = self.end_reader_connection(queue, action)
                    self.assertEqual(ended, 1)
                    self.assertGreater(unacked, 0)
                    self.wait_all_out(c, queue, n, timeout=60)
                    self.stop_collector(c, ch, queue)
                finally:
                    c.stop()
                log = c.log()
                for text, count in ((line, 1), ("Reconnecting in", 1),
                                    ("Started consuming messages from queue: " + queue, 2)):
                    self.assertEqual(log.count(text), count, f"{text!r} in\n{self.summary(log)}")

    def test_queue_deleted_under_the_reader(self):
        queue = "mq.deleted"
        work = tmpdir()
        ch = self.channel()
        self.declare(ch, queue)
        self.publish_accesses(ch, queue, 1, 5)
        c = Collector(work, self.settings(work, queue))
        try:
            self.wait_all_out(c, queue, 5, timeout=30)
            self.broker.ctl("delete_queue", queue)
            # The broker's cancel ends the session at once; without it the
            # reader would wait on a consumer that no longer exists, and
            # this line would never come.
            self.wait_log(c, "Consume error: message channel closed: the broker cancelled the consumer",
                          timeout=10)
            # It goes on trying, and the queue is refused while it is gone.
            self.wait_log(c, f"Queue {queue} does not exist or is not accessible", timeout=15)
            self.declare_and_drain(c, queue, 6, 10)
        finally:
            c.stop()
        log = c.log()
        self.assertIn("Reconnecting in", log)
        self.assertEqual(log.count("Started consuming messages from queue: " + queue), 2)

    def test_queue_missing_at_start(self):
        queue = "mq.late"
        work = tmpdir()
        c = Collector(work, self.settings(work, queue))
        try:
            self.wait_log(c, f"Queue {queue} does not exist or is not accessible: ", timeout=30)
            self.wait_log(c, "Consume error: ", timeout=5)
            self.declare_and_drain(c, queue, 1, 5)
        finally:
            c.stop()
        log = c.log()
        self.assertIn("NOT_FOUND", log)
        self.assertIn("Reconnecting in", log)
        self.assertEqual(log.count("Started consuming messages from queue: " + queue), 1)


if __name__ == "__main__":
    unittest.main()
