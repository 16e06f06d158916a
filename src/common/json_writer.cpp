#include "common/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "common/utf8.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace corvane::common {
namespace {

// Byte classes for string encoding: 0 copies as is, 1 is an ASCII byte that
// needs an escape, 2 starts (or continues) a multi-byte sequence to check.
constexpr std::array<uint8_t, 256> makeClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  t['<'] = 1;
  t['>'] = 1;
  t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}
constexpr std::array<uint8_t, 256> kClass = makeClasses();

constexpr char kHex[] = "0123456789abcdef";

char* writeEscapedAscii(char* w, unsigned char c) {
  char second = 0;
  switch (c) {
    case '"': second = '"'; break;
    case '\\': second = '\\'; break;
    case '\n': second = 'n'; break;
    case '\r': second = 'r'; break;
    case '\t': second = 't'; break;
    case '\b': second = 'b'; break;
    case '\f': second = 'f'; break;
    default: break;
  }
  *w++ = '\\';
  if (second != 0) {
    *w++ = second;
    return w;
  }
  *w++ = 'u';
  *w++ = '0';
  *w++ = '0';
  *w++ = kHex[c >> 4];
  *w++ = kHex[c & 0xF];
  return w;
}

#ifdef __SSE2__
inline unsigned specialMask(__m128i v) { return detail::JsonSpecialMask(v); }
#endif

#ifdef __SSE2__
inline long long load64(const unsigned char* p) {
  long long v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint32_t load32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
#endif

// Index of the first byte at or after i that is not copied verbatim (n when
// there is none).
size_t plainRunEnd(const unsigned char* p, size_t i, size_t n) {
#ifdef __SSE2__
  while (i + 16 <= n) {
    const unsigned mask = specialMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
    i += 16;
  }
  if (i == n) return n;
  const size_t rem = n - i;
  unsigned mask;
  if (n >= 16) {
    // Re-read the last sixteen bytes of the string; only the unchecked tail
    // counts.
    mask = specialMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16))) >> (16 - rem);
  } else if (rem >= 8) {
    // Two overlapping words cover [i, n): bits 0-7 are p[i..i+8), bits 8-15
    // are p[n-8..n).
    const unsigned m = specialMask(_mm_set_epi64x(load64(p + n - 8), load64(p + i)));
    if ((m & 0xFF) != 0) return i + static_cast<size_t>(__builtin_ctz(m & 0xFF));
    return (m >> 8) != 0 ? n - 8 + static_cast<size_t>(__builtin_ctz(m >> 8)) : n;
  } else if (rem >= 4) {
    // Likewise with two overlapping half-words; the rest of the vector holds
    // harmless filler.
    const uint64_t words = uint64_t{load32(p + i)} | (uint64_t{load32(p + n - 4)} << 32);
    const unsigned m = specialMask(_mm_set_epi64x(0x6161616161616161LL, static_cast<long long>(words)));
    if ((m & 0xF) != 0) return i + static_cast<size_t>(__builtin_ctz(m & 0xF));
    const unsigned hi = (m >> 4) & 0xF;
    return hi != 0 ? n - 4 + static_cast<size_t>(__builtin_ctz(hi)) : n;
  } else {
    while (i < n && kClass[p[i]] == 0) ++i;
    return i;
  }
  return mask != 0 ? i + static_cast<size_t>(__builtin_ctz(mask)) : n;
#else
  while (i < n && kClass[p[i]] == 0) ++i;
  return i;
#endif
}

// Copies len bytes; short runs (most member names and values) avoid a call
// into the library with overlapping word moves.
inline char* copyRun(char* w, const unsigned char* src, size_t len) {
  if (len >= 16) {
    std::memcpy(w, src, len);
  } else if (len >= 8) {
    uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + len - 8, 8);
    std::memcpy(w, &a, 8);
    std::memcpy(w + len - 8, &b, 8);
  } else if (len >= 4) {
    uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + len - 4, 4);
    std::memcpy(w, &a, 4);
    std::memcpy(w + len - 4, &b, 4);
  } else {
    for (size_t k = 0; k < len; ++k) w[k] = static_cast<char>(src[k]);
  }
  return w + len;
}

