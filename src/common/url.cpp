/*
 * Splits URL text into decoded fields and writes such fields back as text. ParseUrl cuts off the
 * fragment and hands the rest to parseNoFragment, which takes off scheme, query and authority in
 * that order before setPath decodes what remains. shouldEscape decides which bytes are written as
 * escapes, and host decoding and the check of a stored raw path consult it too, so a change there
 * reaches both directions. ParsePlainUrlPath repeats the splitting steps without building a Url
 * and has to be kept in step with parseNoFragment.
 */
#include "common/url.h"

#include <algorithm>
#include <array>

namespace corvane::common {

namespace {

// Internal escaping modes; Zone is the part of an IPv6 literal after "%25".
enum class Mode { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

// Zone has no public counterpart; only parseHost asks for it.
Mode toMode(UrlPart p) {
  switch (p) {
    case UrlPart::Path: return Mode::Path;
    case UrlPart::PathSegment: return Mode::PathSegment;
    case UrlPart::Host: return Mode::Host;
    case UrlPart::UserPassword: return Mode::UserPassword;
    case UrlPart::QueryComponent: return Mode::QueryComponent;
    case UrlPart::Fragment: return Mode::Fragment;
  }
  return Mode::Path;
}

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Has no error result, so callers check isHex first; 'F' gives 15.
unsigned char unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// A byte that no case settles reaches the final return and is escaped, which covers blanks,
// control bytes, "%" and non-ASCII bytes in each mode.
bool shouldEscape(unsigned char c, Mode mode) {
  if (isAlnum(c)) return false;
  if (mode == Mode::Host || mode == Mode::Zone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
      case '"':
        return false;
      default: break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=':
    case '?': case '@':
      switch (mode) {
        case Mode::Path: return c == '?';
        case Mode::PathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::QueryComponent: return true;
        case Mode::Fragment: return false;
        // Host and Zone get here only with "/", "?" or "@", which would end or split an authority,
        // so they are escaped.
        default: break;
      }
      break;
    default: break;
  }
  if (mode == Mode::Fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*': return false;
      default: break;
    }
  }
  return true;
}

std::string escape(std::string_view s, Mode mode) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (!shouldEscape(c, mode)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && mode == Mode::QueryComponent) {
      // A literal "+" is itself escaped in this mode, so the two stay distinct: "a b+c" becomes
      // "a+b%2Bc".
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Error texts never carry the offending bytes: they may be a password.
Result<std::string> unescape(std::string_view s, Mode mode) {
  // The first pass checks the whole text, so that the second can read two digits after each "%"
  // without testing bounds.
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return Error("invalid URL escape");
      }
      // A first digit below 8 means an ASCII byte. A host may escape only non-ASCII bytes and "%"
      // itself: "%C3" passes, "%41" does not.
      if (mode == Mode::Host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Error("invalid URL escape");
      }
      if (mode == Mode::Zone) {
        unsigned char v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        // A zone may also escape a blank and whatever a host could hold unescaped, but "%2F" fails
        // because "/" must be escaped in a host.
        if (s.substr(i, 3) != "%25" && v != ' ' && shouldEscape(v, Mode::Host)) {
          return Error("invalid URL escape");
        }
      }
      i += 3;
    } else {
      // Non-ASCII bytes may stand unescaped in a host; ASCII ones must be in the permitted set.
      if ((mode == Mode::Host || mode == Mode::Zone) && c < 0x80 && shouldEscape(c, mode)) {
        return Error("invalid character in host name");
      }
      ++i;
    }
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '%') {
      out.push_back(static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2])));
      // Skips the two digits; the loop's own step passes the "%".
      i += 2;
    } else if (c == '+' && mode == Mode::QueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool containsControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

// A lone ":" is accepted and leaves the port empty.
bool validOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  return std::all_of(p.begin() + 1, p.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Runs on the text before decoding, hence "%" is allowed. "@" is allowed because the authority is
// split at its last "@".
bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
      case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Tolerates some characters that escape would encode, such as "[" in a path, so "/a[1]" can be
// written back as it came instead of as "/a%5B1%5D".
bool validEncoded(std::string_view s, Mode mode) {
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (shouldEscape(c, mode)) return false;
    }
  }
  return true;
}

struct Scheme {
  std::string_view scheme;
  std::string_view rest;
};

// No scheme is a normal outcome, with all of raw as the rest: "a/b:c" stops at the "/", and "1a:b"
// starts with a digit. Only a leading ":" is an error.
Result<Scheme> splitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return Scheme{{}, raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      return Scheme{raw.substr(0, i), raw.substr(i + 1)};
    }
    return Scheme{{}, raw};
  }
  return Scheme{{}, raw};
}

