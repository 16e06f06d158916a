"""Every sample configuration in examples/ passes `corvane-collector -t` as
it stands, with only the files it names made up in a scratch directory and
pointed at through the environment (and the ports moved to free ones)."""

import os
import socket
import subprocess
import unittest

from corvane_testlib import BIN, free_port, tmpdir

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")


def make_certificate(work):
    cert, key = os.path.join(work, "hostcert.pem"), os.path.join(work, "hostkey.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-subj", "/CN=collector.example.org", "-days", "1"], check=True, capture_output=True)
    return {"COLLECTOR_STOMP_CERT": cert, "COLLECTOR_STOMP_CERTKEY": key}


def secret(work, name):
    path = os.path.join(work, name)
    with open(path, "w") as f:
        f.write("s3cret\n")
    os.chmod(path, 0o600)
    return path


# Each example with the variables that move what it names into `work`.
CASES = {
    "local.yaml": lambda work: {},
    "full.yaml": lambda work: {},
    "amqp-publish.yaml": lambda work: {"COLLECTOR_AMQP_TOKEN_LOCATION": secret(work, "token")},
    "stomp-tls.yaml": make_certificate,
    "oauth.yaml": lambda work: {
        "COLLECTOR_AMQP_OAUTH_BOOTSTRAP_TOKEN_FILE": secret(work, "bootstrap-token"),
        "COLLECTOR_AMQP_OAUTH_PRIVATE_KEY_FILE": os.path.join(work, "oauth", "private.pem"),
        "COLLECTOR_AMQP_OAUTH_STATE_FILE": os.path.join(work, "oauth", "registration.json"),
        "COLLECTOR_AMQP_TOKEN_LOCATION": os.path.join(work, "token")},
    "mq-input.yaml": lambda work: {"COLLECTOR_INPUT_TOKEN_LOCATION": secret(work, "input-token"),
                                   "COLLECTOR_OUTPUT_PATH": os.path.join(work, "records.jsonl")},
    "rabbitmq/cluster/collector.yaml": lambda work: {"COLLECTOR_AMQP_TOKEN_LOCATION": secret(work, "token")},
    "rabbitmq/scaleout/collector.yaml": lambda work: {
        "COLLECTOR_INPUT_TOKEN_LOCATION": secret(work, "input-token"),
        "COLLECTOR_AMQP_TOKEN_LOCATION": secret(work, "token")},
}


class Examples(unittest.TestCase):
    def test_every_example_is_listed(self):
        found = {os.path.relpath(os.path.join(d, f), EXAMPLES) for d, _, fs in os.walk(EXAMPLES)
                 for f in fs if f.endswith(".yaml")}
        self.assertEqual(found, set(CASES))

    def test_each_passes_the_check(self):
        for name, files in CASES.items():
            with self.subTest(name):
                work = tmpdir()
                os.makedirs(os.path.join(work, "oauth"))
                os.makedirs(os.path.join(work, "out"))
                env = {"PATH": "/usr/bin:/bin", "HOME": "/nonexistent",
                       "COLLECTOR_LISTEN_PORT": str(free_port()),
                       "COLLECTOR_METRICS_PORT": str(free_port(socket.SOCK_STREAM)),
                       "COLLECTOR_PROFILE_PORT": str(free_port(socket.SOCK_STREAM)),
                       "COLLECTOR_QUEUE_DIRECTORY": os.path.join(work, "queue")}
                env.update(files(work))
                r = subprocess.run([os.path.abspath(BIN), "-t", "-c", os.path.join(EXAMPLES, name)], cwd=work,
                                   env=env, capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertNotIn("\nproblems:\n", r.stdout)
                self.assertTrue(r.stdout.endswith("configuration check passed\n"), r.stdout)
                # Nothing the loader does not read, and no warning at the load.
                self.assertNotIn("level=warning", r.stderr)


if __name__ == "__main__":
    unittest.main()