#ifdef __SSE2__
inline void store128(char* w, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v); }
#endif

// Writes the plain start of `s` at w (after the opening quote) and returns
// the index of its first byte that needs attention (n when none does). Most
// strings are short plain ASCII and are done here: the same loads that check
// the bytes are stored as they are, in whole words. Bytes stored past the
// plain part are left for the caller to overwrite or drop; the room of
// 6 * n bytes covers every store.
size_t writePlainPrefix(char* w, const unsigned char* p, size_t n) {
#ifdef __SSE2__
  if (n >= 16) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      store128(w + i, v);
      const unsigned mask = specialMask(v);
      if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
    }
    if (i == n) return n;
    // The last sixteen bytes again, stored over the copy of what is already
    // checked; only the unchecked tail counts.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
    store128(w + n - 16, v);
    const unsigned mask = specialMask(v) >> (16 - (n - i));
    return mask != 0 ? i + static_cast<size_t>(__builtin_ctz(mask)) : n;
  }
  if (n >= 8) {
    // Two overlapping words cover [0, n): bits 0-7 are p[0..8), bits 8-15
    // are p[n-8..n).
    const long long a = load64(p);
    const long long b = load64(p + n - 8);
    std::memcpy(w, &a, 8);
    std::memcpy(w + n - 8, &b, 8);
    const unsigned m = specialMask(_mm_set_epi64x(b, a));
    if ((m & 0xFF) != 0) return static_cast<size_t>(__builtin_ctz(m & 0xFF));
    return (m >> 8) != 0 ? n - 8 + static_cast<size_t>(__builtin_ctz(m >> 8)) : n;
  }
  if (n >= 4) {
    // Likewise with half-words; the rest of the vector holds harmless filler.
    const uint32_t a = load32(p);
    const uint32_t b = load32(p + n - 4);
    std::memcpy(w, &a, 4);
    std::memcpy(w + n - 4, &b, 4);
    const uint64_t words = uint64_t{a} | (uint64_t{b} << 32);
    const unsigned m = specialMask(_mm_set_epi64x(0x6161616161616161LL, static_cast<long long>(words)));
    if ((m & 0xF) != 0) return static_cast<size_t>(__builtin_ctz(m & 0xF));
    const unsigned hi = (m >> 4) & 0xF;
    return hi != 0 ? n - 4 + static_cast<size_t>(__builtin_ctz(hi)) : n;
  }
#endif
  size_t i = 0;
  while (i < n && kClass[p[i]] == 0) {
    w[i] = static_cast<char>(p[i]);
    ++i;
  }
  return i;
}

// Writes `s` quoted and escaped at w, which has room for 2 + 6 * s.size()
// bytes (no input byte expands to more than six); returns the new end.
char* writeString(char* w, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  *w++ = '"';
  size_t i = writePlainPrefix(w, p, n);
  w += i;
  while (i != n) {
    if (kClass[p[i]] == 1) {
      w = writeEscapedAscii(w, p[i]);
      ++i;
    } else {
      const size_t len = Utf8SequenceLength(p + i, n - i);
      // U+2028 and U+2029 (E2 80 A8/A9) break JavaScript string literals.
      if (len == 3 && p[i] == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] & 0xFE) == 0xA8) {
        std::memcpy(w, p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        w += 6;
        i += 3;
      } else if (len != 0) {
        std::memcpy(w, p + i, len);
        w += len;
        i += len;
      } else {
        std::memcpy(w, "\\ufffd", 6);
        w += 6;
        ++i;
      }
    }
    // Copy the longest run that needs no attention in one go.
    const size_t run = i;
    i = plainRunEnd(p, i, n);
    w = copyRun(w, p + run, i - run);
  }
  *w++ = '"';
  return w;
}

// Grows `out` by at most `maxLen` bytes written by f(char* at) -> char* end,
// without zero-filling the reserved room.
template <typename F>
void appendWith(std::string& out, size_t maxLen, F&& f) {
  const size_t old = out.size();
  out.resize_and_overwrite(old + maxLen, [&](char* base, size_t) {
    return static_cast<size_t>(f(base + old) - base);
  });
}

