#include "common/base64.h"

#include <array>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace corvane::common {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> makeTable(const char* alphabet) {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  return t;
}
constexpr std::array<uint8_t, 256> kStdTable = makeTable(kStd);
constexpr std::array<uint8_t, 256> kURLTable = makeTable(kURL);

Error illegalAt(size_t i) { return Error::Format("illegal base64 data at input byte {}", i); }

bool isLineBreak(char c) { return c == '\r' || c == '\n'; }

std::string encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const size_t rest = data.size() - i;
  if (rest == 1) {
    const uint32_t v = uint32_t{p[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Appends the bytes of a final group of `count` characters (2 or 3).
template <typename Out>
void flushPartial(Out& out, uint32_t acc, int count) {
  if (count == 2) {
    out.push_back(static_cast<char>((acc >> 4) & 0xFF));
  } else if (count == 3) {
    out.push_back(static_cast<char>((acc >> 10) & 0xFF));
    out.push_back(static_cast<char>((acc >> 2) & 0xFF));
  }
}

// Decodes whole groups of four alphabet characters straight into `dst`, from
// dst[*written] on, while the input has no line breaks, padding or invalid
// bytes; returns how many input characters it consumed and adds the bytes
// to *written. The careful loop below takes over from there.
size_t decodeGroups(const unsigned char* p, size_t n, const std::array<uint8_t, 256>& table,
                    char* dst, size_t* written) {
  size_t i = 0, w = *written;
  // Keep the last group for the careful loop: it may carry padding.
  while (i + 8 <= n) {
    const uint32_t a = table[p[i]], b = table[p[i + 1]], c = table[p[i + 2]], d = table[p[i + 3]];
    if (((a | b | c | d) & 0xC0) != 0) break;  // a byte outside the alphabet
    const uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    dst[w] = static_cast<char>(v >> 16);
    dst[w + 1] = static_cast<char>(v >> 8);
    dst[w + 2] = static_cast<char>(v);
    w += 3;
    i += 4;
  }
  *written = w;
  return i;
}

#if defined(__x86_64__)
// 32 characters of the standard alphabet to 24 bytes per step, with AVX2:
// packet payloads are most of what a capture line holds, and a shard decodes
// every one of them. The technique is Mula and Lemire's ("Faster Base64
// Encoding and Decoding Using AVX2 Instructions", 2018): each character's
// high and low nibble pick a bit from two small tables, whose AND is
// non-zero exactly for bytes outside the alphabet; the high nibble (and
// whether the byte is '/') picks the offset that maps the character to its
// six bits; two multiply-adds pack four of those into three bytes. A block
// with any other byte (line break, padding, invalid) is left to the careful
// loop, which places the error. Writes up to 8 bytes past what it decodes.
[[gnu::target("avx2")]] size_t decodeBlocksAVX2(const unsigned char* p, size_t n, char* dst,
                                                size_t* written) {
  const __m256i lutLo = _mm256_setr_epi8(
      0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A,
      0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lutHi = _mm256_setr_epi8(
      0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
      0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lutShift = _mm256_setr_epi8(
      0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,
      0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i slash = _mm256_set1_epi8(0x2F);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i pairs = _mm256_set1_epi32(0x01400140);  // (a << 6) + b, (c << 6) + d
  const __m256i quads = _mm256_set1_epi32(0x00011000);  // (ab << 12) + cd
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,
                                         2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  size_t i = 0, w = 0;
  // As above, the last group stays for the careful loop.
  while (i + 36 <= n) {
    __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i hiNibbles = _mm256_and_si256(_mm256_srli_epi32(in, 4), nibble);
    const __m256i loNibbles = _mm256_and_si256(in, nibble);
    const __m256i hi = _mm256_shuffle_epi8(lutHi, hiNibbles);
    const __m256i lo = _mm256_shuffle_epi8(lutLo, loNibbles);
    if (!_mm256_testz_si256(lo, hi)) break;
    const __m256i isSlash = _mm256_cmpeq_epi8(in, slash);
    in = _mm256_add_epi8(in, _mm256_shuffle_epi8(lutShift, _mm256_add_epi8(isSlash, hiNibbles)));
    __m256i out = _mm256_madd_epi16(_mm256_maddubs_epi16(in, pairs), quads);
    out = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(out, order), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + w), out);
    i += 32;
    w += 24;
  }
  *written = w;
  return i;
}

bool haveAVX2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

// Bytes of slack the fast paths may write past the decoded data.
constexpr size_t kDecodeSlack = 8;

// The fast paths, widest first: how many input characters they consumed,
// the bytes written in *written.
size_t decodeFast(std::string_view text, const std::array<uint8_t, 256>& table, char* dst,
                  size_t* written) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  *written = 0;
#if defined(__x86_64__)
  if (&table == &kStdTable && haveAVX2()) i = decodeBlocksAVX2(p, text.size(), dst, written);
#endif
  return i + decodeGroups(p + i, text.size() - i, table, dst, written);
}

template <typename Out>
Status decodeTo(std::string_view text, const std::array<uint8_t, 256>& table, bool padded,
                Out& out) {
  out.resize(text.size() / 4 * 3 + 3 + kDecodeSlack);
  size_t fastOut = 0;
  const size_t start = decodeFast(text, table, reinterpret_cast<char*>(out.data()), &fastOut);
  out.resize(fastOut);
  uint32_t acc = 0;
  int count = 0;       // characters in the current group of four
  size_t groupAt = 0;  // input index of the group's first character
  const size_t n = text.size();
  for (size_t i = start; i < n; ++i) {
    const char c = text[i];
    if (isLineBreak(c)) continue;
    if (padded && c == '=') {
      // Padding closes a group of two or three characters and ends the data.
      if (count < 2) return illegalAt(i);
      int need = 4 - count - 1;  // further '=' after this one
      size_t j = i + 1;
      for (; j < n && need > 0; ++j) {
        if (isLineBreak(text[j])) continue;
        if (text[j] != '=') return illegalAt(i);
        --need;
      }
      if (need > 0) return illegalAt(n);
      for (; j < n; ++j) {
        if (!isLineBreak(text[j])) return illegalAt(j);
      }
      flushPartial(out, acc, count);
      return Ok();
    }
    const uint8_t v = table[static_cast<unsigned char>(c)];
    if (v == kInvalid) return illegalAt(i);
    if (count == 0) groupAt = i;
    acc = (acc << 6) | v;
    if (++count == 4) {
      out.push_back(static_cast<char>((acc >> 16) & 0xFF));
      out.push_back(static_cast<char>((acc >> 8) & 0xFF));
      out.push_back(static_cast<char>(acc & 0xFF));
      acc = 0;
      count = 0;
    }
  }
  if (count == 0) return Ok();
  // A group cut short: padded text must have said so; unpadded text needs at
  // least two characters for one byte.
  if (padded || count == 1) return illegalAt(groupAt);
  flushPartial(out, acc, count);
  return Ok();
}

Result<std::string> decode(std::string_view text, const std::array<uint8_t, 256>& table,
                           bool padded) {
  std::string out;
  if (Status st = decodeTo(text, table, padded, out); !st) return st.error();
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) { return encode(data, kStd, true); }

Result<std::string> Base64Decode(std::string_view text) { return decode(text, kStdTable, true); }

Status Base64DecodeInto(std::string_view text, std::vector<uint8_t>& out) {
  Status st = decodeTo(text, kStdTable, true, out);
  if (!st) out.clear();
  return st;
}

std::string Base64URLEncode(std::string_view data) { return encode(data, kURL, false); }

Result<std::string> Base64URLDecode(std::string_view text) { return decode(text, kURLTable, false); }

}  // namespace corvane::common
