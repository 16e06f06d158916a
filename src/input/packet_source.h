// The contract every packet source meets: raw monitoring packets, each with
// the text address of the server that sent it, handed to the packet loop
// through a bounded queue that the source closes when it stops delivering.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/channel.h"
#include "common/error.h"

namespace corvane::input {

// What a delivered packet's Data holds.
enum class PacketForm : uint8_t {
  Raw,             // the packet itself
  Envelope,        // its capture line, not yet decoded; "data" is the packet's text
  Base64Envelope,  // its capture line, not yet decoded; "data" is the packet in base64
};

// One delivered packet. Data is owned by whoever took it from the queue; the
// source never touches it again, so the parser can move it into its Packet.
// A source that leaves the decoding of its lines to the packet loops
// delivers envelopes, RemoteAddr already read from them (see OpenEnvelope):
// the line is Data, or, when Shared is set, Line, a view into a read buffer
// that Shared keeps alive and that the source never writes again.
struct PacketWithAddr {
  std::vector<uint8_t> Data;
  std::string RemoteAddr;  // "host:port", "[v6]:port", or empty (capture file)
  PacketForm Form = PacketForm::Raw;
  std::shared_ptr<const std::vector<char>> Shared{};
  std::string_view Line{};
};

using PacketQueue = common::Channel<PacketWithAddr>;

// Every source's packet queue holds this many packets.
inline constexpr size_t kPacketQueueCapacity = 100;

class PacketSource {
 public:
  virtual ~PacketSource() = default;

  // The queue the packet loop reads from. Only the source's reading task
  // writes to it, and that task closes it when it ends, whatever the reason.
  virtual PacketQueue& PacketsWithAddr() = 0;

  // Opens the input and starts the reading task. Called once.
  virtual Status Start() = 0;

  // Raises the stop signal, waits for the reading task to end and releases
  // the input. Called once, after the packet loop has ended; a second call
  // does nothing.
  virtual Status Stop() = 0;

  // Why the reading task gave up before its input ended (a read error), so
  // that a run cut short is not taken for a complete one. Ok when it ended
  // normally or was stopped. Valid once Stop has returned.
  virtual Status Failure() const { return Ok(); }
};

}  // namespace corvane::input
