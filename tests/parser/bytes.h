// Small builders for hand-written packet fixtures.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::parser::testing {

using Buf = std::vector<uint8_t>;

inline void put(Buf& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
inline void be16(Buf& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
inline void be32(Buf& b, uint32_t v) {
  be16(b, uint16_t(v >> 16));
  be16(b, uint16_t(v));
}
inline void be64(Buf& b, uint64_t v) {
  be32(b, uint32_t(v >> 32));
  be32(b, uint32_t(v));
}
inline void zeros(Buf& b, size_t n) { b.insert(b.end(), n, 0); }

// A packet with a correct header: code, sequence, Plen and server start.
inline Buf packet(char code, const Buf& body, uint8_t pseq = 1, uint32_t start = 0x65000000) {
  Buf b;
  b.push_back(uint8_t(code));
  b.push_back(pseq);
  be16(b, uint16_t(8 + body.size()));
  be32(b, start);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// Packets of codes "=", "d", "u", "T"...: dictionary id then text.
inline Buf mapPacket(char code, uint32_t dictId, std::string_view text, uint8_t pseq = 1) {
  Buf body;
  be32(body, dictId);
  put(body, text);
  return packet(code, body, pseq);
}

inline Buf bytesOf(std::string_view s) { return Buf(s.begin(), s.end()); }

}  // namespace corvane::parser::testing
