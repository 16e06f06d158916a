"""The OAuth client flow through the real collector against the test registry
of oauth_registry.py, which checks every request exactly. Every pause of the
flow is shortened 120 times (15 s -> 125 ms, 60 s -> 0.5 s, 10 min -> 5 s)."""

import base64
import hashlib
import json
import os
import re
import signal
import time
import unittest

from corvane_testlib import Collector, tmpdir, mode_of, read, wait_for
from oauth_case import DIVISOR, OAuthCollectorCase
from oauth_registry import Registry


class OAuthFlow(OAuthCollectorCase):
    def registry(self, **kw):
        r = Registry(**kw)
        self.addCleanup(r.close)
        return r

    def start(self, registry, token_path=None, amqp_url=None, **oauth):
        return self.start_collector(dict({"token_url": registry.token_url}, **oauth), amqp_url=amqp_url,
                                    token_path=token_path)

    def assert_private_files(self):
        for path in (self.state_file(), os.path.join(self.oauth_dir, "private.pem"), self.token_path):
            self.assertEqual(mode_of(path), 0o600, path)
        self.assertEqual(mode_of(self.oauth_dir), 0o700)
        # A refresh may be writing at this very moment: its temporary file
        # exists for an instant, but none may stay.
        def leftovers():
            return [n for d in (self.oauth_dir, os.path.dirname(self.token_path))
                    for n in os.listdir(d) if n.startswith(".oauth-tmp-")]
        wait_for(lambda: not leftovers(), timeout=3)
        self.assertEqual(leftovers(), [])

    def test_first_start_with_a_bootstrap_token(self):
        reg = self.registry(bootstrap_token="boot-1")
        c = self.start(reg, bootstrap_token="  boot-1 \n")
        self.wait_log(c, "OAuth: wrote initial access token to " + self.token_path)
        client_id = next(iter(reg.clients))
        log = c.log()
        self.assertIn("OAuth: generated new private key at", log)
        self.assertIn("OAuth: registration complete, client_id: " + client_id, log)
        self.assertIn("OAuth: initial access token ready, starting AMQP", log)
        self.assertNotIn("no registration token configured", log)
        self.assertEqual(read(self.state_file()), b'{\n  "client_id": "' + client_id.encode() + b'"\n}')
        self.assertFalse(os.path.exists(self.state_file() + ".pending"))
        self.assertTrue(read(os.path.join(self.oauth_dir, "private.pem")).startswith(b"-----BEGIN RSA PRIVATE KEY-----\n"))
        # The token exactly as issued, without a newline.
        self.assertEqual(read(self.token_path), reg.tokens_issued[0].encode())
        self.assert_private_files()
        self.assertEqual(reg.registrations[0]["client_name"], "corvane-test")
        self.assertEqual(reg.registrations[0]["response_types"], [])
        self.assertEqual(reg.refusals, [])
        # The means to manage the client later, private and beside the state
        # file, and never in the log.
        management = self.state_file() + ".management"
        self.assertEqual(mode_of(management), 0o600)
        self.assertEqual(json.loads(read(management)), {
            "registration_access_token": reg.management[client_id],
            "registration_client_uri": f"{reg.base_url}/register/{client_id}"})
        self.assertNotIn(reg.management[client_id], log)

    def test_without_a_token_the_client_waits_for_approval(self):
        reg = self.registry()
        reg.token_script = ["pending"] * 6
        c = self.start(reg)
        self.wait_log(c, "OAuth: wrote initial access token to")
        client_id = next(iter(reg.clients))
        kid = reg.clients[client_id]["kid"]
        log = c.log()
        self.assertIn("OAuth: no registration token configured; the corvane will register and wait for a "
                      "registry admin to approve it", log)
        self.assertIn(f"OAuth: registered without a registration token as client_id {client_id} with key "
                      f"fingerprint {kid} - a registry admin must approve it", log)
        warning = (f"OAuth: client_id {client_id} is awaiting approval in the registry; approve the client whose "
                   f"key fingerprint is {kid} - messages are queued until then")
        # Once, then debug lines until the (shortened) hour has passed.
        self.assertEqual(log.count(warning), 1, log)
        self.assertEqual(log.count("OAuth: still awaiting approval for client_id " + client_id), 5)
        self.assertEqual(reg.refusals, [])

    def test_a_rejected_registration_is_retried_with_the_token_read_again(self):
        reg = self.registry(bootstrap_token="good")
        token_file = os.path.join(self.work, "bootstrap")
        with open(token_file, "w") as f:
            f.write("stale\n")
        c = self.start(reg, bootstrap_token_file=token_file)
        rejection = ("OAuth: the registry rejected the registration: status 401: invalid_token: unknown "
                     "registration token - supply a new registration token (the corvane re-reads it every 5s); "
                     "check registration_url too")
        self.wait_log(c, rejection)
        first_key = read(os.path.join(self.oauth_dir, "private.pem"))
        with open(token_file, "w") as f:
            f.write("good")
        self.wait_log(c, "OAuth: registration complete, client_id:", timeout=30)
        self.assertEqual(c.log().count(rejection), 1)
        # A new token means a new key.
        self.assertNotEqual(read(os.path.join(self.oauth_dir, "private.pem")), first_key)
        self.assertEqual(c.log().count("OAuth: generated new private key at"), 2)

    def test_registry_failures_that_are_retried_soon(self):
        reg = self.registry(bootstrap_token="t")
        reg.register_script = [(503, "down for maintenance"), (429, '{"error":"slow_down"}'),
                               (408, "timeout"), (400, "<html>bad</html>"), (302, ""),
                               (201, '{"client_name":"x"}'),
                               (400, "x" * 10000 + "\n\x1b[31mforged level=error"),
                               (400, "y" * 100000)]
        c = self.start(reg, bootstrap_token="t")
        self.wait_log(c, "OAuth: registration complete, client_id:", timeout=30)
        log = c.log()
        for text in ("status 503: down for maintenance", "status 429: slow_down: ", "status 408: timeout",
                     "status 400: <html>bad</html>", "status 302: ", "registration response missing client_id"):
            self.assertIn("OAuth: registration failed, will retry: " + text, log)
        # The same key throughout: none of these asks for a new preparation.
        self.assertEqual(log.count("OAuth: generated new private key at"), 1)
        # A huge reply is cut, and its control characters cannot forge a line.
        huge = [l for l in log.splitlines() if "xxxxxxxxxx" in l]
        self.assertEqual(len(huge), 1)
        self.assertLess(len(huge[0]), 600)
        self.assertNotIn("forged", log)
        # A reply over 64 KiB is not even read whole.
        self.assertIn("OAuth: registration failed, will retry: Post " + reg.registration_url
                      + ": reply body larger than 65536 bytes", log)

    def test_a_stalled_registry_is_given_up_on(self):
        reg = self.registry(bootstrap_token="t", stall_seconds=6)
        reg.register_script = ["stall"]
        c = self.start(reg, bootstrap_token="t")
        self.wait_log(c, "OAuth: registration failed, will retry: Post " + reg.registration_url, timeout=20)
        self.wait_log(c, "OAuth: registration complete, client_id:", timeout=20)

    def test_resumed_start_uses_the_token_on_disk(self):
        reg = self.registry(bootstrap_token="t", expires_in=3600)
        c = self.start(reg, bootstrap_token="t")
        self.wait_log(c, "OAuth: wrote initial access token to")
        c.signal(signal.SIGTERM)
        self.assertEqual(c.wait(), 0, c.log())
        key = read(os.path.join(self.oauth_dir, "private.pem"))

        c2 = self.start(reg, bootstrap_token="another token, never read")
        self.wait_log(c2, "OAuth: initial access token ready, starting AMQP")
        log = c2.log()
        self.assertIn("OAuth: resuming from persisted registration, client_id: " + next(iter(reg.clients)), log)
        # An hour's token, a few seconds old (rounded to the second).
        self.assertRegex(log, r"OAuth: using the access token on disk, valid for (59m[0-5]\ds|1h0m0s)")
        time.sleep(1)
        self.assertEqual(len(reg.registrations), 1)
        self.assertEqual(len(reg.tokens_issued), 1)
        self.assertEqual(read(os.path.join(self.oauth_dir, "private.pem")), key)

    def test_tokens_are_refreshed_at_half_life(self):
        reg = self.registry(bootstrap_token="t", expires_in=6)
        c = self.start(reg, bootstrap_token="t")
        self.assertTrue(wait_for(lambda: len(reg.tokens_issued) >= 4, timeout=30), c.log())
        self.assertIn(read(self.token_path).decode(), reg.tokens_issued)
        log = c.log()
        self.assertEqual(log.count("OAuth: the registry issues tokens valid for only 6s, less than the 1m0s needed "
                                   "to rotate connections in time; connections may briefly use an expired token on "
                                   "each rotation. Raise TOKEN_TTL_SECONDS on the registry."), 1)
        # Half the lifetime, counted from the start of the request.
        self.assertRegex(log, r"OAuth: next token refresh in (2\.\d+|3)s")
        self.assertIn("OAuth: refreshed access token at " + self.token_path, log)
        self.assert_private_files()

    def test_a_disabled_client_is_explained_once(self):
        reg = self.registry(bootstrap_token="t")
        reg.token_script = ["invalid_client"] * 3
        c = self.start(reg, bootstrap_token="t")
        self.wait_log(c, "OAuth: wrote initial access token to")
        client_id = next(iter(reg.clients))
        log = c.log()
        self.assertEqual(log.count(
            f"OAuth: the registry does not accept client_id {client_id} (disabled, revoked or unknown): status 401: "
            f"invalid_client: client is disabled - if it was disabled, re-enable it in the registry; if it was "
            f"revoked, remove {self.state_file()} and supply a new registration token"), 1)
        self.assertEqual(log.count("OAuth: registry still rejects client_id " + client_id), 2)

    def test_an_unwritable_token_file_is_no_busy_loop(self):
        reg = self.registry(bootstrap_token="t", expires_in=20)
        blocker = os.path.join(self.work, "not-a-directory")
        with open(blocker, "w") as f:
            f.write("x")
        c = self.start(reg, token_path=os.path.join(blocker, "token"), bootstrap_token="t")
        self.wait_log(c, "OAuth: can't write the access token (the corvane must be able to write the "
                         "token_location directory), will retry:")
        start = len(reg.tokens_issued)
        time.sleep(2)
        # One fetch per shortened 15 s pause (125 ms), not one per round trip.
        self.assertLessEqual(len(reg.tokens_issued) - start, 2 / 0.125 + 3)
        self.assertGreaterEqual(len(reg.tokens_issued) - start, 3)

    def test_start_up_failures_are_fatal(self):
        reg = self.registry()
        empty = os.path.join(self.work, "empty-token")
        with open(empty, "w") as f:
            f.write(" \n\t\n")
        c = self.start(reg, bootstrap_token_file=empty)
        self.assertEqual(c.wait(), 1)
        self.assertIn(f"Failed to start OAuth manager: bootstrap_token_file {empty} is empty (fix it, or remove "
                      "bootstrap_token_file to register without a token and wait for approval)", c.log())

        os.makedirs(self.oauth_dir, exist_ok=True)
        with open(self.state_file(), "w") as f:
            f.write('{"client_id": ""}')
        c = self.start(reg)
        self.assertEqual(c.wait(), 1)
        self.assertIn(f"Failed to start OAuth manager: failed to load OAuth state file {self.state_file()}: "
                      f"registration state {self.state_file()} missing client_id", c.log())


