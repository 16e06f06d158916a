"""The health routes of a running collector: /healthz answers while it
runs; /readyz is 200 once the source and the outputs are open, and 503 with
its reason while a broker it should publish to has never been reached."""

import os
import signal
import socket
import unittest
import urllib.error
import urllib.request

from corvane_testlib import Collector, free_port, tmpdir, udp_bound, wait_for


def get(port, path):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=5) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()
    except OSError:
        return None, ""


class Health(unittest.TestCase):
    def run_case(self, settings, want_ready):
        work = tmpdir()
        udp, mport = free_port(), free_port(socket.SOCK_STREAM)
        settings = dict(settings, listen={"ip": "127.0.0.1", "port": udp},
                        metrics={"enable": True, "port": mport, "ip": "127.0.0.1"},
                        queue_directory=os.path.join(work, "queue"))
        c = Collector(work, settings)
        self.addCleanup(c.stop)
        self.assertTrue(wait_for(lambda: get(mport, "/healthz")[0] == 200, timeout=30), c.log()[-3000:])
        self.assertTrue(udp_bound(udp))
        self.assertEqual(get(mport, "/healthz"), (200, "ok\n"))
        self.assertTrue(wait_for(lambda: get(mport, "/readyz") == want_ready, timeout=10),
                        f"{get(mport, '/readyz')}\n{c.log()[-3000:]}")
        c.signal(signal.SIGTERM)
        self.assertEqual(c.wait(timeout=30), 0, c.log()[-3000:])

    def test_file_output_is_ready(self):
        work = tmpdir()
        self.run_case({"output": {"type": "file", "path": os.path.join(work, "records.jsonl")}}, (200, "ready\n"))

    def test_broker_never_reached_is_not_ready(self):
        closed = free_port(socket.SOCK_STREAM)  # nobody listens there
        self.run_case({"output": {"type": "mq"}, "mq": "amqp",
                       "amqp": {"url": f"amqp://guest:guest@127.0.0.1:{closed}/", "publish_workers": 1}},
                      (503, "the broker has not been reached yet; records wait in the durable queue\n"))


if __name__ == "__main__":
    unittest.main()
