#include "collector/record.h"

#include "collector/record_encoder.h"

#include <arpa/inet.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <charconv>
#include <cstring>
#include <unordered_set>
#include <vector>

namespace corvane::collector {

namespace {

constexpr std::string_view kUnknownDir = "unknown directory";

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool parseIPv4(std::string_view s, in_addr* out) {
  char buf[INET_ADDRSTRLEN + 1];
  if (s.size() >= sizeof(buf)) return false;
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  return inet_pton(AF_INET, buf, out) == 1;
}

bool parseIPv6(std::string_view s, in6_addr* out) {
  char buf[64];
  if (s.size() >= sizeof(buf)) return false;
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  return inet_pton(AF_INET6, buf, out) == 1;
}

bool isIP(std::string_view s) {
  in_addr a4;
  in6_addr a6;
  return parseIPv4(s, &a4) || parseIPv6(s, &a6);
}

std::string dotted(const unsigned char* b) {
  char buf[16];
  char* p = buf;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *p++ = '.';
    p = std::to_chars(p, buf + sizeof(buf), static_cast<unsigned>(b[i])).ptr;
  }
  return std::string(buf, p);
}

// Removes every '[' at the start and every ']' at the end.
std::string_view trimBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return s;
}

std::string_view dropZone(std::string_view s) {
  auto pct = s.rfind('%');
  return pct == std::string_view::npos ? s : s.substr(0, pct);
}

// host:port or [host]:port, as the usual socket-address rule splits them.
bool splitHostPort(std::string_view a, std::string_view* host) {
  if (a.empty()) return false;
  if (a.front() == '[') {
    auto end = a.find(']');
    if (end == std::string_view::npos) return false;
    if (end + 1 >= a.size() || a[end + 1] != ':') return false;
    std::string_view h = a.substr(1, end - 1);
    std::string_view port = a.substr(end + 2);
    if (h.find('[') != std::string_view::npos) return false;
    if (port.find(']') != std::string_view::npos || port.find('[') != std::string_view::npos)
      return false;
    if (a.find('[', 1) != std::string_view::npos) return false;
    *host = h;
    return true;
  }
  auto i = a.rfind(':');
  if (i == std::string_view::npos) return false;
  std::string_view h = a.substr(0, i);
  if (h.find(':') != std::string_view::npos) return false;
  if (a.find('[') != std::string_view::npos || a.find(']') != std::string_view::npos) return false;
  *host = h;
  return true;
}

bool isPortNumber(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    bool neg = s.front() == '-';
    s.remove_prefix(1);
    if (s.empty()) return false;
    for (char c : s)
      if (c < '0' || c > '9') return false;
    if (neg) {
      // Only a negative zero is within range.
      for (char c : s)
        if (c != '0') return false;
      return true;
    }
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 65535) return false;
  }
  return true;
}

// True when cleaning would not change the path: no empty, "." or ".."
// elements and no trailing slash.
bool isCleanPath(std::string_view p) {
  if (p.empty()) return false;
  if (p.size() == 1 && p[0] == '/') return true;
  if (p.back() == '/') return false;
  const char* s = p.data();
  const size_t n = p.size();
  // Look at the start of every element: only "/", "./", "../" or a final
  // "." or ".." there make it empty, "." or "..".
  size_t i = s[0] == '/' ? 1 : 0;
  for (;;) {
    if (s[i] == '/') return false;
    if (s[i] == '.') {
      if (i + 1 == n || s[i + 1] == '/') return false;
      if (s[i + 1] == '.' && (i + 2 == n || s[i + 2] == '/')) return false;
    }
    const void* slash = std::memchr(s + i, '/', n - i);
    if (slash == nullptr) return true;
    i = static_cast<size_t>(static_cast<const char*>(slash) - s) + 1;
  }
}

// Lexical path cleaning: single slashes, no "." elements, ".." resolved
// against the element before it, no trailing slash; "" becomes ".".
std::string cleanPath(std::string_view p) {
  const bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    std::string_view el = p.substr(i, j - i);
    i = j;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out;
  out.reserve(p.size());
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) out.push_back('.');
  return out;
}

