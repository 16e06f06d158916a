// libFuzzer target: the quick reads of an envelope must agree with the JSON
// parser on any line.
//  - Where the quick read of the sender answers, the decoder must either
//    refuse the line or find the same "remote": the router sends a line to a
//    correlation shard by the quick read, and the shard decodes it.
//  - The decoder reads plain lines without the parser. A member with an
//    escaped name, put first, sends a line to the parser without changing
//    what it holds, so both must refuse the line or give the same members.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "input/json_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static corvane::input::JsonLineDecoder decoder, parser;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto decoded = decoder.Decode(line);
  if (auto peeked = corvane::input::PeekEnvelopeRemote(line)) {
    if (decoded && decoded->Remote != *peeked) __builtin_trap();
  }

  const size_t open = line.find_first_not_of(" \t\r\n");
  if (open == std::string_view::npos || line[open] != '{') return 0;
  const size_t next = line.find_first_not_of(" \t\r\n", open + 1);
  const bool empty = next != std::string_view::npos && line[next] == '}';
  std::string forced(line);
  forced.insert(open + 1, empty ? R"("\u0078":0)" : R"("\u0078":0,)");
  auto parsed = parser.Decode(forced);
  if (bool(decoded) != bool(parsed)) __builtin_trap();
  if (decoded && (decoded->Remote != parsed->Remote || decoded->Version != parsed->Version ||
                  decoded->Data != parsed->Data)) {
    __builtin_trap();
  }
  return 0;
}
