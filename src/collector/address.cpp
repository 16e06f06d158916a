/*
 * Reduces host and address texts to a bare IP address, a host or a domain by text rules and
 * inet_pton alone, without a name lookup. The address functions strip brackets and a zone before
 * parsing, because inet_pton accepts neither; the parsed bytes serve to write IPv4 found inside
 * IPv6 in dotted form. An address text that fits no known form is handed back, at most trimmed,
 * rather than reported as an error. The calls share no changing state, so their order does not
 * matter.
 */
#include "collector/address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace corvane::collector {

namespace {

// inet_pton needs a terminated string, which a view does not promise, hence the copy. Text of more
// than 16 characters is refused before it, as it would not fit.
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
  // Either bracket goes at either end, so [::1] gives ::1 and a text of brackets alone gives an
  // empty view.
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
    // A colon must follow the bracket at once, so [::1] alone is refused. The port may be empty
    // and is not checked for digits.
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
  // A second colon means an unbracketed IPv6 address, where the last colon need not start a port.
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
    // Checking after each digit keeps v small, so a long run of digits cannot overflow it.
    if (v > 65535) return false;
  }
  return true;
}

}  // namespace

bool isAddressLike(std::string_view host) {
  if (host.empty()) return false;
  char c = host.front();
  return (c >= '0' && c <= '9') || c == '.' || c == ':' || c == '[' || c == 'f';
}

bool isIPText(std::string_view s) {
  in_addr a4;
  in6_addr a6;
  return parseIPv4(s, &a4) || parseIPv6(s, &a6);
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
  if (isIPText(dropZone(trimBrackets(address)))) return std::string(address);
  if (std::count(address.begin(), address.end(), ':') <= 1) return std::string(address);
  size_t i = address.rfind(':');
  // Meant for unbracketed IPv6 with a port. An IPv6 group has at most four digits, so ::1:19930 is
  // no address and gives ::1, whereas ::1:9930 parses as one above and is returned whole.
  if (i != 0 && i != address.size() - 1 && isPortNumber(address.substr(i + 1)) &&
      isIPText(dropZone(trimBrackets(address.substr(0, i))))) {
    return std::string(address.substr(0, i));
  }
  return std::string(address);
}

std::string_view hostnameDomain(std::string_view name) {
  auto last = name.rfind('.');
  if (last == std::string_view::npos) return {};
  // With last at 0, last - 1 would wrap round. node1.site.example has dots at 5 and 10 and gives
  // site.example; example.org has a single dot and is returned whole.
  auto prev = last == 0 ? std::string_view::npos : name.rfind('.', last - 1);
  if (prev == std::string_view::npos) return name;
  return name.substr(prev + 1);
}

std::string extractDomainFromHostname(std::string_view name) { return std::string(hostnameDomain(name)); }

}  // namespace corvane::collector
