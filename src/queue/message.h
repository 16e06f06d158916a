// One message waiting for the message bus: its payload and the exchange it is
// addressed to (empty means the publisher's default exchange).
#pragma once

#include <string>

namespace corvane::queue {

struct MessageStruct {
  std::string Message;
  std::string Exchange;

  bool operator==(const MessageStruct&) const = default;
};

// The item factory of the disk queues: a new, empty message that a stored row
// is read into.
inline MessageStruct ItemBuilder() { return MessageStruct{}; }

// Error codes callers can test with Error::Is.
inline constexpr int kErrInterrupted = 0x51a01;  // Dequeue woken for shutdown
inline constexpr int kErrClosed = 0x51a02;       // queue used after Close
inline constexpr int kErrEmpty = 0x51a03;        // removal from an empty disk queue
inline constexpr int kErrInflightOpen = 0x51a04; // the in-flight queue could not be opened

}  // namespace corvane::queue
