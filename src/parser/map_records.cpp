// Map, user and token records, and the texts inside them.
#include <limits>

#include "common/text.h"
#include "parser/readers.h"
#include "parser/wire.h"

namespace corvane::parser {

namespace {

constexpr size_t kMapPrefix = 12;  // header + dictionary id

// Runs `assign(key, value)` for each usable piece of a &key=value list, in
// one pass: the pieces are short, so a byte loop beats a search per piece.
template <typename Assign>
void forEachPair(std::string_view text, Assign assign) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* piece = p;
    const char* eq = nullptr;
    while (p < end && *p != '&') {
      // The first "=" splits the piece and later ones stay in the value: "&n=/CN=x" gives key "n"
      // and value "/CN=x".
      if (eq == nullptr && *p == '=') eq = p;
      ++p;
    }
    // No "=", or nothing after it: nothing to take.
    if (eq != nullptr && eq + 1 < p) {
      // An empty key still gets through ("=x" gives key ""); the callbacks drop it because it
      // equals none of their names.
      assign(std::string_view(piece, size_t(eq - piece)), std::string_view(eq + 1, size_t(p - eq - 1)));
    }
    ++p;  // past the "&"
  }
}

// The identity text and what follows its first line feed.
std::pair<std::string_view, std::string_view> splitIdentity(Bytes bytes) {
  // The caller has checked that bytes holds the prefix; with fewer bytes the subtraction would
  // wrap to a huge length.
  std::string_view text = wire::Text(bytes.data() + kMapPrefix, bytes.size() - kMapPrefix);
  size_t lf = text.find('\n');
  if (lf == std::string_view::npos) return {text, {}};
  return {text.substr(0, lf), text.substr(lf + 1)};
}

// Fills `rec` in place: the record is large, and moving it between
// temporaries costs more than decoding it.
template <typename ParseRest>
Status readLoginLike(const Header& header, Bytes bytes, const char* tooShort, UserRecord& rec,
                     ParseRest parseRest) {
  if (bytes.size() < kMapPrefix) return Error::Format(fmt::runtime(tooShort), bytes.size());
  rec.Header = header;
  rec.DictId = wire::U32(bytes.data() + 8);
  auto [identity, rest] = splitIdentity(bytes);
  // On failure rec keeps the header, the id and the identity fields read so far, and the rest of
  // the text is not parsed.
  if (auto s = readUserInfo(identity, rec.UserInfo); !s) {
    return Error::Wrap("failed to parse user info: %w", s.error());
  }
  parseRest(rec, rest);
  return Ok();
}

}  // namespace

// Skips leading space, takes one optional sign, then digits, and ignores what follows them:
// "-12ab" gives -12, while "ab", "-" and "" give nothing.
std::optional<int64_t> readLeadingInt(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && common::IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  size_t start = i;
  // Accumulate as a negative number so INT64_MIN fits.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int d = text[i] - '0';
    // Tested before the multiplication, which could overflow. kMin / 10 is -922337203685477580 and
    // kMin % 10 is -8, so after those 18 digits a further 8 still fits and a 9 is refused.
    if (v < kMin / 10 || (v == kMin / 10 && d > -(kMin % 10))) return std::nullopt;
    v = v * 10 - d;
  }
  if (i == start) return std::nullopt;
  if (!negative) {
    // 9223372036854775808 without a minus sign lands here: it fits as a negative, but negating it
    // would overflow.
    if (v == kMin) return std::nullopt;
    v = -v;
  }
  return v;
}

// Works like readLeadingInt but takes no sign, so "-1" and "+1" give nothing.
std::optional<uint32_t> readLeadingUint32(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && common::IsSpace(text[i])) ++i;
  size_t start = i;
  uint64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    // Checked after each digit, so v is below 2^32 before the next multiplication and the 64-bit
    // sum cannot wrap, however many digits come.
    if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  if (i == start) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// Splits "protocol/user.pid:sid@host" from the outside in, where the protocol is optional.
// "p/a.b.12:34@h" gives Protocol "p", Host "h", Sid 34, Pid 12 and Username "a.b". Fields are
// stored as they are found, so an error can leave u partly filled.
Status readUserInfo(std::string_view text, UserInfo& u) {
  if (text.empty()) return Error("empty user info");
  std::string_view rest = text;
  if (size_t slash = text.find('/'); slash != std::string_view::npos) {
    u.Protocol = text.substr(0, slash);
    rest = text.substr(slash + 1);
  }
  // The last "@" is taken, so one inside the user name does not cut the host short.
  size_t at = rest.rfind('@');
  if (at == std::string_view::npos) return Error::Format("missing @ in user info: {}", rest);
  u.Host = rest.substr(at + 1);
  std::string_view beforeAt = rest.substr(0, at);
  size_t colon = beforeAt.find(':');
  if (colon == std::string_view::npos) {
    return Error::Format("missing : in user info: {}", beforeAt);
  }
  std::string_view beforeColon = beforeAt.substr(0, colon);
  // The last dot separates the pid, which leaves dots in the user name intact.
  size_t dot = beforeColon.rfind('.');
  if (dot == std::string_view::npos) {
    return Error::Format("missing . in user info: {}", beforeColon);
  }
  u.Username = beforeColon.substr(0, dot);
  std::string_view pidText = beforeColon.substr(dot + 1);
  // Text after the digits is tolerated: "12x" reads as 12. Only a pid without leading digits, or
  // one too large for 64 bits, is an error.
  auto pid = readLeadingInt(pidText);
  if (!pid) return Error::Format("invalid pid: {}", pidText);
  u.Pid = *pid;
  std::string_view sidText = beforeAt.substr(colon + 1);
  auto sid = readLeadingInt(sidText);
  if (!sid) return Error::Format("invalid sid: {}", sidText);
  u.Sid = *sid;
  return Ok();
}

