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

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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
    needComma_ = false;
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
    if (needComma_) *w++ = ',';
    *w++ = c;
    commit(w);
    needComma_ = false;
  }
  void close(char c) {
    char* w = room(1);
    *w++ = c;
    commit(w);
    needComma_ = true;
  }
  void literal(const char* s, size_t n) {
    char* w = room(n + 1);
    if (needComma_) *w++ = ',';
    std::memcpy(w, s, n);
    commit(w + n);
    needComma_ = true;
  }

  std::string buf_;
  size_t len_ = 0;
  bool needComma_ = false;
};

// Appends `s` as a quoted JSON string with the conventions above.
void AppendJsonString(std::string& out, std::string_view s);

// Pointer forms for encoders that size their buffer once for a whole
// document: each writes at w, which must have room for the stated bound,
// and returns the new end.
constexpr size_t JsonStringBound(size_t n) { return 2 + 6 * n; }  // no byte expands to more than six
inline char* WriteJsonString(char* w, std::string_view s);
constexpr size_t kJsonDoubleBound = 32;
char* WriteJsonDouble(char* w, double v);  // v must be finite
constexpr size_t kJsonIntBound = 20;        // "-9223372036854775808"

namespace detail {
inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";
inline constexpr uint64_t kPow10[20] = {1ull,
                                        10ull,
                                        100ull,
                                        1000ull,
                                        10000ull,
                                        100000ull,
                                        1000000ull,
                                        10000000ull,
                                        100000000ull,
                                        1000000000ull,
                                        10000000000ull,
                                        100000000000ull,
                                        1000000000000ull,
                                        10000000000000ull,
                                        100000000000000ull,
                                        1000000000000000ull,
                                        10000000000000000ull,
                                        100000000000000000ull,
                                        1000000000000000000ull,
                                        10000000000000000000ull};
// Any string: the general writer behind WriteJsonString.
char* WriteJsonStringSlow(char* w, std::string_view s);

#ifdef __SSE2__
// Bit i set when byte i of v must not be copied verbatim. A signed compare
// below 0x20 catches both control characters and every byte of 0x80 and up;
// '"' and '&' (0x22, 0x26) differ only in bit 2, '<' and '>' (0x3c, 0x3e)
// only in bit 1, so one compare each finds the pair.
inline unsigned JsonSpecialMask(__m128i v) {
  __m128i m = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x04)), _mm_set1_epi8(0x26)));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8(0x3e)));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#endif
}  // namespace detail

// Quoted and escaped at w (room for JsonStringBound(s.size())). Plain
// strings of up to 32 bytes, most of what records carry, are checked and
// copied inline in a few overlapping word moves; the rest goes to the
// general writer.
inline char* WriteJsonString(char* w, std::string_view s) {
#ifdef __SSE2__
  const char* p = s.data();
  const size_t n = s.size();
  if (n == 0) {  // records carry many empty members
    w[0] = w[1] = '"';
    return w + 2;
  }
  if (n <= 32) {
    if (n >= 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
      if ((detail::JsonSpecialMask(a) | detail::JsonSpecialMask(b)) == 0) {
        w[0] = '"';
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 1), a);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 1 + n - 16), b);
        w[n + 1] = '"';
        return w + n + 2;
      }
    } else if (n >= 8) {
      long long a, b;
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + n - 8, 8);
      if (detail::JsonSpecialMask(_mm_set_epi64x(b, a)) == 0) {
        w[0] = '"';
        std::memcpy(w + 1, &a, 8);
        std::memcpy(w + 1 + n - 8, &b, 8);
        w[n + 1] = '"';
        return w + n + 2;
      }
    } else {
      // Four to seven bytes in two overlapping half-words, one to three in
      // the first, middle and last byte; plain filler fills the vector.
      uint32_t a, b;
      if (n >= 4) {
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + n - 4, 4);
      } else {
        a = static_cast<unsigned char>(p[0]) | (uint32_t{static_cast<unsigned char>(p[n >> 1])} << 8) |
            (uint32_t{static_cast<unsigned char>(p[n - 1])} << 16) | 0x61000000u;
        b = 0x61616161u;
      }
      const uint64_t words = uint64_t{a} | (uint64_t{b} << 32);
      if (detail::JsonSpecialMask(_mm_set_epi64x(0x6161616161616161LL, static_cast<long long>(words))) == 0) {
        w[0] = '"';
        if (n >= 4) {
          std::memcpy(w + 1, &a, 4);
          std::memcpy(w + 1 + n - 4, &b, 4);
        } else {
          w[1] = p[0];
          w[1 + (n >> 1)] = p[n >> 1];
          w[n] = p[n - 1];
        }
        w[n + 1] = '"';
        return w + n + 2;
      }
    }
  }
#endif
  return detail::WriteJsonStringSlow(w, s);
}

// Decimal digits of u, in place: the length comes from the bit length
// (log10(2) ~ 1233/4096), so digits are written back to front, four per
// division by 10000, without a measuring pass. Counts below 100 (most
// operation counts) take the short way.
inline char* WriteJsonUint(char* w, uint64_t u) {
  if (u < 100) {
    if (u < 10) {
      *w = static_cast<char>('0' + u);
      return w + 1;
    }
    std::memcpy(w, detail::kDigitPairs + 2 * u, 2);
    return w + 2;
  }
  const int bits = 64 - __builtin_clzll(u);
  const int t = (bits * 1233) >> 12;
  char* end = w + t + (u >= detail::kPow10[t]);
  char* p = end;
  while (u >= 10000) {
    const auto r = static_cast<uint32_t>(u % 10000);
    u /= 10000;
    std::memcpy(p - 2, detail::kDigitPairs + 2 * (r % 100), 2);
    std::memcpy(p - 4, detail::kDigitPairs + 2 * (r / 100), 2);
    p -= 4;
  }
  auto v = static_cast<uint32_t>(u);
  if (v >= 100) {
    std::memcpy(p - 2, detail::kDigitPairs + 2 * (v % 100), 2);
    v /= 100;
    p -= 2;
  }
  if (v >= 10) {
    std::memcpy(p - 2, detail::kDigitPairs + 2 * v, 2);
  } else {
    p[-1] = static_cast<char>('0' + v);
  }
  return end;
}
inline char* WriteJsonInt(char* w, int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  if (v < 0) {
    *w++ = '-';
    u = 0 - u;
  }
  return WriteJsonUint(w, u);
}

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