void appendDigits(char*& p, int v, int width) {
  for (int k = width - 1; k >= 0; --k) {
    p[k] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  p += width;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool isAddressLike(std::string_view host) {
  if (host.empty()) return false;
  char c = host.front();
  return (c >= '0' && c <= '9') || c == '.' || c == ':' || c == '[' || c == 'f';
}

Dirnames extractDirnames(std::string_view path) {
  if (path.empty() || path == "unknown" || path == "/") {
    return {std::string(kUnknownDir), std::string(kUnknownDir), std::string(kUnknownDir)};
  }
  // Most paths are clean already; only the others pay for cleaning.
  std::string cleanedStore;
  std::string_view cleaned = path;
  if (!isCleanPath(path)) {
    cleanedStore = cleanPath(path);
    cleaned = cleanedStore;
  }
  std::string_view rest = cleaned;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  // Only the first five parts are ever used, and the count is only ever
  // compared with at most five: splitting stops at the sixth part.
  constexpr size_t kKept = 5;
  std::string_view parts[kKept];
  size_t nparts = 0;
  for (size_t i = 0;;) {
    size_t j = rest.find('/', i);
    std::string_view el = rest.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (nparts < kKept) parts[nparts] = el;
    ++nparts;
    if (j == std::string_view::npos || nparts > kKept) break;
    i = j + 1;
  }

  // "/" followed by the first k parts (1 <= k <= min(nparts, kKept)). For a
  // rooted path, as every name a server reports is, that is a prefix of the
  // cleaned path itself, so nothing is assembled and each member below is
  // one copy of a view.
  const bool rooted = cleaned.front() == '/';
  std::string assembled[kKept + 1];  // unrooted paths only
  auto firstParts = [&](size_t k) -> std::string_view {
    if (rooted) {
      const char* end = parts[k - 1].data() + parts[k - 1].size();
      return {cleaned.data(), static_cast<size_t>(end - cleaned.data())};
    }
    std::string& out = assembled[k];
    if (out.empty()) {
      size_t n = 0;
      for (size_t i = 0; i < k; ++i) n += 1 + parts[i].size();
      out.resize(n);
      char* w = out.data();
      for (size_t i = 0; i < k; ++i) {
        *w++ = '/';
        std::memcpy(w, parts[i].data(), parts[i].size());
        w += parts[i].size();
      }
    }
    return out;
  };
  const std::string_view dir1 = parts[0].empty() ? kUnknownDir : firstParts(1);
  const std::string_view dir2 = nparts >= 2 && !parts[0].empty() ? firstParts(2) : dir1;
  auto firstPartsOrDir2 = [&](size_t k) { return nparts < k ? dir2 : firstParts(k); };
  auto starts = [&](std::string_view prefix) { return cleaned.starts_with(prefix); };

  // Every known prefix starts with "/" and they differ in the next byte
  // (apart from the groups tested in order below), so that byte picks the
  // group to compare.
  const char lead = cleaned.size() > 1 && cleaned[0] == '/' ? cleaned[1] : '\0';
  bool known = true;
  std::string_view logical;
  switch (lead) {
    case 'u':
      known = starts("/user");
      if (known) logical = dir2;
      break;
    case 'q':
      known = starts("/quorvatine/public") || starts("/quorvatine/protected");
      if (known) logical = firstPartsOrDir2(3);
      break;
    case 'v':
      if (starts("/velmur/PROTECTED")) {
        logical = firstPartsOrDir2(3);
      } else if (starts("/velmur")) {
        logical = firstPartsOrDir2(4);
      } else {
        known = false;
      }
      break;
    case 't':
      known = starts("/terna-quillet");
      if (known) logical = firstPartsOrDir2(3);
      break;
    case 'h':
      known = starts("/hcc");
      if (known) logical = firstPartsOrDir2(5);
      break;
    case 'p':
      known = starts("/pnfs/halvrika/usr");
      if (known) logical = firstPartsOrDir2(4);
      break;
    case 'g':
      known = starts("/gwdata");
      if (known) logical = dir2;
      break;
    case 'z':
      known = starts("/zoph/");
      if (known) logical = "/zoph";
      break;
    case 'i':
      if (starts("/icecube/")) {
        logical = "/icecube";
      } else if (starts("/igwn")) {
        logical = firstPartsOrDir2(3);
      } else {
        known = false;
      }
      break;
    case 's':
      known = starts("/store");
      if (known) logical = dir2;
      break;
    default:
      known = false;
  }
  if (!known) logical = kUnknownDir;
  return {std::string(dir1), std::string(dir2), std::string(logical)};
}

std::string normalizeVO(std::string_view text) {
  // A single word is the common case and needs no bookkeeping.
  if (std::none_of(text.begin(), text.end(), isSpace)) return std::string(text);
  std::string out;
  // Few words in practice: a linear scan beats a set.
  std::vector<std::string> seen;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !isSpace(text[j])) ++j;
    if (j == i) break;
    std::string_view word = text.substr(i, j - i);
    i = j;
    std::string lower(word);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool dup = false;
    for (const auto& s : seen) {
      if (s == lower) {
        dup = true;
        break;
      }
    }
    if (dup) continue;
    seen.push_back(std::move(lower));
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out;
}

std::string extractIPFromHost(std::string_view host) {
  if (host.empty()) return {};
  std::string_view s = dropZone(trimBrackets(host));
  in_addr a4;
  // inet_pton accepts only plain dotted decimal, which is already the form
  // we would write back.
  if (parseIPv4(s, &a4)) return std::string(s);
  in6_addr a6;
  if (!parseIPv6(s, &a6)) return std::string(s);
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a6.s6_addr, kMapped, 12) == 0) return dotted(a6.s6_addr + 12);
  if (s.find('.') != std::string_view::npos) {
    std::string_view tail = s.substr(s.rfind(':') + 1);
    if (parseIPv4(tail, &a4)) return dotted(reinterpret_cast<const unsigned char*>(&a4));
  }
  return std::string(s);
}

