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
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"

namespace corvane::common {

class JsonWriter {
 public:
  JsonWriter() = default;
  // Pre-sizes the buffer so steady-state encoding does not reallocate.
  explicit JsonWriter(size_t reserve) { buf_.reserve(reserve); }

  void BeginObject() { open('{'); }
  void EndObject() { close('}'); }
  void BeginArray() { open('['); }
  void EndArray() { close(']'); }

  // Writes a member name and the colon; the next value call is its value.
  void Key(std::string_view name) {
    comma();
    appendString(name);
    buf_.push_back(':');
    need_comma_ = false;
  }

  void String(std::string_view s) {
    comma();
    appendString(s);
    need_comma_ = true;
  }
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Shortest round-trip form; NaN and infinities are refused with
  // "json: unsupported value: NaN" (or "+Inf", "-Inf") and nothing is written.
  Status Double(double v);
  void Bool(bool v) {
    comma();
    buf_.append(v ? std::string_view("true") : std::string_view("false"));
    need_comma_ = true;
  }
  void Null() {
    comma();
    buf_.append("null");
    need_comma_ = true;
  }
  // Appends an already-encoded JSON value as it is.
  void Raw(std::string_view json) {
    comma();
    buf_.append(json);
    need_comma_ = true;
  }

  // Empties the document but keeps the buffer's capacity for the next one.
  void Clear() {
    buf_.clear();
    need_comma_ = false;
  }
  std::string_view View() const { return buf_; }
  size_t Size() const { return buf_.size(); }
  // Hands the document over and leaves the writer empty.
  std::string Take() {
    need_comma_ = false;
    std::string out;
    out.swap(buf_);
    return out;
  }

 private:
  void comma() {
    if (need_comma_) buf_.push_back(',');
  }
  void open(char c) {
    comma();
    buf_.push_back(c);
    need_comma_ = false;
  }
  void close(char c) {
    buf_.push_back(c);
    need_comma_ = true;
  }
  void appendString(std::string_view s);

  std::string buf_;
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
