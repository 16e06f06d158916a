/*
 * Wraps OpenSSL so that the rest of the client deals in shared key handles, strings and Result
 * values. A key is generated or read from its PEM file, its modulus and exponent become base64url
 * text, and a SHA-256 over that text yields the key id, which therefore can be recomputed from the
 * key and needs no storage. Failures go through one helper that turns OpenSSL's per-thread error
 * queue into an Error. Buffers holding private key bytes are wiped here before they are released.
 */
#include "oauth/keys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "common/base64.h"
#include "common/json_writer.h"
#include "oauth/private_file.h"

namespace corvane::oauth {

namespace {

// The reason OpenSSL gives for the last failure, or `fallback`.
Error sslError(std::string_view fallback) {
  // ERR_get_error takes the oldest entry of this thread's queue. The clear drops the rest, or a
  // later, unrelated failure would report them.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(fallback));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error::Format("{}: {}", fallback, buf);
}

// Takes over the caller's reference: the last copy of the shared pointer frees the key.
PrivateKey own(EVP_PKEY* k) { return PrivateKey(k, EVP_PKEY_free); }

// Because bn starts as null, OpenSSL allocates the number and this function must free it.
// BN_bn2bin writes big-endian without leading zeros, so 65537 becomes the three bytes 01 00 01.
Result<std::string> bignumParam(const PrivateKey& key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), name, &bn) != 1 || bn == nullptr) {
    return sslError("not an RSA key");
  }
  std::string bytes(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
  BN_free(bn);
  return common::Base64URLEncode(bytes);
}

// Returns the 32 raw digest bytes, not text; callers encode them as base64url or hex.
std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

}  // namespace

Result<PrivateKey> generateRSAKey() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  if (ctx == nullptr) return sslError("no RSA implementation");
  EVP_PKEY* k = nullptr;
  bool ok = EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048) == 1 &&
            EVP_PKEY_keygen(ctx, &k) == 1;
  // Freed before the check so that success and failure both release the context.
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return sslError("RSA key generation failed");
  // 65537 is OpenSSL's default public exponent.
  return own(k);
}

Status savePrivateKey(const std::string& path, const PrivateKey& key) {
  // i2d_PrivateKey writes an RSA key in its traditional form, PKCS#1.
  unsigned char* der = nullptr;
  int len = i2d_PrivateKey(key.get(), &der);
  if (len <= 0) return sslError("cannot encode the private key");
  BIO* mem = BIO_new(BIO_s_mem());
  bool ok = mem != nullptr &&
            PEM_write_bio(mem, "RSA PRIVATE KEY", "", der, static_cast<long>(len)) > 0;
  // Wiped and freed before `ok` is examined, so a failed PEM write does not leave the DER bytes
  // behind either.
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  if (!ok) {
    BIO_free(mem);
    return sslError("cannot encode the private key");
  }
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the text has to be copied before BIO_free.
  long n = BIO_get_mem_data(mem, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(mem);
  Status s = writeFileAtomic(path, pem, 0600);
  OPENSSL_cleanse(pem.data(), pem.size());
  return s;
}

Result<PrivateKey> loadPrivateKey(const std::string& path) {
  auto text = readWholeFile(path);
  if (!text) return text.error();
  // The BIO reads straight from `text` without copying it, so the text may be wiped only after the
  // BIO is freed.
  BIO* mem = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  // The mark lets the errors of a failed PEM search be dropped, since that case gets a message of
  // its own and a later sslError would otherwise pick them up.
  ERR_set_mark();
  int found = PEM_read_bio(mem, &name, &header, &der, &len);
  ERR_pop_to_mark();
  BIO_free(mem);
  OPENSSL_cleanse(text->data(), text->size());
  if (found != 1) return Error::Format("no PEM block found in {}", path);
  OPENSSL_free(name);
  OPENSSL_free(header);
  // d2i_PrivateKey advances the pointer it is given; `der` keeps the start of the buffer for the
  // wipe and free.
  const unsigned char* p = der;
  EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  if (k == nullptr) return sslError("cannot parse the PKCS#1 RSA private key");
  return own(k);
}

Result<JWKParams> rsaJWKParams(const PrivateKey& key) {
  auto n = bignumParam(key, OSSL_PKEY_PARAM_RSA_N);
  if (!n) return n.error();
  auto e = bignumParam(key, OSSL_PKEY_PARAM_RSA_E);
  if (!e) return e.error();
  return JWKParams{std::move(*n), std::move(*e)};
}

std::string rsaThumbprint(std::string_view n, std::string_view e) {
  std::string canonical;
  // The fixed characters come to 27, so 32 spares a reallocation.
  canonical.reserve(n.size() + e.size() + 32);
  // The hash covers these exact bytes: member order and the absence of blanks are part of the
  // key's identity. The values go in unescaped because base64url has no character that JSON must
  // escape.
  canonical.append("{\"e\":\"").append(e).append("\",\"kty\":\"RSA\",\"n\":\"").append(n).append("\"}");
  return common::Base64URLEncode(sha256(canonical));
}

Result<std::string> jwkThumbprint(const PrivateKey& key) {
  auto p = rsaJWKParams(key);
  if (!p) return p.error();
  return rsaThumbprint(p->n, p->e);
}

void writeJWKS(common::JsonWriter& w, const JWKParams& p, std::string_view kid) {
  w.BeginObject();
  w.Key("keys");
  w.BeginArray();
  w.BeginObject();
  w.Key("alg");
  w.String("RS256");
  w.Key("e");
  w.String(p.e);
  w.Key("kid");
  w.String(kid);
  w.Key("kty");
  w.String("RSA");
  w.Key("n");
  w.String(p.n);
  w.Key("use");
  w.String("sig");
  w.EndObject();
  w.EndArray();
  w.EndObject();
}

std::string tokenDigest(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  // The bytes are taken as unsigned so that the shift gives an index from 0 to 15: 0xAF becomes
  // "af".
  for (unsigned char c : sha256(text)) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

Result<std::string> signRS256(const PrivateKey& key, std::string_view data) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr) return sslError("cannot sign");
  size_t len = 0;
  std::string sig;
  // The first EVP_DigestSign, with no output buffer, only asks for the largest signature size; the
  // second signs and may lower `len`, hence the second resize.
  bool ok = EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_DigestSign(md, nullptr, &len,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(md);
  if (!ok) return sslError("cannot sign");
  return sig;
}

}  // namespace corvane::oauth
