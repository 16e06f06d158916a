// One message waiting for the message bus: its payload and the exchange it is
// addressed to (empty means the publisher's default exchange).
#pragma once

#include <cstdint>
#include <string>

namespace corvane::queue {

// Names a message that the confirmation queue keeps on disk until the broker
// has confirmed it: which of the queue's two stores holds it, under which
// row. A default one names nothing (a message the queue never stored).
class CustodyId {
 public:
  enum class Store : uint8_t { None, Main, Inflight };

  CustodyId() = default;
  CustodyId(Store store, int64_t row) : row_(row), store_(store) {}

  bool Held() const { return store_ != Store::None; }
  Store Where() const { return store_; }
  int64_t Row() const { return row_; }
  bool operator==(const CustodyId&) const = default;

 private:
  int64_t row_ = 0;
  Store store_ = Store::None;
};

struct MessageStruct {
  std::string Message;
  std::string Exchange;
  // Set by Dequeue; hand it back with Confirm or SaveInFlight.
  CustodyId Custody = {};

  // Two messages are the same when they say the same thing to the same
  // exchange; where the queue keeps them is not part of that.
  bool operator==(const MessageStruct& o) const { return Message == o.Message && Exchange == o.Exchange; }
};

// The item factory of the disk queues: a new, empty message that a stored row
// is read into.
inline MessageStruct ItemBuilder() { return MessageStruct{}; }

// Error codes callers can test with Error::Is.
inline constexpr int kErrInterrupted = 0x51a01;  // Dequeue woken for shutdown
inline constexpr int kErrClosed = 0x51a02;       // queue used after Close
inline constexpr int kErrInflightOpen = 0x51a04; // the in-flight queue could not be opened

}  // namespace corvane::queue
