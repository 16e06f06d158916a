"""The frame of the OAuth tests through the real binary: a scratch directory
for the key, the registration and the token file, a collector configured to
publish with OAuth (to a broker port where nothing listens unless a test
says otherwise: these tests are about the tokens), its pauses shortened, and
every collector a test started stopped at its end."""

import os
import socket
import unittest

from corvane_testlib import Collector, free_port, tmpdir, wait_for

# The OAuth flow's pauses, shortened this many times.
DIVISOR = "120"


class OAuthCollectorCase(unittest.TestCase):
    CLIENT_NAME = "corvane-test"
    LOG_WAIT = 20  # seconds a test waits for a log line by default

    def setUp(self):
        self.work = tmpdir()
        self.oauth_dir = os.path.join(self.work, "lib", "oauth")
        self.token_path = os.path.join(self.work, "lib", "token")
        self.collectors = []
        self.addCleanup(self._stop_all)

    def _stop_all(self):
        for c in self.collectors:
            c.stop()

    def state_file(self):
        return os.path.join(self.oauth_dir, "registration.json")

    def start_collector(self, oauth, amqp_url=None, token_path=None, settings=None):
        """A collector with these amqp.oauth keys over the defaults here, and
        top-level `settings` over the rest."""
        s = {
            "listen": {"ip": "127.0.0.1", "port": free_port()},
            "output": {"type": "mq"},
            "queue_directory": os.path.join(self.work, "queue"),
            "mq": "amqp",
            "debug": True,
            "metrics": {"enable": False},
            "amqp": {
                "url": amqp_url or f"amqp://127.0.0.1:{free_port(socket.SOCK_STREAM)}/",
                "token_location": token_path or self.token_path,
                "oauth": dict({
                    "enabled": True,
                    "private_key_file": os.path.join(self.oauth_dir, "private.pem"),
                    "state_file": self.state_file(),
                    "client_name": self.CLIENT_NAME,
                }, **oauth),
            },
        }
        s.update(settings or {})
        c = Collector(self.work, s, env={"CORVANE_TEST_OAUTH_PAUSE_DIVISOR": DIVISOR})
        self.collectors.append(c)
        return c

    def wait_log(self, c, text, timeout=None, count=1):
        """Waits until `text` is in the log `count` times, or the collector ended."""
        ok = wait_for(lambda: c.log().count(text) >= count or c.proc.poll() is not None,
                      timeout=timeout or self.LOG_WAIT)
        self.assertTrue(ok and c.log().count(text) >= count,
                        f"no {text!r} (x{count}) in the log:\n{c.log()[-4000:]}")