// Writes a finite double at w (room for 32 bytes); returns the new end.
char* writeDouble(char* w, double v) {
  const double a = std::fabs(v);
  // Whole numbers below 2^53 (averages of counts mostly are) print as their
  // integer digits in the shortest form; -0 keeps its sign through to_chars.
  if (a < 9007199254740992.0) {
    const auto i = static_cast<int64_t>(v);
    if (static_cast<double>(i) == v && (i != 0 || !std::signbit(v))) return WriteJsonInt(w, i);
  }
  // Plain decimal in the everyday range, exponent form outside it.
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char* end = std::to_chars(w, w + 32, v, exp ? std::chars_format::scientific : std::chars_format::fixed).ptr;
  if (exp) {
    // to_chars writes at least two exponent digits; "e-07" reads as "e-7".
    if (end - w >= 4 && end[-4] == 'e' && end[-3] == '-' && end[-2] == '0') {
      end[-2] = end[-1];
      --end;
    }
  }
  return end;
}

Error nonFinite(double v) {
  if (std::isnan(v)) return Error("json: unsupported value: NaN");
  return Error(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
}

}  // namespace

namespace detail {
char* WriteJsonStringSlow(char* w, std::string_view s) { return writeString(w, s); }
}  // namespace detail

char* WriteJsonDouble(char* w, double v) { return writeDouble(w, v); }

void AppendJsonString(std::string& out, std::string_view s) {
  appendWith(out, JsonStringBound(s.size()), [&](char* w) { return WriteJsonString(w, s); });
}

Status AppendJsonDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return nonFinite(v);
  appendWith(out, 32, [&](char* w) { return writeDouble(w, v); });
  return Ok();
}

void JsonWriter::grow(size_t n) {
  buf_.resize(std::max(buf_.size() * 2, std::max<size_t>(len_ + n, 256)));
}

void JsonWriter::Key(std::string_view name) {
  char* w = room(4 + 6 * name.size());
  if (needComma_) *w++ = ',';
  w = WriteJsonString(w, name);
  *w++ = ':';
  commit(w);
  needComma_ = false;
}

void JsonWriter::String(std::string_view s) {
  char* w = room(3 + 6 * s.size());
  if (needComma_) *w++ = ',';
  commit(WriteJsonString(w, s));
  needComma_ = true;
}

void JsonWriter::Int(int64_t v) {
  char* w = room(24);
  if (needComma_) *w++ = ',';
  commit(WriteJsonInt(w, v));
  needComma_ = true;
}

void JsonWriter::Uint(uint64_t v) {
  char* w = room(24);
  if (needComma_) *w++ = ',';
  commit(WriteJsonUint(w, v));
  needComma_ = true;
}

Status JsonWriter::Double(double v) {
  if (!std::isfinite(v)) return nonFinite(v);
  char* w = room(34);
  if (needComma_) *w++ = ',';
  commit(writeDouble(w, v));
  needComma_ = true;
  return Ok();
}

Status WriteJson(JsonWriter& w, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
      w.Null();
      return Ok();
    case T::boolean:
      w.Bool(v.get<bool>());
      return Ok();
    case T::number_integer:
      w.Int(v.get<int64_t>());
      return Ok();
    case T::number_unsigned:
      w.Uint(v.get<uint64_t>());
      return Ok();
    case T::number_float:
      return w.Double(v.get<double>());
    case T::string:
      w.String(v.get_ref<const std::string&>());
      return Ok();
    case T::array:
      w.BeginArray();
      for (const auto& e : v) {
        if (Status st = WriteJson(w, e); !st) return st;
      }
      w.EndArray();
      return Ok();
    case T::object:
      // std::map iteration is already ascending byte order of the names.
      w.BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.Key(it.key());
        if (Status st = WriteJson(w, it.value()); !st) return st;
      }
      w.EndObject();
      return Ok();
    case T::binary:
      return Error("json: unsupported type: binary");
    case T::discarded:
      return Error("json: unsupported type: discarded");
  }
  return Error("json: unsupported type");
}

Result<std::string> EncodeJson(const nlohmann::json& v) {
  JsonWriter w;
  if (Status st = WriteJson(w, v); !st) return st.error();
  return w.Take();
}

}  // namespace corvane::common
