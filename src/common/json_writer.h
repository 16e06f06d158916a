// The one JSON writer behind every document the collector emits: compact
// output into a reused buffer, with the escaping and number forms our
// consumers expect (<, >, &, U+2028, U+2029 escaped; invalid UTF-8 replaced;
// shortest round-trip doubles; non-finite numbers refused).
//
// Usage: Begin/End containers, Key() before each member value; commas are
// inserted automatically. The writer does not check nesting: callers emit
// well-formed sequences, as record encoders do field by field.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"

namespace corvane::common {

class JsonWriter {
 public:
  JsonWriter() = default;
  // Pre-sizes the buffer so steady-state encoding does not reallocate.
  explicit JsonWriter(size_t reserve) { buf_.resize(reserve); }

  void BeginObject() { open('{'); }
  void EndObject() { close('}'); }
  void BeginArray() { open('['); }
  void EndArray() { close(']'); }

  // Writes a member name and the colon; the next value call is its value.
  void Key(std::string_view name);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Shortest round-trip form; NaN and infinities are refused with
  // "json: unsupported value: NaN" (or "+Inf", "-Inf") and nothing is written.
  Status Double(double v);
  void Bool(bool v) {
    if (v) {
      literal("true", 4);
    } else {
      literal("false", 5);
    }
  }
  void Null() { literal("null", 4); }
  // Appends an already-encoded JSON value as it is.
  void Raw(std::string_view json) { literal(json.data(), json.size()); }

  // Empties the document but keeps the buffer's capacity for the next one.
  void Clear() {
    len_ = 0;
    need_comma_ = false;
  }
  std::string_view View() const { return std::string_view(buf_.data(), len_); }
  size_t Size() const { return len_; }
  // Hands the document over and leaves the writer empty.
  std::string Take() {
    buf_.resize(len_);
    std::string out;
    out.swap(buf_);
    Clear();
    return out;
  }

 private:
  // The buffer is kept sized to its capacity and len_ marks the document's
  // end, so writes go straight through a pointer without per-call
  // bookkeeping in the string.
  char* room(size_t n) {
    if (buf_.size() - len_ < n) grow(n);
    return buf_.data() + len_;
  }
  void commit(char* end) { len_ = static_cast<size_t>(end - buf_.data()); }
  void grow(size_t n);

  void open(char c) {
    char* w = room(2);
    if (need_comma_) *w++ = ',';
    *w++ = c;
    commit(w);
    need_comma_ = false;
  }
  void close(char c) {
    char* w = room(1);
    *w++ = c;
    commit(w);
    need_comma_ = true;
  }
  void literal(const char* s, size_t n) {
    char* w = room(n + 1);
    if (need_comma_) *w++ = ',';
    std::memcpy(w, s, n);
    commit(w + n);
    need_comma_ = true;
  }

  std::string buf_;
  size_t len_ = 0;
  bool need_comma_ = false;
};

// Appends `s` as a quoted JSON string with the conventions above.
void AppendJsonString(std::string& out, std::string_view s);

// Appends a finite double in its JSON form; refuses non-finite values.
Status AppendJsonDouble(std::string& out, double v);

// Writes a JSON value tree with the same conventions. Object members come
// out in ascending byte order of their names (nlohmann::json keeps them in a
// std::map); integers stay integers, floating-point values use Double().
// Fails on non-finite numbers, binary values and discarded values; the
// writer's content is then incomplete and should be dropped.
Status WriteJson(JsonWriter& w, const nlohmann::json& v);

// One value as a compact JSON document.
Result<std::string> EncodeJson(const nlohmann::json& v);

}  // namespace corvane::common
