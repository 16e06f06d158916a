"""The collector end to end: packets in over UDP or from a capture file,
records out in the file output, metrics, and an orderly stop on SIGTERM."""

import os
import signal
import sqlite3
import time
import socket
import unittest

from corvane_testlib import (Collector, capture_line, file_packet, free_port, gstream_packet,
                             login_open_close, map_packet, read_records, rec_close, rec_disconnect,
                             rec_open, rec_time, scrape, tmpdir, udp_bound, user_login, wait_for)

SERVER_START = 1700000000


def base_settings(workdir, **extra):
    s = {
        "output": {"type": "file", "path": os.path.join(workdir, "records.jsonl")},
        "metrics": {"enable": False},
    }
    s.update(extra)
    return s


class UDPInput(unittest.TestCase):
    def run_access(self, family, listen_ip, loopback):
        work = tmpdir()
        port = free_port(family=family)
        mport = free_port(socket.SOCK_STREAM)
        c = Collector(work, base_settings(work, listen={"ip": listen_ip, "port": port},
                                          metrics={"enable": True, "port": mport}))
        try:
            self.assertTrue(wait_for(lambda: _metrics_up(mport)), c.log())
            self.assertTrue(wait_for(lambda: udp_bound(port)), c.log())
            with socket.socket(family, socket.SOCK_DGRAM) as s:
                s.sendto(map_packet("=", 1, "xrootd/root.1:1@srv\n&site=T2_TEST&port=1094&inst=anon"
                                    "&pgm=xrootd&ver=v5.5.3", server_start=SERVER_START),
                         (loopback, port))
                for p in login_open_close(SERVER_START, user_id=11, file_id=21,
                                          lfn="/data/run1/file.root", read=1000, write=10,
                                          host="node1.example.org"):
                    s.sendto(p, (loopback, port))
            recs = wait_for(lambda: read_records(os.path.join(work, "records.jsonl")))
            self.assertEqual(len(recs), 1, c.log())
            r = recs[0]
            want = {
                "filename": "/data/run1/file.root",
                "dirname1": "/data",
                "dirname2": "/data/run1",
                "logical_dirname": "unknown directory",
                "user": "alice",
                "user_dn": "/DC=org/CN=alice",
                "user_domain": "example.org",
                "host": "node1.example.org",
                "protocol": "xroot",
                "vo": "atlas",
                "site": "T2_TEST",
                "server": loopback,
                "server_ip": loopback,
                "server_hostname": loopback,
                "read": 1000,
                "write": 10,
                "read_operations": 3,
                "write_operations": 1,
                "read_average": 333,
                "filesize": 4096,
                "ipv6": False,
                "HasFileCloseMsg": 1,
            }
            self.assertEqual({k: r.get(k) for k in want}, want)
            self.assertTrue(r["serverID"].startswith(f"{SERVER_START}#"), r["serverID"])
            # A leading time record is framing, not data: with open and close in
            # one packet both times are the packet's arrival.
            self.assertLessEqual(abs(r["start_time"] - time.time()), 60)
            self.assertEqual(r["end_time"] - r["start_time"], r["operation_time"])
            c.signal(signal.SIGTERM)
            self.assertEqual(c.wait(), 0, c.log())
        finally:
            c.stop()

    def test_ipv4_loopback(self):
        self.run_access(socket.AF_INET, "127.0.0.1", "127.0.0.1")

    def test_ipv6_loopback(self):
        self.run_access(socket.AF_INET6, "::1", "::1")

    def test_bad_datagrams_are_counted_and_the_collector_goes_on(self):
        work = tmpdir()
        port = free_port()
        mport = free_port(socket.SOCK_STREAM)
        c = Collector(work, base_settings(work, listen={"ip": "127.0.0.1", "port": port},
                                          metrics={"enable": True, "port": mport}))
        try:
            self.assertTrue(wait_for(lambda: _metrics_up(mport)), c.log())
            self.assertTrue(wait_for(lambda: udp_bound(port)), c.log())
            good = login_open_close(SERVER_START, 1, 2, "/data/a", read=5, write=0)
            bad = [b"", b"\x00garbage", b"u\x00\x00\x09" + b"\x00" * 5,  # short user record
                   file_packet([rec_open(1, 1, "/x")])[:-3],                # length mismatch
                   b"Z" + b"\x00\x00\x08" + b"\x00" * 4]                    # unknown type
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                for p in bad + good:
                    s.sendto(p, ("127.0.0.1", port))
            self.assertTrue(wait_for(lambda: len(read_records(os.path.join(work, "records.jsonl"))) == 1),
                            c.log())
            m = wait_for(lambda: _if(scrape(mport), lambda m: m["corvane_records_emitted"] == 1))
            self.assertEqual(m["corvane_packets_received"], len(bad) + len(good))
            self.assertEqual(m["corvane_parse_errors"], len(bad))
            self.assertEqual(m["corvane_packets_parsed_ok"], len(good))
            # Every parse attempt is timed, in fractions of a millisecond.
            self.assertEqual(m["corvane_parse_time_ms_count"], len(bad) + len(good))
            self.assertGreater(m["corvane_parse_time_ms_sum"], 0)
            self.assertEqual(m["corvane_request_latency_ms_count"], 1)
            self.assertIsNone(c.proc.poll())
            self.assertNotIn("level=error", c.log())
        finally:
            c.signal()
            c.wait()
            c.stop()


