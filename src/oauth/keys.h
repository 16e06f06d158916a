// The OAuth client's RSA key: generation, its file form (PKCS#1 in one PEM
// block), its public form as a JSON Web Key with the RFC 7638 thumbprint that
// identifies it, and RS256 signatures. OpenSSL 3's EVP interfaces throughout.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace corvane::common {
class JsonWriter;
}

namespace corvane::oauth {

using PrivateKey = std::shared_ptr<EVP_PKEY>;

// A new 2048-bit RSA key with public exponent 65537 from the system's
// cryptographic random source.
Result<PrivateKey> generateRSAKey();

// The key as PKCS#1 DER in one "RSA PRIVATE KEY" PEM block, written with
// mode 0600.
Status savePrivateKey(const std::string& path, const PrivateKey& key);
// Reads the first PEM block of the file, whatever its type, as a PKCS#1 RSA
// private key.
Result<PrivateKey> loadPrivateKey(const std::string& path);

struct JWKParams {
  std::string n;  // modulus, base64url without padding
  std::string e;  // public exponent, base64url without padding (65537 is AQAB)
};
Result<JWKParams> rsaJWKParams(const PrivateKey& key);

// SHA-256 of {"e":"E","kty":"RSA","n":"N"} in base64url without padding.
std::string rsaThumbprint(std::string_view n, std::string_view e);
Result<std::string> jwkThumbprint(const PrivateKey& key);

// {"keys":[{"alg":"RS256","e":…,"kid":…,"kty":"RSA","n":…,"use":"sig"}]}
// written as the next value of `w`.
void writeJWKS(common::JsonWriter& w, const JWKParams& p, std::string_view kid);

// SHA-256 of the text as 64 lower-case hexadecimal characters.
std::string tokenDigest(std::string_view text);

// RSASSA-PKCS1-v1_5 with SHA-256 over `data`: the raw signature bytes.
Result<std::string> signRS256(const PrivateKey& key, std::string_view data);

}  // namespace corvane::oauth
