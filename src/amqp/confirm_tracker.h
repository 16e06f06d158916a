// Which delivery tags of one confirm-mode channel are still waiting for the
// broker. The broker may settle many tags with one "multiple" ack or nack;
// the tracker turns each into one settlement per outstanding tag, and drops
// tags it never wrote or already settled. A "multiple" settlement beyond the
// last tag written is refused whole: taken at its word it would release
// messages the broker never saw.
#pragma once

#include <cstdint>
#include <deque>

namespace corvane::amqp {

class ConfirmTracker {
 public:
  // `n` more messages were written; their tags follow the last one.
  void Written(uint64_t n = 1) {
    written_ += n;
    settled_.resize(settled_.size() + n, false);
  }

  // Applies one basic.ack or basic.nack, calling emit(tag) for each tag it
  // settles, in ascending order. With `multiple`, every outstanding tag up to
  // `tag` is settled; tag 0 with `multiple` means all of them. Returns false,
  // settling nothing, for a `multiple` whose tag was never written: the peer
  // breaks the protocol, and the channel's messages are still unconfirmed.
  template <typename Emit>
  [[nodiscard]] bool Settle(uint64_t tag, bool multiple, Emit&& emit) {
    if (multiple) {
      if (tag > written_) return false;
      uint64_t last = tag == 0 ? written_ : tag;
      for (uint64_t t = base_; t <= last; ++t) {
        if (!settled_[t - base_]) emit(t);
      }
      if (last >= base_) {
        settled_.erase(settled_.begin(), settled_.begin() + static_cast<std::ptrdiff_t>(last - base_ + 1));
        base_ = last + 1;
      }
    } else {
      if (tag < base_ || tag > written_ || settled_[tag - base_]) return true;
      settled_[tag - base_] = true;
      emit(tag);
    }
    while (!settled_.empty() && settled_.front()) {
      settled_.pop_front();
      ++base_;
    }
    return true;
  }

  // The highest tag written.
  uint64_t LastWritten() const { return written_; }

  // Tags written and not yet settled.
  uint64_t Outstanding() const {
    uint64_t n = 0;
    for (bool s : settled_) n += s ? 0 : 1;
    return n;
  }

 private:
  uint64_t base_ = 1;         // the lowest tag that may still be outstanding
  uint64_t written_ = 0;      // the highest tag written
  std::deque<bool> settled_;  // one entry per tag from base_ to written_
};

}  // namespace corvane::amqp