// Splits "host[:port]" (or "[v6]:port") into the decoded host and the port digits.
Status parseHost(std::string_view hp, Url& u) {
  std::string_view host = hp;
  std::string_view colon_port;
  if (!hp.empty() && hp[0] == '[') {
    auto close = hp.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    colon_port = hp.substr(close + 1);
    if (!validOptionalPort(colon_port)) return Error("invalid port after host");
    host = hp.substr(0, close + 1);
    // The zone follows looser escape rules than the address, so the parts are decoded apart:
    // "[fe80::1%25eth0]" splits into "[fe80::1", "%25eth0" and "]", giving "[fe80::1%eth0]".
    auto zone = host.find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), Mode::Host);
      if (!h1) return h1.error();
      auto h2 = unescape(host.substr(zone, close - zone), Mode::Zone);
      if (!h2) return h2.error();
      auto h3 = unescape(host.substr(close), Mode::Host);
      if (!h3) return h3.error();
      u.host = *h1 + *h2 + *h3;
      u.port = std::string(colon_port.empty() ? colon_port : colon_port.substr(1));
      return Ok();
    }
  } else if (auto i = hp.rfind(':'); i != std::string_view::npos) {
    colon_port = hp.substr(i);
    if (!validOptionalPort(colon_port)) return Error("invalid port after host");
    host = hp.substr(0, i);
  }
  auto h = unescape(host, Mode::Host);
  if (!h) return h.error();
  u.host = std::move(*h);
  // The test for empty is needed because substr(1) on an empty view throws.
  u.port = std::string(colon_port.empty() ? colon_port : colon_port.substr(1));
  return Ok();
}

Status parseAuthority(std::string_view authority, Url& u) {
  // The last "@" separates user info from host, so an unescaped "@" in a password survives:
  // "u:p@ss@h" has the password "p@ss" and the host "h".
  auto at = authority.rfind('@');
  if (auto s = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1), u);
      !s) {
    return s;
  }
  if (at == std::string_view::npos) return Ok();
  std::string_view info = authority.substr(0, at);
  if (!validUserinfo(info)) return Error("net/url: invalid userinfo");
  u.has_user = true;
  // The first ":" ends the user name, so later ones belong to the password. The split comes before
  // decoding, which lets "%3A" stand for a colon within the name.
  auto colon = info.find(':');
  auto user = unescape(info.substr(0, colon), Mode::UserPassword);
  if (!user) return user.error();
  u.user = std::move(*user);
  if (colon != std::string_view::npos) {
    auto pass = unescape(info.substr(colon + 1), Mode::UserPassword);
    if (!pass) return pass.error();
    u.password = std::move(*pass);
    // Tells "u:@h", with an empty password, from "u@h", with none.
    u.password_set = true;
  }
  return Ok();
}

Status setPath(std::string_view p, Url& u) {
  auto path = unescape(p, Mode::Path);
  if (!path) return path.error();
  u.path = std::move(*path);
  // The raw form is kept only when encoding the decoded path would not restore it: "/a%2Fb"
  // decodes to "/a/b", and without raw_path the escaped slash would be lost.
  if (escape(u.path, Mode::Path) == p) {
    u.raw_path.clear();
  } else {
    u.raw_path = std::string(p);
  }
  return Ok();
}

// The part before any "#".
Status parseNoFragment(std::string_view raw, Url& u) {
  if (raw == "*") {
    u.path = "*";
    return Ok();
  }
  auto sch = splitScheme(raw);
  if (!sch) return sch.error();
  u.scheme = std::string(sch->scheme);
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view rest = sch->rest;
  // Only a sole "?" at the very end sets force_query; "/a?b?" takes the other branch and has the
  // query "b?".
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // With a scheme and no leading "/", the rest is opaque and the path stays empty. A bare
  // "localhost:80" ends here too, with scheme "localhost" and opaque "80".
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return Ok();
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Error("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto s = parseAuthority(authority, u); !s) return s;
  } else if (!u.scheme.empty() && !rest.empty() && rest[0] == '/') {
    u.omit_host = true;
  }
  return setPath(rest, u);
}

}  // namespace

namespace {

// Filled at compile time, so the check costs one lookup per byte.
constexpr std::array<bool, 256> kPlainUrlChars = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == ':' || c == '@' || c == '/';
  }
  return t;
}();

}  // namespace

