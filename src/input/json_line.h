// The small JSON envelope that carries one packet in a capture-file line (and
// in a message-queue body): {"remote": ..., "version": ..., "data": ...}.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace corvane::input {

// The envelope's text members; absent or null members are empty. The views
// point into the decoder and stay valid until its next Decode.
struct JsonLineView {
  std::string_view Remote;
  std::string_view Version;
  std::string_view Data;
};

// Decodes envelopes, reusing its parse buffers between calls; one per task.
class JsonLineDecoder {
 public:
  JsonLineDecoder();
  ~JsonLineDecoder();
  JsonLineDecoder(const JsonLineDecoder&) = delete;
  JsonLineDecoder& operator=(const JsonLineDecoder&) = delete;

  // One JSON object, nothing but white space around it. Member names match
  // exactly or without regard to ASCII case (the last matching member wins);
  // other members are ignored; a matched member that is neither a string nor
  // null is an error. Invalid UTF-8 inside strings becomes U+FFFD.
  Result<JsonLineView> Decode(std::string_view json);

  // As Decode, for input known to be followed by at least kPadding readable
  // bytes, which saves a copy.
  Result<JsonLineView> DecodePadded(std::string_view json);

  static const size_t kPadding;

 private:
  Result<JsonLineView> parse(std::string_view json, bool padded);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::input
