"""The certified OpenID provider of tests/integration/oidc as a test peer:
installed by scripts/oidc/install-oidc-provider.sh (npm ci, outside the source
tree), run with node on a loopback port of its own, stopped by its PID.

    OpenIDProvider.install()                   # raises unittest.SkipTest when it cannot be installed
    p = OpenIDProvider(work_dir, initial_token="boot", ttl=20)
    p.issuer, p.token_url, p.registration_url, p.introspect(token)
    p.stop(); p.start()                        # the same port, clients and signing key
"""

import base64
import json
import os
import socket
import subprocess
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
INSTALL = os.path.normpath(os.path.join(HERE, "..", "..", "scripts", "oidc", "install-oidc-provider.sh"))


class OpenIDProvider:
    _dir = None

    @classmethod
    def install(cls):
        """The install directory; a SkipTest with npm's reason when node, npm
        or the registry is not there (CI installs it, so it runs there)."""
        if cls._dir is None:
            r = subprocess.run(["bash", INSTALL], capture_output=True, text=True, timeout=600)
            if r.returncode != 0:
                raise unittest.SkipTest("the OpenID provider cannot be installed: " + r.stderr.strip()[-500:])
            cls._dir = r.stdout.strip().splitlines()[-1]
        return cls._dir

    def __init__(self, work, initial_token, ttl=600, jwt_audience="", jwt_scope="", issuer_audience_only=False):
        self.state_dir = os.path.join(work, "provider")
        os.makedirs(self.state_dir, exist_ok=True)
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        self.port = s.getsockname()[1]
        s.close()
        self.introspector = ("introspector", "introspector-secret")
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": work,
            "OIDC_PORT": str(self.port),
            "OIDC_STATE_DIR": self.state_dir,
            "OIDC_INITIAL_TOKEN": initial_token,
            "OIDC_TOKEN_TTL": str(ttl),
            "OIDC_INTROSPECTOR": ":".join(self.introspector),
            "OIDC_JWT_AUDIENCE": jwt_audience,
            "OIDC_JWT_SCOPE": jwt_scope,
            "OIDC_ISSUER_AUDIENCE_ONLY": "1" if issuer_audience_only else "0",
        }
        self.log_path = os.path.join(work, "provider.log")
        self.proc = None
        self.start()

    @property
    def issuer(self):
        return f"http://127.0.0.1:{self.port}"

    @property
    def token_url(self):
        return self.issuer + "/token"

    @property
    def registration_url(self):
        return self.issuer + "/reg"

    @property
    def signing_key_pem(self):
        return os.path.join(self.state_dir, "signing-key.pem")

    def start(self, timeout=30):
        directory = self.install()
        log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(["node", os.path.join(directory, "provider.mjs")], cwd=directory,
                                     env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log)
        log.close()
        # The first line says it listens.
        line = self.proc.stdout.readline()
        if not line:
            self.proc.wait(timeout)
            raise AssertionError("the OpenID provider did not start:\n" + self.log())
        ready = json.loads(line)
        assert ready["issuer"] == self.issuer, ready
        deadline = time.time() + timeout
        while True:
            try:
                with urllib.request.urlopen(self.issuer + "/.well-known/openid-configuration", timeout=5):
                    return
            except OSError:
                if time.time() > deadline:
                    raise

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc is not None:
            self.proc.stdout.close()
        self.proc = None

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def introspect(self, token):
        """The provider's introspection answer for `token` (RFC 7662)."""
        auth = base64.b64encode(":".join(self.introspector).encode()).decode()
        req = urllib.request.Request(self.issuer + "/token/introspection",
                                     data=urllib.parse.urlencode({"token": token}).encode(),
                                     headers={"Authorization": "Basic " + auth,
                                              "Content-Type": "application/x-www-form-urlencoded"})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read())

    def clients(self):
        """The client ids registered dynamically, from the provider's store."""
        path = os.path.join(self.state_dir, "store.json")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [k.split(":", 1)[1] for k in json.load(f) if k.startswith("Client:")]

    @staticmethod
    def manage(method, uri, registration_access_token):
        """An RFC 7592 request to a client's configuration endpoint: the
        status."""
        req = urllib.request.Request(uri, method=method,
                                     headers={"Authorization": "Bearer " + registration_access_token})
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status
        except urllib.error.HTTPError as e:
            return e.code
