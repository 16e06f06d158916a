/*
 * Formats a time point as a quoted RFC 3339 string from whole seconds and a nanosecond fraction.
 * The date, time and zone texts come from per-thread buffers that are refilled when the second
 * changes, while the fraction is written anew on each call. The string-appending form grows the
 * string by a fixed bound, has the pointer form write into its storage, and keeps just the bytes
 * used.
 */
#include "collector/timestamp.h"

#include <time.h>

#include <cstdint>
#include <cstring>

#include "common/json_writer.h"

namespace corvane::collector {

namespace {

// Fills from the right, so 7 at width 2 gives "07"; digits beyond the width are dropped.
void appendDigits(char*& p, int v, int width) {
  for (int k = width - 1; k >= 0; --k) {
    p[k] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  p += width;
}

}  // namespace

char* writeRFC3339Local(char* w, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so a time before 1970 needs a borrow: -1 ns becomes second -1,
  // fraction 999999999.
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
      // Made positive before the digits are split: -12600 gives "-03:30".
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
    // Nine digits: the first alone, then four pairs.
    w[0] = '.';
    uint32_t f = static_cast<uint32_t>(frac);
    w[1] = static_cast<char>('0' + f / 100000000);
    f %= 100000000;
    for (int k = 8; k >= 2; k -= 2) {
      std::memcpy(w + k, common::detail::kDigitPairs + 2 * (f % 100), 2);
      f /= 100;
    }
    // Needs no lower limit, as a non-zero fraction has a digit that stops it: 500000000 ends as
    // ".5".
    char* p = w + 10;
    while (p[-1] == '0') --p;
    w = p;
  }
  std::memcpy(w, zone, zoneLen);
  w += zoneLen;
  *w++ = '"';
  return w;
}

namespace {

// Two quotes, 19 date and time characters, 10 for the fraction and 6 for the offset make 37.
constexpr size_t kStampBound = 40;

}  // namespace

void appendRFC3339Local(std::string& out, std::chrono::system_clock::time_point t) {
  const size_t old = out.size();
  out.resize_and_overwrite(old + kStampBound, [&](char* base, size_t) {
    return static_cast<size_t>(writeRFC3339Local(base + old, t) - base);
  });
}

}  // namespace corvane::collector
