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
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace corvane::common
