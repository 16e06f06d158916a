// Member-by-member JSON encoding of the fixed-shape records: member names are
// compile-time literals already quoted, values go through the common JSON
// writer's string and number forms. Internal to this folder.
//
// A document is written through a plain pointer into a buffer sized once for
// it (see EncodeBuffer), so no member pays for a capacity check: the caller
// adds up the bound of its strings and a fixed allowance for everything else.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_writer.h"

namespace corvane::collector {

// ",\"name\":" as a literal; the comma is skipped for an object's first member.
#define CORVANE_JSON_KEY(name) ",\"" name "\":"

// Room for all of a record's member names, numbers, booleans, the double,
// the time stamp and punctuation: the longest record (WLCG, with every
// optional number present) needs under 1.8 KB of it.
inline constexpr size_t kRecordFixedBound = 4096;

// Bound of one string member's value.
inline size_t strBound(std::string_view s) { return common::JsonStringBound(s.size()); }

// A per-thread scratch buffer kept at its grown size; encoders write into
// Reserve(bound) and hand back the end.
class EncodeBuffer {
 public:
  char* Reserve(size_t bound) {
    if (buf_.size() < bound) buf_.resize(bound);
    return buf_.data();
  }
  std::string_view View(const char* end) const {
    return std::string_view(buf_.data(), static_cast<size_t>(end - buf_.data()));
  }

 private:
  std::string buf_;
};

class RecordEncoder {
 public:
  explicit RecordEncoder(char* at) : w_(at) {}

  char* pos() const { return w_; }

  void begin() {
    *w_++ = '{';
    first_ = true;
  }
  void end() {
    *w_++ = '}';
    first_ = false;
  }
  template <size_t N>
  void key(const char (&quoted)[N]) {
    // Fixed-size copies: the compiler turns them into a few moves.
    if (first_) {
      std::memcpy(w_, quoted + 1, N - 2);
      w_ += N - 2;
      first_ = false;
    } else {
      std::memcpy(w_, quoted, N - 1);
      w_ += N - 1;
    }
  }
  template <size_t N>
  void str(const char (&quoted)[N], std::string_view v) {
    key(quoted);
    w_ = common::WriteJsonString(w_, v);
  }
  template <size_t N>
  void optStr(const char (&quoted)[N], std::string_view v) {
    if (!v.empty()) str(quoted, v);
  }
  template <size_t N>
  void num(const char (&quoted)[N], int64_t v) {
    key(quoted);
    w_ = common::WriteJsonInt(w_, v);
  }
  template <size_t N>
  void optNum(const char (&quoted)[N], int64_t v) {
    if (v != 0) num(quoted, v);
  }
  template <size_t N>
  void boolean(const char (&quoted)[N], bool v) {
    key(quoted);
    // "false" is written whole and "true" keeps its first four bytes.
    std::memcpy(w_, v ? "true " : "false", 5);
    w_ += v ? 4 : 5;
  }
  // v must be finite: records check theirs before the document starts, so
  // a refused value leaves no half-written document behind.
  template <size_t N>
  void dbl(const char (&quoted)[N], double v) {
    key(quoted);
    w_ = common::WriteJsonDouble(w_, v);
  }
  // A value written by write(char* at) -> char* end within the fixed room.
  template <size_t N, typename F>
  void custom(const char (&quoted)[N], F&& write) {
    key(quoted);
    w_ = write(w_);
  }
  template <size_t N>
  void raw(const char (&quoted)[N], std::string_view json) {
    key(quoted);
    std::memcpy(w_, json.data(), json.size());
    w_ += json.size();
  }

 private:
  char* w_;
  bool first_ = true;
};

// The error for a refused double, in the common writer's words.
inline Error nonFiniteError(double v) {
  std::string unused;
  return common::AppendJsonDouble(unused, v).error();
}

}  // namespace corvane::collector
