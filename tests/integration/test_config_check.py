"""corvane-collector -t against ports that are taken: by a running collector
(the check before a restart passes, with a warning naming it) and by another
program (a problem naming the holder)."""

import json
import os
import signal
import socket
import subprocess
import unittest

from corvane_testlib import BIN, Collector, accepts, free_port, tmpdir, udp_bound, wait_for


def check(config_path, env=None):
    return subprocess.run([os.path.abspath(BIN), "-t", "-c", config_path], capture_output=True,
                          text=True, env=dict({"PATH": "/usr/bin:/bin", "HOME": "/nonexistent"}, **(env or {})))


def line_of(path, text):
    """The first line of the file holding `text`, counted from 1."""
    with open(path) as f:
        return next((i for i, l in enumerate(f, 1) if text in l), None)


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

    def test_keys_nobody_reads(self):
        """Typos in the file and in the environment: the run goes on without
        them, warned about once each with the key meant; the check fails."""
        cases = [
            ("a key in the file", {"listen": {"prot": 9000}}, {},
             ["collector.yaml, line {line}: listen.prot is not a key the collector reads; "
              "did you mean listen.port?"]),
            ("a section in the file", {"metricz": {"enable": True}}, {},
             ["collector.yaml, line {line}: metricz.enable is not a key the collector reads; "
              "did you mean metrics.enable?"]),
            ("a variable", {}, {"COLLECTOR_LISTEN_PROT": "9000"},
             ["environment variable COLLECTOR_LISTEN_PROT is not a key the collector reads; "
              "did you mean COLLECTOR_LISTEN_PORT?"]),
        ]
        for name, extra, env, texts in cases:
            with self.subTest(name):
                work = tmpdir()
                udp = free_port()
                settings = {"listen": {"ip": "127.0.0.1", "port": udp},
                            "output": {"type": "file", "path": os.path.join(work, "records.jsonl")},
                            "metrics": {"enable": False}}
                for section, keys in extra.items():
                    settings.setdefault(section, {}).update(keys)
                c = Collector(work, settings, env=env)
                try:
                    self.assertTrue(wait_for(lambda: udp_bound(udp)), c.log())
                    line = line_of(c.config_path, "prot:") or line_of(c.config_path, "enable: true")
                    want = [work + "/" + t.format(line=line) if t.startswith("collector") else t for t in texts]
                    for t in want:
                        self.assertEqual(c.log().count(f'level=warning msg="{t}"'), 1, c.log())
                    r = check(c.config_path, env)
                    self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                    for t in want:
                        self.assertIn(f"  - {t}\n", r.stdout)
                    self.assertTrue(r.stdout.endswith("configuration check failed: 1 problem\n"), r.stdout)
                finally:
                    c.stop()


class LogSettings(unittest.TestCase):
    def test_json_lines_and_the_start_up_summary(self):
        """log.format json: every line of a run, the loader's warning among
        them, is one JSON object with time, level and msg; log.level info shows
        the summary of what the run does."""
        work = tmpdir()
        udp, mport = free_port(), free_port(socket.SOCK_STREAM)
        out = os.path.join(work, "records.jsonl")
        c = Collector(work, {"listen": {"ip": "127.0.0.1", "port": udp}, "output": {"type": "file", "path": out},
                             "metrics": {"enable": True, "ip": "127.0.0.1", "port": mport},
                             "log": {"level": "info", "format": "json"}, "colour": "blue"})
        try:
            self.assertTrue(wait_for(lambda: udp_bound(udp) and accepts(mport)), c.log())
            c.signal(signal.SIGTERM)
            self.assertEqual(c.wait(), 0, c.log())
        finally:
            c.stop()
        lines = [json.loads(l) for l in c.log().splitlines()]
        for l in lines:
            self.assertEqual(list(l)[:3], ["time", "level", "msg"], l)
            self.assertRegex(l["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")
        said = [(l["level"], l["msg"]) for l in lines]
        self.assertIn(("warning", f"{c.config_path}, line {line_of(c.config_path, 'colour:')}: colour is not a key "
                                  "the collector reads"), said)
        for want in [f"Configuration file: {c.config_path}", f"Outputs: file {out}", "Publisher: none (file output only)",
                     f"Metrics: http://127.0.0.1:{mport}/metrics, /healthz, /readyz, /status", "Profiling: off",
                     f"Collector mode: Listening for UDP messages at: 127.0.0.1:{udp}"]:
            self.assertIn(("info", want), said)
        self.assertTrue(any(m.startswith("Parallelism: ") for _, m in said), said)
        self.assertFalse(any(lvl == "debug" for lvl, _ in said))


if __name__ == "__main__":
    unittest.main()
