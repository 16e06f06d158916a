// STOMP 1.2 frames: encoding with header escaping and a content-length on
// every frame that has a body, and an incremental decoder that skips the
// end-of-line heart-beats between frames.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace corvane::stomp {

struct StompFrame {
  std::string command;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (STOMP: the first occurrence wins).
  const std::string* Header(std::string_view name) const;
};

// The frame's bytes. CONNECT frames carry their headers unescaped, as STOMP
// 1.2 asks; every other frame escapes "\", CR, LF and ":".
std::string EncodeFrame(const StompFrame& f);

// True when a header value can be sent at all: CONNECT headers are not
// escaped, so CR, LF and NUL in a login or passcode would start a new header.
bool SafeHeaderValue(std::string_view v);

// What an ERROR frame says: its "message" header, then its body (cut to a few
// hundred bytes) when the body says something else. Brokers often repeat the
// message as the body (ActiveMQ does), which would read twice. Without a
// message header the body alone, and `fallback` when there is nothing.
std::string ErrorFrameText(const StompFrame& f, std::string_view fallback);

class FrameDecoder {
 public:
  // Frames larger than this are a protocol error (a broker never sends one).
  static constexpr size_t kMaxFrame = 1 << 20;

  void Feed(std::string_view bytes) { buf_.append(bytes); }
  // The next whole frame, nullopt while more bytes are needed, or an error
  // for bytes that are not STOMP.
  Result<std::optional<StompFrame>> Next();

 private:
  std::string buf_;
};

}  // namespace corvane::stomp
