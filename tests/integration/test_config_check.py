"""corvane-collector -t against ports that are taken: by a running collector
(the check before a restart passes, with a warning naming it) and by another
program (a problem naming the holder)."""

import os
import socket
import subprocess
import unittest

from corvane_testlib import BIN, Collector, accepts, free_port, tmpdir, udp_bound, wait_for


def check(config_path):
    return subprocess.run([os.path.abspath(BIN), "-t", "-c", config_path], capture_output=True,
                          text=True, env={"PATH": "/usr/bin:/bin", "HOME": "/nonexistent"})


class PortsTaken(unittest.TestCase):
    def settings(self, work, udp, mport):
        return {"listen": {"ip": "127.0.0.1", "port": udp},
                "output": {"type": "file", "path": os.path.join(work, "records.jsonl")},
                "metrics": {"enable": True, "port": mport}}

    def test_by_the_running_collector(self):
        work = tmpdir()
        udp, mport = free_port(), free_port(socket.SOCK_STREAM)
        c = Collector(work, self.settings(work, udp, mport))
        try:
            self.assertTrue(wait_for(lambda: accepts(mport) and udp_bound(udp)), c.log())
            r = check(c.config_path)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            pid = c.proc.pid
            self.assertIn(f"  - listen.port: UDP port {udp} is held by a running corvane-collector "
                          f"(pid {pid}); a restart frees it\n", r.stdout)
            self.assertIn(f"  - metrics.port: port {mport} is held by a running corvane-collector "
                          f"(pid {pid}); a restart frees it\n", r.stdout)
            self.assertTrue(r.stdout.endswith("configuration check passed\n"), r.stdout)
        finally:
            c.stop()

    def test_by_another_program(self):
        work = tmpdir()
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as held:
            held.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            held.bind(("::", 0))
            held.listen(1)
            mport = held.getsockname()[1]
            path = os.path.join(work, "collector.yaml")
            with open(path, "w") as f:
                f.write(f"listen:\n  ip: 127.0.0.1\n  port: {free_port()}\noutput:\n  type: file\n"
                        f"  path: {work}/records.jsonl\nmetrics:\n  port: {mport}\n")
            r = check(path)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertRegex(r.stdout, rf"  - metrics.port: listen tcp :{mport}: bind: address already in use "
                                   rf"\(held by pid {os.getpid()}, python3[.0-9]*\)\n")


class Mistakes(unittest.TestCase):
    """Mistakes a start goes on with: the input type nobody knows runs UDP,
    with a warning; the check lists it as a problem and fails."""

    def test_input_type_nobody_knows(self):
        work = tmpdir()
        udp = free_port()
        settings = {"input": {"type": "fiel"}, "listen": {"ip": "127.0.0.1", "port": udp},
                    "output": {"type": "file", "path": os.path.join(work, "records.jsonl")},
                    "metrics": {"enable": False}}
        c = Collector(work, settings)
        try:
            self.assertTrue(wait_for(lambda: udp_bound(udp)), c.log())
            self.assertIn('level=warning msg="input.type: \\"fiel\\" is none of udp, file, rabbitmq and amqp; '
                          'reading UDP"', c.log())
            r = check(c.config_path)
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertIn('  - input.type: "fiel" is none of udp, file, rabbitmq and amqp; reading UDP\n', r.stdout)
            self.assertTrue(r.stdout.endswith("configuration check failed: 1 problem\n"), r.stdout)
        finally:
            c.stop()


if __name__ == "__main__":
    unittest.main()