// The result has three states: plain false, plain without parses where ParseUrl would fail, and
// both true. The path points into text, so it must not outlive the storage behind it.
PlainUrlPath ParsePlainUrlPath(std::string_view text) {
  for (unsigned char c : text) {
    if (!kPlainUrlChars[c]) return {};
  }
  PlainUrlPath out;
  out.plain = true;
  // The steps of parseNoFragment, less what cannot occur in such a text.
  std::string_view rest = text;
  bool scheme = false;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '-' || c == '.') {
      // Leaves scheme false and rest as the whole text, as splitScheme does.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return out;  // missing protocol scheme
      scheme = true;
      rest = text.substr(i + 1);
    }
    break;
  }
  if (rest.empty() || rest[0] != '/') {
    if (scheme) {  // opaque: no path
      out.parses = true;
      return out;
    }
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) return out;
  }
  if ((scheme || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    // User info needs no check here, since each plain character that can occur in it is one
    // validUserinfo accepts.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos &&
                                           !validOptionalPort(authority.substr(colon))) {
      return out;  // invalid port after host
    }
  }
  out.parses = true;
  out.path = rest;
  return out;
}

std::string UrlEscape(std::string_view s, UrlPart part) { return escape(s, toMode(part)); }

Result<std::string> UrlUnescape(std::string_view s, UrlPart part) {
  return unescape(s, toMode(part));
}

Result<Url> ParseUrl(std::string_view text) {
  if (containsControl(text)) return Error("net/url: invalid control character in URL");
  Url u;
  std::string_view frag;
  // The fragment is cut first, so a "?" after the "#" belongs to it and starts no query.
  auto hash = text.find('#');
  std::string_view main = text.substr(0, hash);
  if (hash != std::string_view::npos) frag = text.substr(hash + 1);
  if (auto s = parseNoFragment(main, u); !s) return s.error();
  if (!frag.empty()) {
    auto f = unescape(frag, Mode::Fragment);
    if (!f) return f.error();
    u.fragment = std::move(*f);
  }
  return u;
}

std::string Url::HostPort() const { return port.empty() ? host : host + ":" + port; }

std::string Url::Hostname() const {
  if (host.size() >= 2 && host.front() == '[') {
    auto close = host.find(']');
    if (close != std::string::npos) return host.substr(1, close - 1);
  }
  return host;
}

std::string Url::EscapedPath() const {
  // The raw form counts only while it still decodes to path. If a caller assigns a new path and
  // leaves raw_path as it was, the new path is encoded instead.
  if (!raw_path.empty() && validEncoded(raw_path, Mode::Path)) {
    auto p = unescape(raw_path, Mode::Path);
    if (p && *p == path) return raw_path;
  }
  // escape would turn this special path into "%2A".
  if (path == "*") return "*";
  return escape(path, Mode::Path);
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    std::string hp = HostPort();
    // "scheme:/path" keeps its form: no empty authority is invented.
    bool write_authority = (!scheme.empty() || !hp.empty() || has_user) &&
                           !(omit_host && hp.empty() && !has_user);
    if (write_authority) {
      // With no host, path or user, the slashes are left out, so a scheme alone gives "scheme:".
      if (!hp.empty() || !path.empty() || has_user) out += "//";
      if (has_user) {
        out += escape(user, Mode::UserPassword);
        if (password_set) {
          out += ':';
          out += escape(password, Mode::UserPassword);
        }
        out += '@';
      }
      // The ":" before the port and the brackets pass unchanged, while the "%" of a decoded zone
      // becomes "%25" again, as parseHost expects.
      if (!hp.empty()) out += escape(hp, Mode::Host);
    }
    std::string p = EscapedPath();
    // Keeps a relative path from running into the host: host "h" and path "x" give "//h/x".
    if (!p.empty() && p[0] != '/' && !hp.empty()) out += '/';
    if (out.empty()) {
      std::string_view segment = std::string_view(p).substr(0, p.find('/'));
      // Without "./", the path "a:b" would be read back as scheme "a" with opaque "b".
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += p;
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  if (!fragment.empty()) {
    out += '#';
    out += escape(fragment, Mode::Fragment);
  }
  return out;
}

std::string Url::Redacted() const {
  if (!password_set) return String();
  // Works on a copy, so the real password stays in this Url. A password that is set but empty is
  // replaced as well, so the text does not show that it is empty.
  Url copy = *this;
  copy.password = "xxxxx";
  return copy.String();
}

}  // namespace corvane::common
