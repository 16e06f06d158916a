// libFuzzer target: the fast g-stream event reader must agree with the exact
// one on any line. Where the fast reader takes a line, the exact reader must
// take it too and build the same event, byte for byte once written out;
// anything else is a crash for the fuzzer to report.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "parser/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto exact = corvane::parser::readEventExact(line);
  auto fast = corvane::parser::readEventFast(line);
  if (!fast) return 0;
  if (!exact) __builtin_trap();
  if (*fast != *exact) __builtin_trap();
  // dump() throws on invalid UTF-8, which neither reader may let through.
  if (fast->dump() != exact->dump()) __builtin_trap();
  return 0;
}
