#include "input/json_line.h"

#include <cstdint>

#include <simdjson.h>

namespace corvane::input {

const size_t JsonLineDecoder::kPadding = simdjson::SIMDJSON_PADDING;

struct JsonLineDecoder::Impl {
  simdjson::dom::parser parser;
  std::string repaired;  // the input with invalid UTF-8 replaced
};

namespace {

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Length of the valid UTF-8 sequence at p (1 to 4), or 0 when invalid.
size_t utf8SeqLen(const unsigned char* p, size_t n) {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (n < len) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < len; i++) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return len;
}

// Each byte that does not start a valid sequence becomes U+FFFD, as a
// lenient JSON reader treats invalid UTF-8 in strings. Outside strings such
// a byte is a syntax error either way.
void repairUTF8(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size() + 16);
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size();
  for (size_t i = 0; i < n;) {
    size_t l = utf8SeqLen(p + i, n - i);
    if (l == 0) {
      out += "\xEF\xBF\xBD";
      i++;
    } else {
      out.append(in.data() + i, l);
      i += l;
    }
  }
}

Result<JsonLineView> extract(const simdjson::dom::element& root) {
  simdjson::dom::object obj;
  if (auto err = root.get_object().get(obj); err) {
    return Error(std::string("json: cannot decode ") + std::string(simdjson::error_message(err)));
  }
  JsonLineView v;
  for (auto field : obj) {
    std::string_view* dst = nullptr;
    if (field.key == "remote" || equalFoldASCII(field.key, "remote")) {
      dst = &v.Remote;
    } else if (field.key == "data" || equalFoldASCII(field.key, "data")) {
      dst = &v.Data;
    } else if (field.key == "version" || equalFoldASCII(field.key, "version")) {
      dst = &v.Version;
    } else {
      continue;
    }
    if (field.value.is_null()) continue;
    std::string_view s;
    if (field.value.get_string().get(s)) {
      return Error("json: cannot unmarshal non-string into field " + std::string(field.key));
    }
    *dst = s;
  }
  return v;
}

}  // namespace

JsonLineDecoder::JsonLineDecoder() : impl_(std::make_unique<Impl>()) {}
JsonLineDecoder::~JsonLineDecoder() = default;

Result<JsonLineView> JsonLineDecoder::parse(std::string_view json, bool padded) {
  simdjson::dom::element root;
  auto err = impl_->parser.parse(json.data(), json.size(), !padded).get(root);
  if (err == simdjson::UTF8_ERROR) {
    repairUTF8(json, impl_->repaired);
    err = impl_->parser.parse(impl_->repaired.data(), impl_->repaired.size(), true).get(root);
  }
  if (err) return Error(std::string("json: ") + simdjson::error_message(err));
  // The strings live in the parser's own buffer, not in the input.
  return extract(root);
}

Result<JsonLineView> JsonLineDecoder::DecodePadded(std::string_view json) { return parse(json, true); }

Result<JsonLineView> JsonLineDecoder::Decode(std::string_view json) { return parse(json, false); }

}  // namespace corvane::input
