/*
 * Builds the signed client assertion and reads expiry times out of received tokens. For the
 * assertion, header and claims are serialized through one JSON writer, encoded, joined with dots
 * and signed, with newUUID supplying the id. In the other direction, lifetimeFromJWT takes the
 * claims from readUnverifiedClaims and has untilExpiry turn "exp" into a bounded duration. Nothing
 * on that path verifies a signature, so its results are hints about timing, not proof of identity.
 */
#include "oauth/jwt.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "common/base64.h"
#include "common/json_writer.h"

namespace corvane::oauth {

Result<std::string> buildClientAssertion(std::string_view clientID, std::string_view tokenURL,
                                         std::string_view kid, const PrivateKey& key, int64_t now) {
  common::JsonWriter w;
  w.BeginObject();
  w.Key("alg");
  w.String("RS256");
  w.Key("kid");
  w.String(kid);
  w.Key("typ");
  w.String("JWT");
  w.EndObject();
  std::string signingInput = common::Base64URLEncode(w.View());

  // The writer is reused, so the header must already be encoded before this clears it.
  w.Clear();
  w.BeginObject();
  w.Key("aud");
  w.String(tokenURL);
  w.Key("exp");
  w.Int(now + kAssertionLifetimeSeconds);
  w.Key("iat");
  w.Int(now);
  w.Key("iss");
  w.String(clientID);
  w.Key("jti");
  w.String(newUUID());
  w.Key("sub");
  w.String(clientID);
  w.EndObject();
  signingInput += '.';
  signingInput += common::Base64URLEncode(w.View());

  // The signature covers the encoded header, the dot and the encoded claims exactly as sent;
  // changing that text afterwards would invalidate it.
  auto sig = signRS256(key, signingInput);
  if (!sig) return sig.error();
  signingInput += '.';
  signingInput += common::Base64URLEncode(*sig);
  return signingInput;
}

std::string newUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // RAND_bytes fails only when the system gives OpenSSL no entropy at
    // all; a JWT id then is the least of the process's problems, but it
    // must still never repeat within a run.
    static std::atomic<uint64_t> seq{0};
    uint64_t v = seq.fetch_add(1) ^ static_cast<uint64_t>(::time(nullptr)) << 20;
    std::memcpy(b, &v, 8);
    // The value fills both halves, so bits overwritten below in byte 6 or 8 survive in byte 14 or
    // 0.
    std::memcpy(b + 8, &v, 8);
  }
  // Version 4 goes in the high nibble, so 0xab becomes 0x4b; the next line sets the variant bits,
  // so 0xff becomes 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before these bytes give groups of 8-4-4-4-12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 15];
  }
  return s;
}

std::optional<JWTClaims> readUnverifiedClaims(std::string_view token) {
  auto dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return std::nullopt;
  auto dot2 = token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return std::nullopt;
  auto payload = common::Base64URLDecode(token.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!payload) return std::nullopt;
  nlohmann::json j = nlohmann::json::parse(*payload, nullptr, /*allow_exceptions=*/false);
  // A parse failure yields a discarded value, which is not an object either, so this check covers
  // both cases.
  if (!j.is_object()) return std::nullopt;
  JWTClaims c;
  if (auto it = j.find("exp"); it != j.end() && it->is_number()) {
    double v = it->get<double>();
    if (std::isfinite(v)) {
      // Far beyond any real expiry, and far inside int64.
      constexpr double kLimit = 1e15;
      // Clamped while still a double, since converting an out-of-range double to int64_t is
      // undefined behaviour.
      c.exp = static_cast<int64_t>(std::fmax(-kLimit, std::fmin(kLimit, v)));
    }
  }
  // A "sub" of another type is left unset without rejecting the other claims.
  if (auto it = j.find("sub"); it != j.end() && it->is_string()) c.sub = it->get<std::string>();
  return c;
}

// Bounds the upper end alone; zero and negative durations pass through unchanged.
std::chrono::nanoseconds clampLifetime(std::chrono::nanoseconds d) {
  return std::min<std::chrono::nanoseconds>(d, kMaxLifetime);
}

std::chrono::nanoseconds untilExpiry(int64_t exp, std::chrono::system_clock::time_point now) {
  const int64_t nowSec = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Whole seconds first: an "exp" far away would overflow nanoseconds.
  if (exp - nowSec > kMaxLifetime.count()) return kMaxLifetime;
  if (exp - nowSec < -kMaxLifetime.count()) return -kMaxLifetime;
  return std::chrono::system_clock::time_point(std::chrono::seconds(exp)) - now;
}

std::chrono::nanoseconds lifetimeFromJWT(std::string_view token,
                                         std::chrono::system_clock::time_point now) {
  auto c = readUnverifiedClaims(token);
  if (!c || !c->exp) return std::chrono::nanoseconds::zero();
  auto left = untilExpiry(*c->exp, now);
  // An expired token gives zero here, the same result as one without a readable "exp".
  return left > std::chrono::nanoseconds::zero() ? left : std::chrono::nanoseconds::zero();
}

}  // namespace corvane::oauth
