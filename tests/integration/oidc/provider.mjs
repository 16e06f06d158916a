// A certified OpenID provider (the npm package oidc-provider) as a test peer
// of the collector's OAuth client: dynamic client registration guarded by an
// initial access token, RFC 7592 registration management, private_key_jwt
// client authentication, the client-credentials grant and token
// introspection. Nothing in it is bent to suit the collector.
//
// Usage: node provider.mjs (settings in the environment)
//   OIDC_PORT            loopback port to listen on
//   OIDC_STATE_DIR       where registered clients and the signing key are kept,
//                        so that a restart knows them
//   OIDC_INITIAL_TOKEN   the initial access token registration requires
//   OIDC_TOKEN_TTL       access-token lifetime in seconds (default 600)
//   OIDC_INTROSPECTOR    client_id:secret of a client that may introspect
//   OIDC_JWT_AUDIENCE    when set: access tokens are JWTs with this audience,
//                        for the resource urn:corvane-test:AUDIENCE that the
//                        client gets without asking (resource indicators),
//                        with the scopes OIDC_JWT_SCOPE
//   OIDC_ISSUER_AUDIENCE_ONLY=1  client assertions must name the issuer
//                        identifier as their audience, nothing else
// Prints one JSON line {"issuer": ...} on standard output once it listens.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import Provider, { errors } from 'oidc-provider';
import MemoryAdapter from 'oidc-provider/lib/adapters/memory_adapter.js';

const env = process.env;
const port = Number(env.OIDC_PORT);
if (!Number.isInteger(port) || port < 1 || port > 65535) throw new Error('OIDC_PORT is not a port');
const stateDir = env.OIDC_STATE_DIR;
if (!stateDir) throw new Error('OIDC_STATE_DIR is not set');
fs.mkdirSync(stateDir, { recursive: true, mode: 0o700 });
const issuer = `http://127.0.0.1:${port}`;
const ttl = Number(env.OIDC_TOKEN_TTL || 600);
const [introspectorId, introspectorSecret] = (env.OIDC_INTROSPECTOR || 'introspector:introspector-secret').split(':');

// The signing key survives restarts, so that tokens issued before one still
// verify after it.
const keyFile = path.join(stateDir, 'signing-key.json');
if (!fs.existsSync(keyFile)) {
  const { privateKey, publicKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
  const jwk = { ...privateKey.export({ format: 'jwk' }), kid: 'test-signing', alg: 'RS256', use: 'sig' };
  fs.writeFileSync(keyFile, JSON.stringify(jwk), { mode: 0o600 });
  fs.writeFileSync(path.join(stateDir, 'signing-key.pem'), publicKey.export({ type: 'spki', format: 'pem' }));
}
const signingKey = JSON.parse(fs.readFileSync(keyFile, 'utf8'));

// Clients and their registration access tokens on disk; everything else
// (tokens, replay detection) in the package's own memory adapter.
const kept = new Set(['Client', 'RegistrationAccessToken']);
const storeFile = path.join(stateDir, 'store.json');
const store = fs.existsSync(storeFile) ? JSON.parse(fs.readFileSync(storeFile, 'utf8')) : {};
const save = () => {
  const tmp = `${storeFile}.tmp`;
  fs.writeFileSync(tmp, JSON.stringify(store), { mode: 0o600 });
  fs.renameSync(tmp, storeFile);
};
class Adapter {
  constructor(model) {
    this.model = model;
    if (!kept.has(model)) return new MemoryAdapter(model);
  }
  key(id) { return `${this.model}:${id}`; }
  async upsert(id, payload) { store[this.key(id)] = payload; save(); }
  async find(id) { return store[this.key(id)]; }
  async destroy(id) { delete store[this.key(id)]; save(); }
  async consume(id) { const p = store[this.key(id)]; if (p) { p.consumed = Math.floor(Date.now() / 1000); save(); } }
  async findByUid() { return undefined; }
  async findByUserCode() { return undefined; }
  async revokeByGrantId() {}
}

const jwtAudience = env.OIDC_JWT_AUDIENCE || '';
// A resource indicator is an absolute URI; the token's audience is the
// resource server's own name.
const jwtResource = `urn:corvane-test:${jwtAudience}`;
const jwtScope = env.OIDC_JWT_SCOPE || '';
const features = {
  devInteractions: { enabled: false },
  clientCredentials: { enabled: true },
  introspection: { enabled: true },
  registration: { enabled: true, initialAccessToken: env.OIDC_INITIAL_TOKEN || false },
  registrationManagement: { enabled: true, rotateRegistrationAccessToken: false },
  resourceIndicators: jwtAudience
    ? {
      enabled: true,
      defaultResource: () => jwtResource,
      useGrantedResource: () => true,
      getResourceServerInfo: (ctx, resource) => {
        if (resource !== jwtResource) throw new errors.InvalidTarget();
        return {
          scope: jwtScope,
          audience: jwtAudience,
          accessTokenTTL: ttl,
          accessTokenFormat: 'jwt',
          jwt: { sign: { alg: 'RS256' } },
        };
      },
    }
    : { enabled: false },
};

const configuration = {
  adapter: Adapter,
  jwks: { keys: [signingKey] },
  features,
  clientAuthMethods: ['private_key_jwt', 'client_secret_basic'],
  clients: [{
    client_id: introspectorId,
    client_secret: introspectorSecret,
    grant_types: [],
    response_types: [],
    redirect_uris: [],
    token_endpoint_auth_method: 'client_secret_basic',
  }],
  scopes: jwtScope ? jwtScope.split(' ') : [],
  ttl: { ClientCredentials: ttl },
};
if (env.OIDC_ISSUER_AUDIENCE_ONLY === '1') {
  // The FAPI 2.0 rule: the issuer identifier and nothing else.
  configuration.assertJwtClientAuthClaimsAndHeader = async (ctx, claims) => {
    if (claims.aud !== ctx.oidc.issuer) {
      throw new errors.InvalidClientAuth('audience (aud) must be the issuer identifier');
    }
  };
}

const provider = new Provider(issuer, configuration);
provider.on('server_error', (ctx, err) => console.error('server_error', err));
provider.on('grant.error', (ctx, err) => console.error('grant.error', err.message, err.error_detail || ''));
provider.on('registration_create.error', (ctx, err) => console.error('registration_create.error', err.message, err.error_description || ''));

const server = provider.listen(port, '127.0.0.1', () => {
  process.stdout.write(`${JSON.stringify({ issuer, pid: process.pid })}\n`);
});
for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => server.close(() => process.exit(0)));
