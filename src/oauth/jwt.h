// The JSON Web Tokens of the OAuth flow: the RS256 client assertion the
// collector signs to authenticate at the token endpoint (JWT bearer client
// authentication, RFC 7523), and the unverified reading of the claims of an
// access token, whose lifetime decides when to fetch the next one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "oauth/keys.h"

namespace corvane::oauth {

inline constexpr int64_t kAssertionLifetimeSeconds = 60;

// A compact RS256 JWT with header {"alg":"RS256","kid":kid,"typ":"JWT"} and
// claims {"aud":tokenURL,"exp":iat+60,"iat":now,"iss":clientID,"jti":uuid,
// "sub":clientID}, members in byte order. `now` is Unix seconds.
Result<std::string> buildClientAssertion(std::string_view clientID, std::string_view tokenURL,
                                         std::string_view kid, const PrivateKey& key, int64_t now);

// A random version-4 UUID in its 36-character text form.
std::string newUUID();

// The claims of a JWT read without checking its signature; nullopt when the
// text is not a JWT with a JSON object as its claims.
struct JWTClaims {
  std::optional<int64_t> exp;  // Unix seconds
  std::optional<std::string> sub;
};
std::optional<JWTClaims> readUnverifiedClaims(std::string_view token);

// Lifetimes are clamped to this, so that no expiry far in the future can
// overflow a duration.
inline constexpr std::chrono::seconds kMaxLifetime{365LL * 24 * 3600};
std::chrono::nanoseconds clampLifetime(std::chrono::nanoseconds d);

// Time from `now` until the Unix second `exp`, clamped to a year either way.
std::chrono::nanoseconds untilExpiry(int64_t exp, std::chrono::system_clock::time_point now);

// Time from `now` until the token's "exp", or 0 when it cannot be read, has
// no "exp", or that moment has passed.
std::chrono::nanoseconds lifetimeFromJWT(std::string_view token,
                                         std::chrono::system_clock::time_point now);

}  // namespace corvane::oauth