class StartFailures(unittest.TestCase):
    def test_fatal_start_failures_end_with_status_1(self):
        work = tmpdir()
        busy = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        busy.bind(("127.0.0.1", 0))
        port = busy.getsockname()[1]
        cases = [
            ("udp port taken", base_settings(work, listen={"ip": "127.0.0.1", "port": port}),
             'level=fatal msg="Failed to start UDP listener: '),
            ("missing capture file",
             base_settings(work, input={"type": "file", "path": os.path.join(work, "nope.jsonl")}),
             'level=fatal msg="Failed to start file reader: '),
            ("file output without a path", {"output": {"type": "file"}, "metrics": {"enable": False}},
             'level=fatal msg="Output type is \'file\' or \'both\' but no output.path configured"'),
            ("message-queue token file missing",
             base_settings(work, input={"type": "rabbitmq", "broker_url": "amqp://127.0.0.1:1/",
                                        "token_location": os.path.join(work, "nope")}),
             'level=fatal msg="Failed to start RabbitMQ reader: failed to read token: '),
        ]
        try:
            for name, settings, line in cases:
                with self.subTest(name):
                    c = Collector(work, settings)
                    try:
                        self.assertEqual(c.wait(timeout=30), 1, c.log())
                        self.assertIn(line, c.log())
                    finally:
                        c.stop()
        finally:
            busy.close()


def _metrics_up(port):
    try:
        scrape(port)
        return True
    except OSError:
        return False


def _if(value, pred):
    return value if pred(value) else None


def write_capture(path, accesses, garbage=False):
    """One login and one file packet per access; file ids count up from 1."""
    with open(path, "w") as f:
        if garbage:
            f.write("not json at all\n")
            f.write('{"remote": "192.0.2.10:1094", "data": "***not base64***"}\n')
            f.write('{"remote": "192.0.2.10:1094", "data": "' + "QUJD" + '"}\n')  # too short a packet
            f.write("\n")
        for i in range(1, accesses + 1):
            for p in login_open_close(SERVER_START, user_id=i, file_id=i, lfn=f"/data/f{i}",
                                      read=i, write=0, user=f"u{i % 50}"):
                f.write(capture_line(p) + "\r\n")


