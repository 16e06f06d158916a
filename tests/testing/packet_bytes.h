// Builders for hand-written monitoring packets, byte by byte as a data
// server sends them (all integers big-endian).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::testing {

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
inline Buf mapPacket(char code, uint32_t dictId, std::string_view text, uint8_t pseq = 1,
                     uint32_t start = 0x65000000) {
  Buf body;
  be32(body, dictId);
  put(body, text);
  return packet(code, body, pseq, start);
}

inline Buf cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const Buf& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The header every file-stream record starts with: type, flag, size, id.
inline Buf recordHeader(uint8_t type, uint8_t flag, uint16_t size, uint32_t id) {
  Buf b{type, flag};
  be16(b, size);
  be32(b, id);
  return b;
}

// Open record: the fixed part, the user id when given, the name bytes.
inline Buf openRec(uint8_t flag, uint16_t size, uint32_t file, uint64_t fsize,
                   std::optional<uint32_t> user, std::string_view name) {
  Buf b = recordHeader(1, flag, size, file);
  be64(b, fsize);
  if (user) be32(b, *user);
  put(b, name);
  return b;
}

// Close record up to its transfer counts; the statistics block, when the
// flag announces one, follows.
inline Buf closeRec(uint8_t flag, uint16_t size, uint32_t file, uint64_t rd, uint64_t rv,
                    uint64_t wr) {
  Buf b = recordHeader(0, flag, size, file);
  be64(b, rd);
  be64(b, rv);
  be64(b, wr);
  return b;
}

inline Buf timeRec(uint16_t size, uint16_t n0, uint16_t n1, uint32_t beg, uint32_t end,
                   uint64_t sid) {
  Buf b = recordHeader(2, 0, size, (uint32_t(n0) << 16) | n1);
  be32(b, beg);
  be32(b, end);
  be64(b, sid);
  return b;
}

inline Buf discRec(uint32_t user) { return recordHeader(4, 0, 8, user); }

inline Buf bytesOf(std::string_view s) { return Buf(s.begin(), s.end()); }

}  // namespace corvane::testing
