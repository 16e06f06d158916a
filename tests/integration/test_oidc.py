"""The OAuth client through the real collector against a certified OpenID
provider (oidc-provider, see oidc_provider.py) that nobody bent to suit it:
registration with an initial access token, private_key_jwt assertions, the
client-credentials grant, introspection, RFC 7592 management, an issuer
that accepts only itself as the assertion's audience, and JWT access tokens
that RabbitMQ's OAuth 2 backend verifies. The collector's pauses are
shortened 120 times (15 s -> 125 ms, 60 s -> 0.5 s, 10 min -> 5 s); token
lifetimes are the provider's own."""

import json
import os
import signal
import time
import unittest

from corvane_testlib import capture, mode_of, read, wait_for
from oauth_case import OAuthCollectorCase
from oidc_provider import OpenIDProvider

BOOT = "initial-access-token-for-corvane"


class ProviderCase(OAuthCollectorCase):
    CLIENT_NAME = "corvane-oidc-test"
    LOG_WAIT = 30

    @classmethod
    def setUpClass(cls):
        OpenIDProvider.install()

    def provider(self, **kw):
        p = OpenIDProvider(self.work, kw.pop("initial_token", BOOT), **kw)
        self.addCleanup(p.stop)
        return p

    def management(self):
        return json.loads(read(self.state_file() + ".management"))

    def start(self, provider, amqp_url=None, settings=None, **oauth):
        return self.start_collector(dict({"token_url": provider.token_url,
                                          "registration_url": provider.registration_url,
                                          "bootstrap_token": BOOT}, **oauth),
                                    amqp_url=amqp_url, settings=settings)

    def client_id(self):
        return json.loads(read(self.state_file()))["client_id"]


class OpenIDProviderFlow(ProviderCase):
    def test_registration_tokens_refresh_and_a_resumed_start(self):
        p = self.provider(ttl=16)
        c = self.start(p)
        self.wait_log(c, "OAuth: wrote initial access token to " + self.token_path)
        client_id = self.client_id()
        log = c.log()
        self.assertIn("OAuth: registration complete, client_id: " + client_id, log)
        self.assertEqual(p.clients(), [client_id])
        first = read(self.token_path).decode()
        for path in (self.state_file(), self.state_file() + ".management", self.token_path,
                     os.path.join(self.oauth_dir, "private.pem")):
            self.assertEqual(mode_of(path), 0o600, path)
        answer = p.introspect(first)
        self.assertTrue(answer["active"], answer)
        self.assertEqual(answer["client_id"], client_id)
        # The management credentials are the provider's own: it answers
        # with the client's registration to them.
        m = self.management()
        self.assertEqual(m["registration_client_uri"], f"{p.registration_url}/{client_id}")
        self.assertEqual(OpenIDProvider.manage("GET", m["registration_client_uri"], m["registration_access_token"]), 200)
        self.assertNotIn(m["registration_access_token"], log)
        self.assertNotIn(BOOT, log)

        # Refreshed at half the 16 s lifetime, the new token valid too.
        self.assertRegex(log, r"OAuth: next token refresh in [78]\.\d+s")
        self.wait_log(c, "OAuth: refreshed access token at " + self.token_path, timeout=20)
        second = read(self.token_path).decode()
        self.assertNotEqual(second, first)
        self.assertTrue(p.introspect(second)["active"])

        # A restart resumes: no second registration.
        c.signal(signal.SIGTERM)
        self.assertEqual(c.wait(timeout=20), 0, c.log())
        c2 = self.start(p)
        self.wait_log(c2, "OAuth: wrote initial access token to " + self.token_path)
        self.assertIn("OAuth: resuming from persisted registration, client_id: " + client_id, c2.log())
        self.assertNotIn("registration complete", c2.log())
        self.assertEqual(p.clients(), [client_id])
        self.assertTrue(p.introspect(read(self.token_path).decode())["active"])

    def test_a_wrong_initial_access_token_is_one_clear_error_and_retried(self):
        p = self.provider()
        c = self.start(p, bootstrap_token="not-the-initial-access-token")
        self.wait_log(c, "OAuth: the registry rejected the registration: status 401: invalid_token")
        # Retried every 5 s here (10 minutes unshortened), the token read
        # again each time, with the same key; the error is not repeated.
        self.wait_log(c, "OAuth: retrying an interrupted registration with the key at", count=2, timeout=20)
        log = c.log()
        self.assertEqual(log.count("OAuth: the registry rejected the registration:"), 1, log)
        self.assertIn("- supply a new registration token (the corvane re-reads it every 5s); check "
                      "registration_url too", log)
        self.assertNotIn("not-the-initial-access-token", log)
        self.assertFalse(os.path.exists(self.state_file()))
        self.assertEqual(p.clients(), [])

    def test_a_client_deleted_at_the_provider_is_explained(self):
        p = self.provider(ttl=10)
        c = self.start(p)
        self.wait_log(c, "OAuth: wrote initial access token to")
        client_id = self.client_id()
        # The operator deletes the client with what the collector kept.
        m = self.management()
        self.assertEqual(OpenIDProvider.manage("DELETE", m["registration_client_uri"], m["registration_access_token"]),
                         204)
        self.wait_log(c, "OAuth: the registry does not accept client_id " + client_id, timeout=20)
        self.wait_log(c, "OAuth: registry still rejects client_id " + client_id, timeout=10)
        log = c.log()
        self.assertEqual(log.count("OAuth: the registry does not accept client_id"), 1, log)
        self.assertIn(f"(disabled, revoked or unknown): status 401: invalid_client: ", log)
        self.assertIn(f"if it was revoked, remove {self.state_file()} and supply a new registration token", log)
        # Once, right after it: the other causes of invalid_client.
        self.assertEqual(log.count("OAuth: invalid_client also means that the client assertion was refused: its "
                                   f"audience {p.token_url} is not one the registry accepts (set "
                                   "amqp.oauth.assertion_audience, e.g. to the issuer identifier), or it is outside "
                                   "the registry's time window (check this host's clock)"), 1, log)
        self.assertNotIn("registration complete, client_id: " + client_id + "\n", log.split(client_id, 2)[-1])

    def test_the_provider_down_then_back(self):
        p = self.provider(ttl=10)
        c = self.start(p)
        self.wait_log(c, "OAuth: wrote initial access token to")
        client_id = self.client_id()
        p.stop()
        self.wait_log(c, "OAuth: failed to fetch access token, will retry:", count=3, timeout=20)
        p.start()
        self.wait_log(c, "OAuth: refreshed access token at", timeout=20)
        self.assertTrue(p.introspect(read(self.token_path).decode())["active"])
        self.assertEqual(p.clients(), [client_id])
        self.assertEqual(c.log().count("registration complete"), 1)


