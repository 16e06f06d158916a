#include "input/json_line.h"

#include <cstdint>
#include <cstring>

#include <simdjson.h>

#include "common/base64.h"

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

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The envelope scanner below: `at` is the reading position in `s`.
struct Scanner {
  std::string_view s;
  size_t at = 0;

  void skipSpace() {
    while (at < s.size() && isJSONSpace(s[at])) ++at;
  }
  bool take(char c) {
    skipSpace();
    if (at >= s.size() || s[at] != c) return false;
    ++at;
    return true;
  }
  // A string without escapes, its opening quote already taken; with
  // `printable`, only the bytes 0x20-0x7e. Nullopt for anything else.
  std::optional<std::string_view> plainString(bool printable) {
    const size_t from = at;
    for (; at < s.size(); ++at) {
      const auto c = static_cast<unsigned char>(s[at]);
      if (c == '"') return s.substr(from, at++ - from);
      if (c == '\\' || (printable && (c < 0x20 || c > 0x7e))) return std::nullopt;
    }
    return std::nullopt;
  }
  // Moves past a string of any content, its opening quote already taken: a
  // quote ends it unless an odd run of backslashes escapes it.
  bool skipString() {
    for (;;) {
      const void* q = std::memchr(s.data() + at, '"', s.size() - at);
      if (q == nullptr) return false;
      const size_t quote = static_cast<const char*>(q) - s.data();
      size_t slashes = 0;
      while (quote - slashes > at && s[quote - slashes - 1] == '\\') ++slashes;
      at = quote + 1;
      if (slashes % 2 == 0) return true;
    }
  }
};

}  // namespace

std::optional<std::string_view> PeekEnvelopeRemote(std::string_view json) {
  Scanner sc{json};
  if (!sc.take('{')) return std::nullopt;
  std::string_view remote;
  sc.skipSpace();
  if (sc.at < json.size() && json[sc.at] == '}') {
    ++sc.at;
  } else {
    for (;;) {
      if (!sc.take('"')) return std::nullopt;
      auto key = sc.plainString(false);
      if (!key || !sc.take(':') || !sc.take('"')) return std::nullopt;
      // The decoder matches names the same way, and the last match wins.
      if (*key == "remote" || equalFoldASCII(*key, "remote")) {
        auto value = sc.plainString(true);
        if (!value) return std::nullopt;
        remote = *value;
      } else if (!sc.skipString()) {
        return std::nullopt;
      }
      if (sc.take(',')) continue;
      if (sc.take('}')) break;
      return std::nullopt;
    }
  }
  sc.skipSpace();
  if (sc.at != json.size()) return std::nullopt;
  return remote;
}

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

namespace corvane::input {

bool OpenEnvelope(PacketWithAddr& packet, JsonLineDecoder& decoder) {
  if (packet.Form == PacketForm::Raw) return true;
  const std::string_view line =
      packet.Shared ? packet.Line
                    : std::string_view(reinterpret_cast<const char*>(packet.Data.data()),
                                       packet.Data.size());
  // Not DecodePadded: the bytes after a shared line may be written by the
  // source while this runs.
  auto env = decoder.Decode(line);
  packet.Shared.reset();
  packet.Line = {};
  if (!env) return false;
  // The member views point into the decoder, so the line's own buffer can
  // take the packet. RemoteAddr was read from the same line and is the same.
  if (packet.Form == PacketForm::Base64Envelope) {
    if (!common::Base64DecodeInto(env->Data, packet.Data)) return false;
  } else {
    packet.Data.assign(env->Data.begin(), env->Data.end());
  }
  packet.Form = PacketForm::Raw;
  return true;
}

}  // namespace corvane::input
