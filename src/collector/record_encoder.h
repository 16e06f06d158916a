// Member-by-member JSON encoding of the fixed-shape records: member names are
// compile-time literals already quoted, values go through the common JSON
// writer's string and number forms. Internal to this folder.
#pragma once

#include <charconv>
#include <cstring>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_writer.h"

namespace corvane::collector {

// ",\"name\":" as a literal; the comma is skipped for an object's first member.
#define CORVANE_JSON_KEY(name) ",\"" name "\":"

class RecordEncoder {
 public:
  explicit RecordEncoder(std::string& out) : o_(out) {}

  void begin() {
    o_.push_back('{');
    first_ = true;
  }
  void end() {
    o_.push_back('}');
    first_ = false;
  }
  template <size_t N>
  void key(const char (&quoted)[N]) {
    if (first_) {
      o_.append(quoted + 1, N - 2);
      first_ = false;
    } else {
      o_.append(quoted, N - 1);
    }
  }
  template <size_t N>
  void str(const char (&quoted)[N], std::string_view v) {
    key(quoted);
    common::AppendJsonString(o_, v);
  }
  template <size_t N>
  void optStr(const char (&quoted)[N], std::string_view v) {
    if (!v.empty()) str(quoted, v);
  }
  template <size_t N>
  void num(const char (&quoted)[N], int64_t v) {
    // Name and number in one append.
    char b[N + 24];
    char* p = b;
    if (first_) {
      std::memcpy(p, quoted + 1, N - 2);
      p += N - 2;
      first_ = false;
    } else {
      std::memcpy(p, quoted, N - 1);
      p += N - 1;
    }
    p = std::to_chars(p, b + sizeof(b), v).ptr;
    o_.append(b, static_cast<size_t>(p - b));
  }
  template <size_t N>
  void optNum(const char (&quoted)[N], int64_t v) {
    if (v != 0) num(quoted, v);
  }
  template <size_t N>
  void boolean(const char (&quoted)[N], bool v) {
    key(quoted);
    o_.append(v ? std::string_view("true") : std::string_view("false"));
  }
  template <size_t N>
  Status dbl(const char (&quoted)[N], double v) {
    key(quoted);
    return common::AppendJsonDouble(o_, v);
  }
  template <size_t N>
  void raw(const char (&quoted)[N], std::string_view json) {
    key(quoted);
    o_.append(json);
  }

 private:
  std::string& o_;
  bool first_ = true;
};

}  // namespace corvane::collector
