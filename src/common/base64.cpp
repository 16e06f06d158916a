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
void flushPartial(std::string& out, uint32_t acc, int count) {
  if (count == 2) {
    out.push_back(static_cast<char>((acc >> 4) & 0xFF));
  } else if (count == 3) {
    out.push_back(static_cast<char>((acc >> 10) & 0xFF));
    out.push_back(static_cast<char>((acc >> 2) & 0xFF));
  }
}

Result<std::string> decode(std::string_view text, const std::array<uint8_t, 256>& table, bool padded) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int count = 0;       // characters in the current group of four
  size_t groupAt = 0;  // input index of the group's first character
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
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
      return out;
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
  if (count == 0) return out;
  // A group cut short: padded text must have said so; unpadded text needs at
  // least two characters for one byte.
  if (padded || count == 1) return illegalAt(groupAt);
  flushPartial(out, acc, count);
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) { return encode(data, kStd, true); }

Result<std::string> Base64Decode(std::string_view text) { return decode(text, kStdTable, true); }

std::string Base64URLEncode(std::string_view data) { return encode(data, kURL, false); }

Result<std::string> Base64URLDecode(std::string_view text) { return decode(text, kURLTable, false); }

}  // namespace corvane::common
