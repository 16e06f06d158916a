#include "common/duration.h"

#include <cstdint>

namespace corvane::common {
namespace {

// Writes the `digits` lowest decimal digits of v as a fraction (".5"),
// without trailing zeros, right to left ending at buf[w]; returns v with
// those digits removed and updates w.
uint64_t fmtFrac(char* buf, int& w, uint64_t v, int digits) {
  bool print = false;
  for (int i = 0; i < digits; ++i) {
    const char digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void fmtInt(char* buf, int& w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  if (ns == 0) return "0s";
  // Work on the magnitude as unsigned so the most negative value is safe.
  uint64_t u = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  char buf[40];
  int w = sizeof buf;

  if (u < 1000000000ULL) {
    // One unit below a second, chosen so the integer part is not zero.
    const char* unit;
    int digits;
    if (u < 1000ULL) {
      unit = "ns";
      digits = 0;
    } else if (u < 1000000ULL) {
      unit = "\xc2\xb5s";  // µs (U+00B5)
      digits = 3;
    } else {
      unit = "ms";
      digits = 6;
    }
    const std::string_view us(unit);
    w -= static_cast<int>(us.size());
    us.copy(buf + w, us.size());
    u = fmtFrac(buf, w, u, digits);
    fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = fmtFrac(buf, w, u, 9);
    fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(buf, w, u);
      }
    }
  }
  if (ns < 0) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - static_cast<size_t>(w));
}

}  // namespace corvane::common
