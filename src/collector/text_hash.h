// A fast hash for the correlator's key texts. Keys are 30 to 100 bytes that
// share a long server prefix and differ in a few trailing digits; the
// library's byte-at-a-time-mixing hash was a twentieth of the packet loop's
// instructions. This one reads eight bytes at a time and mixes through one
// 64x64->128-bit multiply per 16 bytes, which spreads a change in any byte
// over the whole result.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace corvane::collector {

namespace texthash {

inline uint64_t mix(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}
inline uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint64_t load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

constexpr uint64_t kP0 = 0xa0761d6478bd642full;
constexpr uint64_t kP1 = 0xe7037ed1a0b428dbull;
constexpr uint64_t kP2 = 0x8ebc6af09c88c6e3ull;

}  // namespace texthash

inline uint64_t HashText(std::string_view text) {
  using texthash::kP0, texthash::kP1, texthash::kP2, texthash::load32, texthash::load64, texthash::mix;
  const char* p = text.data();
  size_t n = text.size();
  uint64_t seed = kP0 ^ mix(n ^ kP1, kP2);
  // Whole 16-byte blocks, then the last 1 to 16 bytes read as two words that
  // may overlap (every byte is read at least once, none outside the text).
  while (n > 16) {
    seed = mix(load64(p) ^ kP1, load64(p + 8) ^ seed);
    p += 16;
    n -= 16;
  }
  uint64_t a = 0;
  uint64_t b = 0;
  if (n >= 8) {
    a = load64(p);
    b = load64(p + n - 8);
  } else if (n >= 4) {
    a = load32(p);
    b = load32(p + n - 4);
  } else if (n > 0) {
    a = (static_cast<uint64_t>(static_cast<uint8_t>(p[0])) << 16) |
        (static_cast<uint64_t>(static_cast<uint8_t>(p[n / 2])) << 8) |
        static_cast<uint64_t>(static_cast<uint8_t>(p[n - 1]));
  }
  return mix(kP1 ^ text.size(), mix(a ^ kP1, b ^ seed));
}

}  // namespace corvane::collector