std::string extractHostFromRemoteAddr(std::string_view address) {
  if (address.empty()) return {};
  std::string_view host;
  if (splitHostPort(address, &host)) return std::string(host);
  if (isIP(dropZone(trimBrackets(address)))) return std::string(address);
  if (std::count(address.begin(), address.end(), ':') <= 1) return std::string(address);
  size_t i = address.rfind(':');
  if (i != 0 && i != address.size() - 1 && isPortNumber(address.substr(i + 1)) &&
      isIP(dropZone(trimBrackets(address.substr(0, i))))) {
    return std::string(address.substr(0, i));
  }
  return std::string(address);
}

std::string extractDomainFromHostname(std::string_view name) {
  auto last = name.rfind('.');
  if (last == std::string_view::npos) return {};
  auto prev = last == 0 ? std::string_view::npos : name.rfind('.', last - 1);
  if (prev == std::string_view::npos) return std::string(name);
  return std::string(name.substr(prev + 1));
}

namespace {

// The time stamp with its quotes at w (at most 39 bytes); returns the end.
char* writeRFC3339Local(char* w, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --sec;
  }
  // localtime_r takes a process-wide lock; records of one second share the
  // conversion. Offsets never change within a second.
  thread_local int64_t cachedSec = INT64_MIN;
  thread_local char cached[32];
  thread_local size_t cachedLen = 0;
  thread_local char zone[8];
  thread_local size_t zoneLen = 0;
  if (sec != cachedSec) {
    time_t tt = static_cast<time_t>(sec);
    struct tm tm;
    localtime_r(&tt, &tm);
    char* p = cached;
    appendDigits(p, tm.tm_year + 1900, 4);
    *p++ = '-';
    appendDigits(p, tm.tm_mon + 1, 2);
    *p++ = '-';
    appendDigits(p, tm.tm_mday, 2);
    *p++ = 'T';
    appendDigits(p, tm.tm_hour, 2);
    *p++ = ':';
    appendDigits(p, tm.tm_min, 2);
    *p++ = ':';
    appendDigits(p, tm.tm_sec, 2);
    cachedLen = static_cast<size_t>(p - cached);
    long off = tm.tm_gmtoff;
    char* z = zone;
    if (off == 0) {
      *z++ = 'Z';
    } else {
      *z++ = off < 0 ? '-' : '+';
      if (off < 0) off = -off;
      appendDigits(z, static_cast<int>(off / 3600), 2);
      *z++ = ':';
      appendDigits(z, static_cast<int>((off % 3600) / 60), 2);
    }
    zoneLen = static_cast<size_t>(z - zone);
    cachedSec = sec;
  }
  *w++ = '"';
  std::memcpy(w, cached, cachedLen);
  w += cachedLen;
  if (frac != 0) {
    *w = '.';
    char* p = w + 1;
    appendDigits(p, static_cast<int>(frac), 9);
    while (p[-1] == '0') --p;
    w = p;
  }
  std::memcpy(w, zone, zoneLen);
  w += zoneLen;
  *w++ = '"';
  return w;
}

