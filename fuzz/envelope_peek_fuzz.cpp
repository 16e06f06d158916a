// libFuzzer target: the quick read of an envelope's sender must agree with
// the decoder on any line. Where the quick read answers, the decoder must
// either refuse the line or find the same "remote": the router sends a line
// to a correlation shard by the quick read, and the shard decodes it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "input/json_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static corvane::input::JsonLineDecoder decoder;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto peeked = corvane::input::PeekEnvelopeRemote(line);
  if (!peeked) return 0;
  auto decoded = decoder.Decode(line);
  if (decoded && decoded->Remote != *peeked) __builtin_trap();
  return 0;
}
