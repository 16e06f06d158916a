// Small text helpers shared across folders.
#pragma once

#include <string_view>

namespace corvane::common {

// Blank, tab, CR, LF, vertical tab or form feed: ASCII white space as the
// monitoring stream's texts and the configuration use it.
inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// `s` without leading and trailing ASCII white space (blank, tab, CR, LF,
// vertical tab, form feed).
// A loop over IsSpace rather than find_first_not_of: that searches the set
// of blanks once per character, and every record's VO and file name is
// trimmed several times on its way out.
inline std::string_view TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// True when `a` sorts before `b` in byte order, the order of std::string
// keys, compared in place: member names are short and mostly differ in
// their first bytes, where a library call per comparison would cost more
// than the comparison.
inline bool NameBefore(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

}  // namespace corvane::common