constexpr size_t kStampBound = 40;

}  // namespace

void appendRFC3339Local(std::string& out, std::chrono::system_clock::time_point t) {
  const size_t old = out.size();
  out.resize_and_overwrite(old + kStampBound, [&](char* base, size_t) {
    return static_cast<size_t>(writeRFC3339Local(base + old, t) - base);
  });
}


Result<std::string_view> CollectorRecord::encode() const {
  // Sized once: the strings' worst case plus room for everything else.
  const size_t bound = kRecordFixedBound + strBound(ServerID) + strBound(ServerHostname) +
                       strBound(Server) + strBound(ServerIP) + strBound(Site) + strBound(User) +
                       strBound(UserDN) + strBound(UserDomain) + strBound(VO) + strBound(Host) +
                       strBound(TokenSubject) + strBound(TokenUsername) + strBound(TokenOrg) +
                       strBound(TokenRole) + strBound(TokenGroups) + strBound(Experiment) +
                       strBound(Activity) + strBound(Filename) + strBound(Dirname1) +
                       strBound(Dirname2) + strBound(LogicalDirname) + strBound(Protocol) +
                       strBound(AppInfo);
  if (!std::isfinite(ReadVectorCountAverage)) return nonFiniteError(ReadVectorCountAverage);
  thread_local EncodeBuffer buf;
  RecordEncoder e(buf.Reserve(bound));
  e.begin();
  e.custom(CORVANE_JSON_KEY("@timestamp"), [&](char* w) { return writeRFC3339Local(w, Timestamp); });
  e.num(CORVANE_JSON_KEY("start_time"), StartTime);
  e.num(CORVANE_JSON_KEY("end_time"), EndTime);
  e.num(CORVANE_JSON_KEY("operation_time"), OperationTime);
  e.str(CORVANE_JSON_KEY("serverID"), ServerID);
  e.str(CORVANE_JSON_KEY("server_hostname"), ServerHostname);
  e.str(CORVANE_JSON_KEY("server"), Server);
  e.str(CORVANE_JSON_KEY("server_ip"), ServerIP);
  e.str(CORVANE_JSON_KEY("site"), Site);
  e.str(CORVANE_JSON_KEY("user"), User);
  e.str(CORVANE_JSON_KEY("user_dn"), UserDN);
  e.optStr(CORVANE_JSON_KEY("user_domain"), UserDomain);
  e.optStr(CORVANE_JSON_KEY("vo"), VO);
  e.str(CORVANE_JSON_KEY("host"), Host);
  e.optStr(CORVANE_JSON_KEY("token_subject"), TokenSubject);
  e.optStr(CORVANE_JSON_KEY("token_username"), TokenUsername);
  e.optStr(CORVANE_JSON_KEY("token_org"), TokenOrg);
  e.optStr(CORVANE_JSON_KEY("token_role"), TokenRole);
  e.optStr(CORVANE_JSON_KEY("token_groups"), TokenGroups);
  e.optStr(CORVANE_JSON_KEY("experiment"), Experiment);
  e.optStr(CORVANE_JSON_KEY("activity"), Activity);
  e.str(CORVANE_JSON_KEY("filename"), Filename);
  e.str(CORVANE_JSON_KEY("dirname1"), Dirname1);
  e.str(CORVANE_JSON_KEY("dirname2"), Dirname2);
  e.str(CORVANE_JSON_KEY("logical_dirname"), LogicalDirname);
  e.str(CORVANE_JSON_KEY("protocol"), Protocol);
  e.str(CORVANE_JSON_KEY("appinfo"), AppInfo);
  e.boolean(CORVANE_JSON_KEY("ipv6"), IPv6);
  e.num(CORVANE_JSON_KEY("filesize"), Filesize);
  e.num(CORVANE_JSON_KEY("read_operations"), ReadOperations);
  e.num(CORVANE_JSON_KEY("read_single_operations"), ReadSingleOperations);
  e.num(CORVANE_JSON_KEY("read_vector_operations"), ReadVectorOperations);
  e.num(CORVANE_JSON_KEY("write_operations"), WriteOperations);
  e.num(CORVANE_JSON_KEY("read"), Read);
  e.num(CORVANE_JSON_KEY("read_single_bytes"), ReadSingleBytes);
  e.num(CORVANE_JSON_KEY("readv"), Readv);
  e.num(CORVANE_JSON_KEY("write"), Write);
  e.num(CORVANE_JSON_KEY("read_min"), ReadMin);
  e.num(CORVANE_JSON_KEY("read_max"), ReadMax);
  e.num(CORVANE_JSON_KEY("read_average"), ReadAverage);
  e.num(CORVANE_JSON_KEY("read_single_min"), ReadSingleMin);
  e.num(CORVANE_JSON_KEY("read_single_max"), ReadSingleMax);
  e.num(CORVANE_JSON_KEY("read_single_average"), ReadSingleAverage);
  e.num(CORVANE_JSON_KEY("read_vector_min"), ReadVectorMin);
  e.num(CORVANE_JSON_KEY("read_vector_max"), ReadVectorMax);
  e.num(CORVANE_JSON_KEY("read_vector_average"), ReadVectorAverage);
  e.num(CORVANE_JSON_KEY("write_min"), WriteMin);
  e.num(CORVANE_JSON_KEY("write_max"), WriteMax);
  e.num(CORVANE_JSON_KEY("write_average"), WriteAverage);
  e.num(CORVANE_JSON_KEY("read_vector_count_min"), ReadVectorCountMin);
  e.num(CORVANE_JSON_KEY("read_vector_count_max"), ReadVectorCountMax);
  e.dbl(CORVANE_JSON_KEY("read_vector_count_average"), ReadVectorCountAverage);
  e.num(CORVANE_JSON_KEY("read_bytes_at_close"), ReadBytesAtClose);
  e.num(CORVANE_JSON_KEY("write_bytes_at_close"), WriteBytesAtClose);
  e.num(CORVANE_JSON_KEY("HasFileCloseMsg"), HasFileCloseMsg);
  e.end();
  return buf.View(e.pos());
}

Status CollectorRecord::WriteJSON(common::JsonWriter& w) const {
  auto doc = encode();
  if (!doc) return doc.error();
  w.Raw(*doc);
  return Ok();
}

Result<std::string> CollectorRecord::ToJSON() const {
  // The scratch buffer keeps its grown capacity; the result is one
  // exact-size copy.
  auto doc = encode();
  if (!doc) return doc.error();
  return std::string(*doc);
}

}  // namespace corvane::collector