class CaptureFileInput(unittest.TestCase):
    def test_replay_to_the_end_accounts_for_every_line(self):
        work = tmpdir()
        capture = os.path.join(work, "capture.jsonl")
        n = 20000
        write_capture(capture, n, garbage=True)
        c = Collector(work, base_settings(work, input={"type": "file", "path": capture}))
        try:
            self.assertEqual(c.wait(timeout=120), 0, c.log())
            recs = read_records(os.path.join(work, "records.jsonl"))
            self.assertEqual(sorted(int(r["filename"][7:]) for r in recs), list(range(1, n + 1)))
            self.assertTrue(all(r["read"] == int(r["filename"][7:]) for r in recs))
        finally:
            c.stop()

    def test_follow_picks_up_appended_lines(self):
        work = tmpdir()
        capture = os.path.join(work, "capture.jsonl")
        write_capture(capture, 3)
        c = Collector(work, base_settings(work, input={"type": "file", "path": capture, "follow": True}))
        out = os.path.join(work, "records.jsonl")
        try:
            self.assertTrue(wait_for(lambda: len(read_records(out)) == 3), c.log())
            with open(capture, "a") as f:
                for p in login_open_close(SERVER_START, 99, 99, "/data/appended", read=1, write=2):
                    f.write(capture_line(p) + "\n")
            self.assertTrue(wait_for(lambda: len(read_records(out)) == 4), c.log())
            self.assertEqual(read_records(out)[-1]["filename"], "/data/appended")
            self.assertIsNone(c.proc.poll())
            c.signal(signal.SIGINT)
            self.assertEqual(c.wait(), 0, c.log())
            self.assertIn("Received interrupt; saving queued messages and exiting", c.log())
        finally:
            c.stop()

    def test_sigterm_mid_replay_keeps_every_accepted_record(self):
        work = tmpdir()
        capture = os.path.join(work, "capture.jsonl")
        n = 300000
        write_capture(capture, n)
        out = os.path.join(work, "records.jsonl")
        c = Collector(work, base_settings(work, input={"type": "file", "path": capture}))
        try:
            self.assertTrue(wait_for(lambda: os.path.exists(out) and os.path.getsize(out) > 0,
                                     timeout=60), c.log())
            c.signal(signal.SIGTERM)
            c.signal(signal.SIGTERM)  # a second signal changes nothing
            self.assertEqual(c.wait(timeout=15), 0, c.log())
            ids = sorted(int(r["filename"][7:]) for r in read_records(out))
            self.assertGreater(len(ids), 0)
            self.assertLess(len(ids), n, "the replay finished before the signal; make it longer")
            # Packets are taken in file order, so what was accepted is a prefix of
            # the capture: any gap is a record lost in the drain.
            self.assertEqual(ids, list(range(1, len(ids) + 1)))
            with open(out, "rb") as f:
                self.assertTrue(f.read().endswith(b"\n"))
        finally:
            c.stop()


def queued_messages(queue_dir):
    """The messages in a durable queue's main database, in order: every row
    is a message in the queue's custody."""
    db = sqlite3.connect(f"file:{os.path.join(queue_dir, 'queue.db')}?mode=ro", uri=True)
    try:
        rows = db.execute("SELECT exchange, payload FROM items ORDER BY id").fetchall()
    finally:
        db.close()
    return [(ex, bytes(p) if not isinstance(p, str) else p.encode()) for ex, p in rows]


