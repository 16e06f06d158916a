// Warnings of things that can happen for every packet (a full queue, a full
// map) are written only at the 1st, 10th, 100th ... occurrence, so that a
// flood cannot flood the log.
#pragma once

#include <cstdint>

namespace corvane::common {

// True for 1, 10, 100, ...; false for everything else, 0 and negatives too.
inline bool IsPowerOfTen(int64_t n) {
  if (n <= 0) return false;
  while (n > 1) {
    if (n % 10 != 0) return false;
    n /= 10;
  }
  return true;
}

// Whether a count that went from `before` to `before + added` reached one of
// 1, 10, 100, ... on the way: for counts that grow by a batch at a time,
// which may pass a mark without landing on it.
inline bool PassesPowerOfTen(uint64_t before, uint64_t added) {
  uint64_t mark = 1;
  while (mark <= before) mark *= 10;
  return mark <= before + added;
}

}  // namespace corvane::common
