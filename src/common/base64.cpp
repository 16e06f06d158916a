#include "common/base64.h"

#include <array>
#include <cstdint>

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

// Decodes whole groups of four alphabet characters straight into `dst` while
// the input has no line breaks, padding or invalid bytes; returns how many
// input characters it consumed. The careful loop below takes over from there.
size_t decodeFast(std::string_view text, const std::array<uint8_t, 256>& table, char* dst,
                  size_t* written) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0, w = 0;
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

template <typename Out>
Status decodeTo(std::string_view text, const std::array<uint8_t, 256>& table, bool padded,
                Out& out) {
  out.resize(text.size() / 4 * 3 + 3);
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