Result<UserInfo> parseUserInfo(std::string_view text) {
  UserInfo u;
  if (auto s = readUserInfo(text, u); !s) return s.error();
  return u;
}

// Sets just the fields whose keys occur and leaves the others as they were. A repeated key
// overwrites the earlier value, and unknown keys are skipped without an error.
void readAuthInfo(std::string_view text, AuthInfo& a) {
  forEachPair(text, [&a](std::string_view key, std::string_view value) {
    if (key.size() != 1) return;
    std::string* field = nullptr;
    switch (key[0]) {
      case 'p': field = &a.AuthProtocol; break;
      case 'n': field = &a.DN; break;
      case 'h': field = &a.Hostname; break;
      case 'o': field = &a.Org; break;
      case 'r': field = &a.Role; break;
      case 'g': field = &a.Groups; break;
      case 'm': field = &a.Info; break;
      case 'x': field = &a.ExecName; break;
      case 'y': field = &a.MonInfo; break;
      case 'I': field = &a.InetVersion; break;
      default: return;
    }
    // Copies the text, so these fields do not depend on the packet's bytes staying alive.
    field->assign(value);
  });
}

AuthInfo parseAuthInfo(std::string_view text) {
  AuthInfo a;
  readAuthInfo(text, a);
  return a;
}

void readTokenInfo(std::string_view text, TokenInfo& t) {
  forEachPair(text, [&t](std::string_view key, std::string_view value) {
    // Has to come before the one-character test below, which would drop this key.
    if (key == "Uc") {
      // An unreadable id leaves whatever an earlier Uc set.
      if (auto id = readLeadingUint32(value)) t.UserDictID = *id;
      return;
    }
    if (key.size() != 1) return;
    std::string* field = nullptr;
    switch (key[0]) {
      case 's': field = &t.Subject; break;
      case 'n': field = &t.Username; break;
      case 'o': field = &t.Org; break;
      case 'r': field = &t.Role; break;
      case 'g': field = &t.Groups; break;
      default: return;
    }
    field->assign(value);
  });
}

TokenInfo parseTokenInfo(std::string_view text) {
  TokenInfo t;
  readTokenInfo(text, t);
  return t;
}

// Keys are whole words here, compared in full and with case. Pieces may come in any order, and one
// that is missing or has an empty value leaves its field alone.
void readServerInfo(std::string_view text, ServerInfo& s) {
  forEachPair(text, [&s](std::string_view key, std::string_view value) {
    if (key == "site") s.Site = value;
    else if (key == "port") s.Port = value;
    else if (key == "inst") s.Instance = value;
    else if (key == "pgm") s.Program = value;
    else if (key == "ver") s.Version = value;
  });
}

ServerInfo parseServerInfo(std::string_view text) {
  ServerInfo s;
  readServerInfo(text, s);
  return s;
}

Result<MapRecord> parseMapRecord(const Header& header, Bytes bytes) {
  if (bytes.size() < kMapPrefix) return Error::Format("map record too short: {} bytes", bytes.size());
  MapRecord m;
  m.Header = header;
  m.DictId = wire::U32(bytes.data() + 8);
  // Info is a view into bytes, not a copy, so the record must not outlive them. parsePacketInto
  // moves the data into the packet's storage before calling this.
  m.Info = wire::Text(bytes.data() + kMapPrefix, bytes.size() - kMapPrefix);
  return m;
}

// Differs from readTokenRecord only in how the text after the first line feed is read: here it
// fills AuthInfo, there TokenInfo. Without a line feed that text is empty and nothing is set.
Status readUserRecord(const Header& header, Bytes bytes, UserRecord& out) {
  return readLoginLike(header, bytes, "user record too short: {} bytes", out,
                       [](UserRecord& rec, std::string_view rest) { readAuthInfo(rest, rec.AuthInfo); });
}

Status readTokenRecord(const Header& header, Bytes bytes, UserRecord& out) {
  return readLoginLike(header, bytes, "token record too short: {} bytes", out,
                       [](UserRecord& rec, std::string_view rest) { readTokenInfo(rest, rec.TokenInfo); });
}

Result<UserRecord> parseUserRecord(const Header& header, Bytes bytes) {
  UserRecord rec;
  // A half-filled rec is dropped on failure; callers of the in-place form have to discard theirs
  // themselves.
  if (auto s = readUserRecord(header, bytes, rec); !s) return s.error();
  return rec;
}

Result<UserRecord> parseTokenRecord(const Header& header, Bytes bytes) {
  UserRecord rec;
  if (auto s = readTokenRecord(header, bytes, rec); !s) return s.error();
  return rec;
}

}  // namespace corvane::parser