if __name__ == "__main__":
    unittest.main()


class OAuthBroker(unittest.TestCase):
    """The whole chain: the collector registers with the test registry,
    fetches tokens and publishes with them to a RabbitMQ whose OAuth 2
    backend verifies each token against the registry's signing key."""

    @classmethod
    def setUpClass(cls):
        import pika  # noqa: F401 (the broker tests need it; fail early)
        from rabbitmq_broker import RabbitMQ
        cls.work = tmpdir()
        # Tokens live 30 s and are renewed every 15 s; the pool looks at the
        # token file every 10 s, so a connection never outlives its token
        # (with tokens shorter than that the broker refuses the old one for
        # a moment, as the short-lifetime warning says).
        cls.registry = Registry(bootstrap_token="boot", expires_in=30)
        cls.addClassCleanup(cls.registry.close)
        key = os.path.join(cls.work, "issuer.pem")
        with open(key, "w") as f:
            f.write(cls.registry.signing_key.export_to_pem().decode())
        cls.broker = RabbitMQ("oauth", plugins="rabbitmq_auth_backend_oauth2", extra_conf="\n".join([
            "auth_backends.1 = rabbit_auth_backend_oauth2",
            "auth_backends.2 = internal",
            "auth_oauth2.resource_server_id = rabbitmq",
            "auth_oauth2.default_key = id1",
            f"auth_oauth2.signing_keys.id1 = {key}"]))
        cls.addClassCleanup(cls.broker.stop)
        from test_amqp_publish import DEFINITIONS
        cls.broker.ctl("import_definitions", DEFINITIONS)

    def test_records_are_published_with_tokens_the_broker_verifies(self):
        import pika
        from corvane_testlib import capture
        from delivery import file_lines
        from test_amqp_publish import Consumer
        capture_path = capture(os.path.join(self.work, "capture.jsonl"), 300)
        records = os.path.join(self.work, "records.jsonl")
        oauth_dir = os.path.join(self.work, "oauth")
        settings = {
            "input": {"type": "file", "path": capture_path, "follow": True},
            "output": {"type": "both", "path": records},
            "queue_directory": os.path.join(self.work, "queue"),
            "mq": "amqp",
            "debug": True,
            "metrics": {"enable": False},
            "amqp": {
                "url": f"amqp://127.0.0.1:{self.broker.amqp_port}/",
                "publish_workers": 2,
                "token_location": os.path.join(self.work, "token"),
                "oauth": {
                    "enabled": True,
                    "token_url": self.registry.token_url,
                    "private_key_file": os.path.join(oauth_dir, "private.pem"),
                    "state_file": os.path.join(oauth_dir, "registration.json"),
                    "bootstrap_token": "boot",
                },
            },
        }
        c = Collector(self.work, settings, env={"CORVANE_TEST_OAUTH_PAUSE_DIVISOR": DIVISOR})
        self.addCleanup(c.stop)
        consumer = Consumer(self.broker)
        self.addCleanup(consumer.close)

        def delivered():
            consumer.drain()
            lines = file_lines(records)
            got = {body for (_, body) in consumer.got}
            return lines and all(l in got for l in lines)

        self.assertTrue(wait_for(delivered, timeout=60), c.log())
        # A new token reaches the workers: they reconnect with it, and go on
        # publishing with it.
        self.assertTrue(wait_for(lambda: "Token file was updated, recreating AMQP connections..." in c.log(),
                                 timeout=40), c.log()[-3000:])
        self.assertGreaterEqual(len(self.registry.tokens_issued), 2)
        with open(capture_path, "ab") as f, open(capture(os.path.join(self.work, "more.jsonl"), 100, seed=2),
                                                  "rb") as more:
            f.write(more.read())
        self.assertTrue(wait_for(delivered, timeout=60), c.log())
        self.assertNotIn("ACCESS_REFUSED", c.log())

        # The broker verifies the signature: the same claims under another key
        # are refused at login.
        from jwcrypto import jwk, jwt
        other = jwk.JWK.generate(kty="RSA", size=2048, kid="id1")
        forged = jwt.JWT(header={"alg": "RS256", "kid": "id1", "typ": "JWT"},
                         claims={"sub": "x", "aud": "rabbitmq", "exp": int(time.time()) + 600,
                                 "scope": ["rabbitmq.configure:*/*", "rabbitmq.write:*/*", "rabbitmq.read:*/*"]})
        forged.make_signed_token(other)
        with self.assertRaises(pika.exceptions.ProbableAuthenticationError):
            pika.BlockingConnection(pika.ConnectionParameters(
                "127.0.0.1", self.broker.amqp_port,
                credentials=pika.PlainCredentials("corvane", forged.serialize()), connection_attempts=1))
        # And a genuine token of the registry is accepted.
        pika.BlockingConnection(pika.ConnectionParameters(
            "127.0.0.1", self.broker.amqp_port,
            credentials=pika.PlainCredentials("corvane", self.registry.tokens_issued[-1]))).close()
