// libFuzzer target: any datagram must come back from ParsePacket as a packet
// or an error, without a crash, an out-of-bounds read or a throw.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "parser/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = corvane::parser::ParsePacket(std::vector<uint8_t>(data, data + size));
  if (!r) return 0;
  // Touch what the collector reads so the views are checked as well.
  const auto& p = *r;
  size_t sink = p.RawData.size() + p.GetRequestID().size();
  if (p.MapRecord) sink += p.MapRecord->Info.size();
  for (const auto& rec : p.FileRecords) {
    if (auto* o = std::get_if<corvane::parser::FileOpenRecord>(&rec)) sink += o->Lfn.size();
  }
  if (p.GStreamRecord) {
    for (const auto& ev : p.GStreamRecord->Events) sink += ev.dump().size();
  }
  corvane::parser::Packet copy = p;
  if (copy.RawData != p.RawData) __builtin_trap();
  volatile size_t keep = sink;
  (void)keep;
  return 0;
}