class QueueOutput(unittest.TestCase):
    def test_both_outputs_get_every_record_and_the_queue_keeps_them(self):
        work = tmpdir()
        capture = os.path.join(work, "capture.jsonl")
        write_capture(capture, 300)
        qdir = os.path.join(work, "spool", "queue")
        os.makedirs(os.path.dirname(qdir))
        c = Collector(work, {"input": {"type": "file", "path": capture},
                             "output": {"type": "both", "path": os.path.join(work, "records.jsonl")},
                             "queue_directory": qdir, "metrics": {"enable": False}})
        try:
            self.assertEqual(c.wait(timeout=60), 0, c.log())
            self.assertIn("Output type is 'mq' with AMQP but no amqp.url configured - skipping AMQP output",
                          c.log())
            with open(os.path.join(work, "records.jsonl"), "rb") as f:
                lines = f.read().split(b"\n")[:-1]
            self.assertEqual(len(lines), 300)
            # The queue is written first and in the same order as the file.
            self.assertEqual(queued_messages(qdir), [("", l) for l in lines])
            self.assertTrue(os.path.isdir(qdir + "-inflight"))
        finally:
            c.stop()

    def test_stop_and_fatal_lines_close_the_queue(self):
        """A signal ends with 0, a fatal line after the queue is open with 1;
        both close the queue (its write-ahead log folded in and removed), and
        every message accepted is in it."""
        work = tmpdir()
        capture = os.path.join(work, "capture.jsonl")
        write_capture(capture, 50)
        qdir = os.path.join(work, "spool", "queue")
        os.makedirs(os.path.dirname(qdir))
        def run(name, input_settings, end, want_rc, want_line):
            out = os.path.join(work, name + ".jsonl")
            with self.subTest(name):
                c = Collector(work, {"input": input_settings, "output": {"type": "both", "path": out},
                                     "queue_directory": qdir, "metrics": {"enable": False}})
                try:
                    if end:
                        self.assertTrue(wait_for(lambda: len(read_records(out)) >= 50), c.log())
                        end(c)
                    self.assertEqual(c.wait(timeout=30), want_rc, c.log())
                    self.assertIn(want_line, c.log())
                    self.assertFalse(os.path.exists(os.path.join(qdir, "queue.db-wal")),
                                     "the queue was not closed")
                finally:
                    c.stop()

        following = {"type": "file", "path": capture, "follow": True}
        run("SIGTERM", following, lambda c: c.signal(signal.SIGTERM), 0,
            "Received terminated; saving queued messages and exiting")
        with open(os.path.join(work, "SIGTERM.jsonl"), "rb") as f:
            lines = f.read().split(b"\n")[:-1]
        self.assertEqual(len(lines), 50)
        self.assertEqual(queued_messages(qdir), [("", l) for l in lines])
        run("SIGINT", following, lambda c: c.signal(signal.SIGINT), 0,
            "Received interrupt; saving queued messages and exiting")
        run("fatal line", {"type": "file", "path": work}, None, 1,
            'level=fatal msg="Failed to start file reader: failed to open file ' + work)
        run("source that gives up", {"type": "file", "path": "/proc/self/mem"}, None, 1,
            'level=fatal msg="Packet source stopped early: ')
        # Nothing went missing on the way: two runs of the 50 records.
        self.assertEqual(len(queued_messages(qdir)), 100)

    def test_unusable_queue_directory_stops_start_up(self):
        work = tmpdir()
        garbage_dir = os.path.join(work, "spool", "q")
        os.makedirs(garbage_dir)
        garbage = os.urandom(4096)
        with open(os.path.join(garbage_dir, "queue.db"), "wb") as f:
            f.write(garbage)
        for name, qdir in [("missing parent", os.path.join(work, "no", "such", "parent", "q")),
                           ("not a queue", garbage_dir)]:
            with self.subTest(name):
                capture = os.path.join(work, "capture.jsonl")
                write_capture(capture, 3)
                out = os.path.join(work, name.replace(" ", "_") + ".jsonl")
                c = Collector(work, {"input": {"type": "file", "path": capture},
                                     "output": {"type": "both", "path": out},
                                     "queue_directory": qdir, "metrics": {"enable": False}})
                try:
                    rc = c.wait(timeout=30)
                    self.assertNotEqual(rc, 0)
                    self.assertIn('level=panic msg="Failed to create queue: ', c.log())
                    self.assertFalse(os.path.exists(out), "nothing else may start")
                finally:
                    c.stop()
        with open(os.path.join(garbage_dir, "queue.db"), "rb") as f:
            self.assertEqual(f.read(), garbage, "someone's data was overwritten")


class GStream(unittest.TestCase):
    def test_cache_event_reaches_the_file(self):
        work = tmpdir()
        capture = os.path.join(work, "capture.jsonl")
        ev = {"lfn": "/store/mc/x.root", "size": 100.0, "blk_size": 10.0, "n_blks": 10.0,
              "n_blks_done": 5.0, "access_cnt": 1.0, "attach_t": 1.0, "detach_t": 2.0,
              "b_hit": 3.0, "b_miss": 4.0, "b_bypass": 5.0}
        with open(capture, "w") as f:
            f.write(capture_line(gstream_packet("C", [ev, ev]), remote="192.0.2.20:2000") + "\n")
        c = Collector(work, base_settings(work, input={"type": "file", "path": capture}))
        try:
            self.assertEqual(c.wait(timeout=60), 0, c.log())
            recs = read_records(os.path.join(work, "records.jsonl"))
            self.assertEqual(len(recs), 2, c.log())
            for r in recs:
                # The event's own members are the record's, with no wrapper.
                self.assertNotIn("data", r)
                self.assertEqual(r.get("from"), "192.0.2.20:2000", r)
                self.assertEqual(r.get("file_path"), "/store/mc/x.root", r)
        finally:
            c.stop()


if __name__ == "__main__":
    unittest.main()
