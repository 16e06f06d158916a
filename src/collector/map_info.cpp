/*
 * Splits two compact text forms into structs by scanning for separators, and copies the pieces so
 * the results do not depend on the input's lifetime. A user identity is refused when its "@" or
 * "." is missing, while its malformed numbers merely become 0. The "&" list cannot fail: pieces it
 * cannot use are skipped. The two number helpers differ on overflow, one clamping and the other
 * refusing.
 */
#include "collector/map_info.h"

#include <limits>

namespace corvane::collector {

namespace {

// An optional sign and digits only, clamped to the 64-bit range; anything
// else reads as 0.
int64_t wholeSignedOrZero(std::string_view s) {
  if (s.empty()) return 0;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return 0;
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return 0;
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const uint64_t limit = neg ? kMaxPos + 1 : kMaxPos;
  uint64_t v = 0;
  for (size_t k = i; k < s.size(); ++k) {
    const uint64_t d = static_cast<uint64_t>(s[k] - '0');
    // Tests v * 10 + d > limit without computing it, so nothing wraps. With limit
    // 9223372036854775807 and v 922337203685477580, a next digit 7 passes, while 8 lowers the
    // bound to 922337203685477579 and v is clamped.
    if (v > (limit - d) / 10) {
      v = limit;
      break;
    }
    v = v * 10 + d;
  }
  // The magnitude 2^63 has no positive int64_t to negate, so the minimum is returned directly.
  if (neg) return v == kMaxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

bool parseUint32Whole(std::string_view s, uint32_t* out) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  uint64_t v = 0;
  for (char c : s) {
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 4294967295ull) return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

Result<parser::UserInfo> parseMapUserInfo(std::string_view text) {
  auto at = text.find('@');
  if (at == std::string_view::npos) return Error(fmt::format("missing @ in user info: {}", text));
  parser::UserInfo u;
  u.Host = std::string(text.substr(at + 1));
  std::string_view before = text.substr(0, at);
  std::string_view rest = before;
  if (auto slash = before.find('/'); slash != std::string_view::npos) {
    u.Protocol = std::string(before.substr(0, slash));
    rest = before.substr(slash + 1);
  }
  // The user name ends at the last "." before the ":", as the login
  // record's reader has it: a dotted name such as first.last must give both
  // readers the same identity, or the user's state is never found.
  const auto colon = rest.find(':');
  const std::string_view beforeColon = rest.substr(0, colon);
  // For first.last.12:34 the name is first.last, the pid 12 and the sid 34. Without a colon the
  // whole rest is searched and both numbers keep their defaults.
  auto dot = beforeColon.rfind('.');
  if (dot == std::string_view::npos) return Error(fmt::format("missing . in user info: {}", rest));
  u.Username = std::string(rest.substr(0, dot));
  if (colon != std::string_view::npos) {
    u.Pid = wholeSignedOrZero(rest.substr(dot + 1, colon - dot - 1));
    u.Sid = wholeSignedOrZero(rest.substr(colon + 1));
  }
  return u;
}

EAInfo parseEAInfo(std::string_view text) {
  EAInfo ea;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find('&', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view piece = text.substr(i, j - i);
    i = j + 1;
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    // Only two-character keys count, which is why the value starts at offset 3.
    if (eq == std::string_view::npos || eq != 2) continue;
    std::string_view key = piece.substr(0, 2);
    std::string_view value = piece.substr(3);
    if (key == "Uc") {
      uint32_t id;
      // A repeated key overwrites the earlier value, but an unreadable or too large number leaves
      // it in place.
      if (parseUint32Whole(value, &id)) ea.UserID = id;
    } else if (key == "Ec") {
      ea.Experiment = std::string(value);
    } else if (key == "Ac") {
      ea.Activity = std::string(value);
    }
  }
  return ea;
}

}  // namespace corvane::collector
