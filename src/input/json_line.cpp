#include "input/json_line.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Envelope member names match exactly or without regard to ASCII case.
bool isMember(std::string_view name, std::string_view member) {
  return name == member || equalFoldASCII(name, member);
}

Result<JsonLineView> extract(const simdjson::dom::element& root) {
  simdjson::dom::object obj;
  if (auto err = root.get_object().get(obj); err) {
    return Error(std::string("json: cannot decode ") + std::string(simdjson::error_message(err)));
  }
  JsonLineView v;
  for (auto field : obj) {
    std::string_view* dst = nullptr;
    if (isMember(field.key, "remote")) {
      dst = &v.Remote;
    } else if (isMember(field.key, "data")) {
      dst = &v.Data;
    } else if (isMember(field.key, "version")) {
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

// Whether byte c may stand in a plain ASCII string: from 0x20 to 0x7f, not
// the quote that would end it nor a backslash.
bool isPlainASCII(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// The index of the quote that closes the string starting at `from` when every
// byte before it is plain ASCII; npos when a byte is not or no quote follows.
// A capture line is mostly one long base64 string, so this runs sixteen
// bytes at a time.
size_t asciiStringEnd(std::string_view s, size_t from) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = from;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Signed, bytes from 0x80 up are below 0x20 as well.
    const __m128i odd = _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, backslash));
    const unsigned quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)));
    const unsigned bad = static_cast<unsigned>(_mm_movemask_epi8(odd));
    if ((quotes | bad) == 0) continue;
    // The first notable byte decides: a quote ends the string, anything else
    // sends the line to the full decode.
    const unsigned first = static_cast<unsigned>(__builtin_ctz(quotes | bad));
    return (quotes >> first) & 1 ? i + first : std::string_view::npos;
  }
#endif
  for (; i < s.size(); ++i) {
    if (p[i] == '"') return i;
    if (!isPlainASCII(p[i])) return std::string_view::npos;
  }
  return std::string_view::npos;
}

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
  // A string of ASCII from 0x20 up, no backslash, its opening quote already
  // taken: in JSON such a string is its own bytes. Nullopt for anything else.
  std::optional<std::string_view> asciiString() {
    const size_t from = at;
    const size_t end = asciiStringEnd(s, at);
    if (end == std::string_view::npos) return std::nullopt;
    at = end + 1;
    return s.substr(from, end - from);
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

namespace {

// Walks one object whose members all have string values, nothing but white
// space around it. For each member, readName reads the name and readValue
// the value, each called just past the opening quote; either gives up
// (nullopt, false) on a form it does not take. False when the line is not
// such an object or a reader gave up.
template <typename ReadName, typename ReadValue>
bool walkStringObject(std::string_view json, ReadName readName, ReadValue readValue) {
  Scanner sc{json};
  if (!sc.take('{')) return false;
  sc.skipSpace();
  if (sc.at < json.size() && json[sc.at] == '}') {
    ++sc.at;
  } else {
    for (;;) {
      if (!sc.take('"')) return false;
      const std::optional<std::string_view> name = readName(sc);
      if (!name || !sc.take(':') || !sc.take('"') || !readValue(sc, *name)) return false;
      if (sc.take(',')) continue;
      if (sc.take('}')) break;
      return false;
    }
  }
  sc.skipSpace();
  return sc.at == json.size();
}

// The members of an envelope in the plain form its writers use: one object
// whose names and values are all plain ASCII strings. Such a line is valid
// JSON whose strings are their own bytes, so the members are read straight
// from it, matched as extract() matches them, and the parse is skipped: on a
// replay it was a tenth of a shard's work. Nullopt for any other line, which
// takes the full decode.
std::optional<JsonLineView> plainEnvelope(std::string_view json) {
  JsonLineView v;
  const bool plain = walkStringObject(
      json, [](Scanner& sc) { return sc.asciiString(); },
      [&](Scanner& sc, std::string_view name) {
        const auto value = sc.asciiString();
        if (!value) return false;
        if (isMember(name, "remote")) {
          v.Remote = *value;
        } else if (isMember(name, "data")) {
          v.Data = *value;
        } else if (isMember(name, "version")) {
          v.Version = *value;
        }
        return true;
      });
  if (!plain) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string_view> PeekEnvelopeRemote(std::string_view json) {
  std::string_view remote;
  const bool plain = walkStringObject(
      json, [](Scanner& sc) { return sc.plainString(false); },
      [&](Scanner& sc, std::string_view name) {
        // The decoder matches names the same way, and the last match wins.
        if (!isMember(name, "remote")) return sc.skipString();
        const auto value = sc.plainString(true);
        if (value) remote = *value;
        return value.has_value();
      });
  if (!plain) return std::nullopt;
  return remote;
}

JsonLineDecoder::JsonLineDecoder() : impl_(std::make_unique<Impl>()) {}
JsonLineDecoder::~JsonLineDecoder() = default;

Result<JsonLineView> JsonLineDecoder::parse(std::string_view json, bool padded) {
  if (auto plain = plainEnvelope(json)) return *plain;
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

namespace {

// A delivered envelope's line: in the read buffer Shared keeps, or the
// packet's own bytes.
std::string_view lineOf(const PacketWithAddr& packet) {
  if (packet.Shared) return packet.Line;
  return {reinterpret_cast<const char*>(packet.Data.data()), packet.Data.size()};
}

}  // namespace

void PrefetchEnvelope(const PacketWithAddr& packet) {
  if (packet.Form == PacketForm::Raw) return;
  const std::string_view line = lineOf(packet);
  // Enough for the lines of ordinary packets; the hardware prefetcher
  // follows a longer one by itself.
  constexpr size_t kAhead = 2048, kCacheLine = 64;
  for (size_t at = 0; at < std::min(line.size(), kAhead); at += kCacheLine) {
    __builtin_prefetch(line.data() + at);
  }
}

bool OpenEnvelope(PacketWithAddr& packet, JsonLineDecoder& decoder) {
  if (packet.Form == PacketForm::Raw) return true;
  // The members may point into the line, so the line stays alive, and apart
  // from the bytes the packet is decoded into, until the packet is made:
  // moving the buffers keeps the bytes where they are.
  const std::string_view line = lineOf(packet);
  const auto shared = std::move(packet.Shared);
  const std::vector<uint8_t> own = std::move(packet.Data);
  packet.Line = {};
  packet.Data.clear();
  // Not DecodePadded: the bytes after a shared line may be written by the
  // source while this runs.
  auto env = decoder.Decode(line);
  if (!env) return false;
  // RemoteAddr was read from the same line and is the same.
  if (packet.Form == PacketForm::Base64Envelope) {
    if (!common::Base64DecodeInto(env->Data, packet.Data)) return false;
  } else {
    packet.Data.assign(env->Data.begin(), env->Data.end());
  }
  packet.Form = PacketForm::Raw;
  return true;
}

}  // namespace corvane::input
