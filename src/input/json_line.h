// The small JSON envelope that carries one packet in a capture-file line (and
// in a message-queue body): {"remote": ..., "version": ..., "data": ...}.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "input/packet_source.h"

namespace corvane::input {

// The envelope's text members; absent or null members are empty. The views
// point into the decoded line or into the decoder: they stay valid while the
// line does and until the decoder's next Decode.
struct JsonLineView {
  std::string_view Remote;
  std::string_view Version;
  std::string_view Data;
};

// Decodes envelopes, reusing its parse buffers between calls; one per task.
class JsonLineDecoder {
 public:
  JsonLineDecoder();
  ~JsonLineDecoder();
  JsonLineDecoder(const JsonLineDecoder&) = delete;
  JsonLineDecoder& operator=(const JsonLineDecoder&) = delete;

  // One JSON object, nothing but white space around it. Member names match
  // exactly or without regard to ASCII case (the last matching member wins);
  // other members are ignored; a matched member that is neither a string nor
  // null is an error. Invalid UTF-8 inside strings becomes U+FFFD.
  Result<JsonLineView> Decode(std::string_view json);

  // As Decode, for input known to be followed by at least kPadding readable
  // bytes, which saves a copy.
  Result<JsonLineView> DecodePadded(std::string_view json);

  static const size_t kPadding;

 private:
  Result<JsonLineView> parse(std::string_view json, bool padded);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The "remote" member of an envelope, read without decoding the line, so
// that a line can be routed by its sender before its full decode runs
// elsewhere. Answers only for the plain form every writer of envelopes uses:
// one object whose members are all strings, no escape in a member name or
// in the remote, the remote printable ASCII ("" when absent). Whenever it
// answers, Decode of the same line either fails or gives that Remote;
// otherwise (nullopt) decode the line in full to learn its sender.
std::optional<std::string_view> PeekEnvelopeRemote(std::string_view json);

// Turns a delivered envelope into its packet in place (Data the packet, Form
// Raw), decoded as the capture reader decodes its lines; false when the line
// does not decode, a line the reader would have skipped. A raw packet is
// left as it is.
bool OpenEnvelope(PacketWithAddr& packet, JsonLineDecoder& decoder);

// Starts loading the start of a delivered envelope's line into the cache. The
// reader wrote the line on another core, so a loop that opens it cold waits
// for each of its cache lines in turn; asked for one packet ahead, they
// arrive while the loop works on the packet before.
void PrefetchEnvelope(const PacketWithAddr& packet);

}  // namespace corvane::input