class IssuerAudience(ProviderCase):
    def test_a_provider_that_accepts_only_the_issuer_as_audience(self):
        p = self.provider(issuer_audience_only=True)
        c = self.start(p)
        self.wait_log(c, "OAuth: the registry does not accept client_id")
        self.wait_log(c, "(set amqp.oauth.assertion_audience, e.g. to the issuer identifier)")
        self.assertFalse(os.path.exists(self.token_path))
        self.assertIn("audience (aud) must be the issuer identifier", p.log())
        c.stop()
        client_id = self.client_id()
        c2 = self.start(p, assertion_audience=p.issuer)
        self.wait_log(c2, "OAuth: wrote initial access token to " + self.token_path)
        self.assertIn("OAuth: resuming from persisted registration, client_id: " + client_id, c2.log())
        self.assertTrue(p.introspect(read(self.token_path).decode())["active"])


class ProviderTokensAtRabbitMQ(ProviderCase):
    """JWT access tokens (resource indicators) from the provider, verified by
    RabbitMQ's OAuth 2 backend with the provider's signing key, carry the
    collector's records."""

    SCOPE = "rabbitmq.configure:*/* rabbitmq.write:*/* rabbitmq.read:*/*"

    def test_records_are_published_with_the_providers_tokens(self):
        import pika  # noqa: F401 (the broker tests need it; fail early)
        from delivery import file_lines
        from rabbitmq_broker import RabbitMQ
        from test_amqp_publish import DEFINITIONS, Consumer
        p = self.provider(ttl=30, jwt_audience="rabbitmq", jwt_scope=self.SCOPE)
        broker = RabbitMQ("oidc", plugins="rabbitmq_auth_backend_oauth2", extra_conf="\n".join([
            "auth_backends.1 = rabbit_auth_backend_oauth2",
            "auth_backends.2 = internal",
            "auth_oauth2.resource_server_id = rabbitmq",
            "auth_oauth2.default_key = test-signing",
            f"auth_oauth2.signing_keys.test-signing = {p.signing_key_pem}"]))
        self.addCleanup(broker.stop)
        broker.ctl("import_definitions", DEFINITIONS)
        capture_path = capture(os.path.join(self.work, "capture.jsonl"), 300)
        records = os.path.join(self.work, "records.jsonl")
        c = self.start(p, amqp_url=f"amqp://127.0.0.1:{broker.amqp_port}/", scopes=self.SCOPE.split(), settings={
            "input": {"type": "file", "path": capture_path, "follow": True},
            "output": {"type": "both", "path": records},
        })
        consumer = Consumer(broker)
        self.addCleanup(consumer.close)

        def delivered():
            consumer.drain()
            lines = file_lines(records)
            got = {body for (_, body) in consumer.got}
            return lines and all(l in got for l in lines)

        self.assertTrue(wait_for(delivered, timeout=60), c.log()[-4000:])
        token = read(self.token_path).decode()
        claims = json.loads(__import__("base64").urlsafe_b64decode(token.split(".")[1] + "=="))
        self.assertEqual((claims["aud"], claims["sub"], claims["iss"]), ("rabbitmq", self.client_id(), p.issuer))
        # Refreshed at 15 s; the workers take the new token within 10 s and
        # go on publishing with it.
        self.wait_log(c, "Token file was updated, recreating AMQP connections...", timeout=40)
        with open(capture_path, "ab") as f, open(capture(os.path.join(self.work, "more.jsonl"), 100, seed=2),
                                                  "rb") as more:
            f.write(more.read())
        self.assertTrue(wait_for(delivered, timeout=60), c.log()[-4000:])
        self.assertNotIn("ACCESS_REFUSED", c.log())


if __name__ == "__main__":
    unittest.main()
