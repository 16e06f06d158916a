// The messages the durability tool writes: about 1 KB each, with contents
// and exchange derived from the index so a reader can check every byte.
#pragma once

#include <string>

#include "queue/message.h"

namespace corvane::queue::testing {

inline MessageStruct DurabilityMessage(int i) {
  MessageStruct m;
  m.Message = "{\"seq\":" + std::to_string(i) + ",\"pad\":\"";
  for (int k = 0; m.Message.size() < 1000; ++k) m.Message.push_back(static_cast<char>('a' + (i * 7 + k) % 26));
  m.Message += "\"}";
  m.Exchange = i % 3 == 0 ? "" : "exchange-" + std::to_string(i % 3);
  return m;
}

}  // namespace corvane::queue::testing
