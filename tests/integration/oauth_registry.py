"""A small OAuth registry for tests, independent of the collector's code: it
implements client registration (RFC 7591 with a JWK set) and the client
credentials grant authenticated by a JWT client assertion (RFC 7523), checks
every request exactly and refuses anything else with 400 and the reason, and
can be scripted to answer what a real registry may answer.

The access tokens it issues are RS256 JWTs signed by its own key ("id1"),
audience "rabbitmq", with RabbitMQ scopes, so that RabbitMQ's OAuth 2 backend
configured with `signing_key_pem()` accepts them."""

import base64
import hashlib
import http.server
import json
import re
import threading
import time
import urllib.parse
import uuid

from jwcrypto import jwk, jws, jwt

ASSERTION_TYPE = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"
UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def b64url_decode(s):
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


def thumbprint(n, e):
    canonical = json.dumps({"e": e, "kty": "RSA", "n": n}, separators=(",", ":"), sort_keys=True)
    return base64.urlsafe_b64encode(hashlib.sha256(canonical.encode()).digest()).rstrip(b"=").decode()


class Refused(Exception):
    """A request that does not follow the protocol: 400 with the reason."""


class Registry:
    """Scripted answers: `register_script` and `token_script` are lists of
    actions consumed one per request; when a list is empty, the default is
    success. An action is "ok", "pending" (authorization_pending),
    "invalid_client", "stall" (answers after `stall_seconds`), or a tuple
    (status, body) sent as it is."""

    def __init__(self, bootstrap_token=None, scopes=None, expires_in=3600, stall_seconds=35):
        self.bootstrap_token = bootstrap_token
        self.scopes = scopes
        self.expires_in = expires_in
        self.stall_seconds = stall_seconds
        self.register_script = []
        self.token_script = []
        self.clients = {}  # client_id -> jwcrypto JWK (public)
        self.registrations = []  # bodies of accepted registration requests, parsed
        self.tokens_issued = []
        self.refusals = []
        self.management = {}  # client_id -> registration_access_token
        self.seen_jti = set()
        self.lock = threading.Lock()
        self.signing_key = jwk.JWK.generate(kty="RSA", size=2048, kid="id1")
        registry = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                try:
                    if self.path == "/register":
                        status, reply = registry._register(self.headers, body)
                    elif self.path == "/token":
                        status, reply = registry._token(self.headers, body)
                    else:
                        status, reply = 404, json.dumps({"error": "not_found"})
                except Refused as e:
                    with registry.lock:
                        registry.refusals.append(str(e))
                    status, reply = 400, json.dumps({"error": "invalid_request", "error_description": str(e)})
                if status is None:
                    return  # a stall that outlived its client
                data = reply.encode() if isinstance(reply, str) else reply
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        class Server(http.server.ThreadingHTTPServer):
            def handle_error(self, request, client_address):
                pass  # a client that gave up on a stalled answer

        self.server = Server(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def base_url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    @property
    def token_url(self):
        return self.base_url + "/token"

    @property
    def registration_url(self):
        return self.base_url + "/register"

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def signing_key_pem(self):
        return self.signing_key.export_to_pem().decode()

    def _next(self, script):
        with self.lock:
            return script.pop(0) if script else "ok"

    def _scripted(self, action):
        if action == "stall":
            time.sleep(self.stall_seconds)
            return None, ""
        if action == "pending":
            return 400, json.dumps({"error": "authorization_pending", "error_description": "awaiting approval"})
        if action == "invalid_client":
            return 401, json.dumps({"error": "invalid_client", "error_description": "client is disabled"})
        return action

    # ---- registration ----

    def _register(self, headers, body):
        if headers.get("Content-Type") != "application/json":
            raise Refused(f"content type {headers.get('Content-Type')!r}")
        auth = headers.get("Authorization")
        if self.bootstrap_token is None:
            if auth is not None:
                raise Refused("an Authorization header without a bootstrap token")
        elif auth != "Bearer " + self.bootstrap_token:
            action = self._next(self.register_script)
            if action == "ok":
                return 401, json.dumps({"error": "invalid_token", "error_description": "unknown registration token"})
            return self._scripted(action)
        doc = json.loads(body)
        canonical = json.dumps(doc, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode()
        if canonical != body:
            raise Refused("body is not compact JSON with members in byte order")
        allowed = {"client_name", "grant_types", "jwks", "response_types", "software_version",
                   "token_endpoint_auth_method"}
        required = {"client_name", "grant_types", "jwks", "response_types", "token_endpoint_auth_method"}
        if set(doc) - allowed or not required <= set(doc):
            raise Refused(f"members {sorted(doc)}")
        if doc["grant_types"] != ["client_credentials"]:
            raise Refused("grant_types")
        # A missing list would mean ["code"], which needs redirect URIs.
        if doc["response_types"] != []:
            raise Refused("response_types must be [] for a client-credentials client")
        if doc["token_endpoint_auth_method"] != "private_key_jwt":
            raise Refused("token_endpoint_auth_method")
        if "software_version" in doc and not doc["software_version"]:
            raise Refused("empty software_version")
        keys = doc["jwks"].get("keys")
        if not isinstance(keys, list) or len(keys) != 1 or set(doc["jwks"]) != {"keys"}:
            raise Refused("jwks must hold exactly one key")
        k = keys[0]
        if set(k) != {"alg", "e", "kid", "kty", "n", "use"}:
            raise Refused(f"key members {sorted(k)}")
        if (k["kty"], k["use"], k["alg"], k["e"]) != ("RSA", "sig", "RS256", "AQAB"):
            raise Refused("key must be an RSA signing key for RS256 with exponent 65537")
        n = b64url_decode(k["n"])
        if len(n) != 256 or n[0] == 0 or "=" in k["n"]:
            raise Refused("modulus must be 2048 bits, unpadded, without leading zero bytes")
        if k["kid"] != thumbprint(k["n"], k["e"]):
            raise Refused("kid is not the RFC 7638 thumbprint")
        key = jwk.JWK(kty="RSA", n=k["n"], e=k["e"], kid=k["kid"])
        if key.thumbprint() != k["kid"]:
            raise Refused("kid differs from jwcrypto's thumbprint")
        action = self._next(self.register_script)
        if action != "ok":
            return self._scripted(action)
        with self.lock:
            client_id = f"client-{len(self.clients) + 1}-{uuid.uuid4().hex[:8]}"
            self.clients[client_id] = key
            self.registrations.append(doc)
            management = f"rat-{uuid.uuid4().hex}"
            self.management[client_id] = management
        return 201, json.dumps({"client_id": client_id, "client_name": doc["client_name"],
                                "registration_access_token": management,
                                "registration_client_uri": f"{self.base_url}/register/{client_id}"})

    # ---- tokens ----

    def _token(self, headers, body):
        if headers.get("Content-Type") != "application/x-www-form-urlencoded":
            raise Refused(f"content type {headers.get('Content-Type')!r}")
        if headers.get("Authorization") is not None:
            raise Refused("an Authorization header on a token request")
        text = body.decode("ascii")
        pairs = urllib.parse.parse_qsl(text, keep_blank_values=True, strict_parsing=True)
        names = [k for k, _ in pairs]
        if names != sorted(names) or len(set(names)) != len(names):
            raise Refused(f"form keys {names} not unique and in ascending order")
        form = dict(pairs)
        want = ["client_assertion", "client_assertion_type", "grant_type"] + (["scope"] if self.scopes else [])
        if names != want:
            raise Refused(f"form keys {names}, want {want}")
        if form["client_assertion_type"] != ASSERTION_TYPE or form["grant_type"] != "client_credentials":
            raise Refused("assertion type or grant type")
        if self.scopes and form["scope"] != " ".join(self.scopes):
            raise Refused(f"scope {form['scope']!r}")
        client_id = self._verify_assertion(form["client_assertion"])
        if client_id is None:
            return 401, json.dumps({"error": "invalid_client", "error_description": "unknown client"})
        action = self._next(self.token_script)
        if action != "ok":
            return self._scripted(action)
        now = int(time.time())
        token = jwt.JWT(header={"alg": "RS256", "kid": "id1", "typ": "JWT"},
                        claims={"sub": client_id, "aud": "rabbitmq", "iat": now, "exp": now + self.expires_in,
                                "scope": ["rabbitmq.configure:*/*", "rabbitmq.write:*/*", "rabbitmq.read:*/*"]})
        token.make_signed_token(self.signing_key)
        access = token.serialize()
        with self.lock:
            self.tokens_issued.append(access)
        return 200, json.dumps({"access_token": access, "expires_in": self.expires_in, "token_type": "bearer"})

    def _verify_assertion(self, assertion):
        parts = assertion.split(".")
        if len(parts) != 3 or any("=" in p for p in parts):
            raise Refused("assertion is not a compact JWS without padding")
        header = b64url_decode(parts[0])
        claims = json.loads(b64url_decode(parts[1]))
        iss = claims.get("iss")
        with self.lock:
            key = self.clients.get(iss)
        if key is None:
            return None
        want_header = json.dumps({"alg": "RS256", "kid": key["kid"], "typ": "JWT"}, separators=(",", ":")).encode()
        if header != want_header:
            raise Refused(f"assertion header {header!r}")
        try:
            verified = jws.JWS()
            verified.deserialize(assertion)
            verified.verify(key, alg="RS256")
        except Exception as e:  # jwcrypto raises several kinds
            raise Refused(f"assertion signature does not verify: {e}")
        body = b64url_decode(parts[1])
        canonical = json.dumps(claims, separators=(",", ":"), sort_keys=True).encode()
        if body != canonical:
            raise Refused("claims not compact with members in byte order")
        if set(claims) != {"aud", "exp", "iat", "iss", "jti", "sub"}:
            raise Refused(f"claims {sorted(claims)}")
        if claims["sub"] != iss or claims["aud"] != self.token_url:
            raise Refused("sub must equal iss, aud the token URL")
        if not all(isinstance(claims[c], int) for c in ("exp", "iat")) or claims["exp"] - claims["iat"] != 60:
            raise Refused("exp - iat must be 60")
        if abs(claims["iat"] - time.time()) > 5:
            raise Refused("iat not near now")
        if not UUID4.match(claims["jti"]):
            raise Refused("jti is not a version-4 UUID")
        with self.lock:
            if claims["jti"] in self.seen_jti:
                raise Refused("jti seen before")
            self.seen_jti.add(claims["jti"])
        return iss
