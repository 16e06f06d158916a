/*
 * Drives one connection from a single loop, so its state needs no lock. Each turn opens a
 * connection if there is none, sends into the free window, then waits in Await, during which the
 * transport calls back into Settled, Refused or Broken. Settled messages gather in done_ and are
 * handed on after the wait. failure and renew both clear open_ and zero the ids, which sends the
 * next turn through openStep; callers therefore look at open_ again after each step that may fail.
 */
#include "publish/custody.h"

#include <algorithm>
#include <utility>

#include "ops/metrics.h"

namespace corvane::publish {

Custody::Custody(Transport& transport, Clock& clock, CustodyOptions options, Next next, Delivered delivered)
    : transport_(transport),
      clock_(clock),
      opts_(options),
      next_(std::move(next)),
      delivered_(std::move(delivered)),
      backoff_(options.firstBackoff) {}

std::vector<queue::MessageStruct> Custody::Run(std::stop_token st) {
  nextCheck_ = clock_.Now() + opts_.checkEvery;
  while (!st.stop_requested()) {
    if (!open_) {
      openStep(st);
      continue;
    }
    if (!draining_ && transport_.RenewDue()) {
      draining_ = true;
      drainUntil_ = clock_.Now() + opts_.renewDrain;
    }
    if (draining_ && (records_.empty() || clock_.Now() >= drainUntil_)) {
      renew();
      continue;
    }
    const bool more = !draining_ && fill();
    if (!open_) continue;
    const bool room = !draining_ && records_.size() < opts_.window;
    transport_.Await(*this, AwaitHint{room, more, records_.size(), nextCheck_});
    // Comes before the look at open_: messages settled in the same wait that then broke the
    // connection are still handed on, and are not sent again.
    deliver();
    if (!open_) continue;
    // A connection due for its replacement, or being drained for it, has its
    // own, shorter limit (renewDrain), after which the unsettled messages go
    // again anyway.
    if (!draining_ && !transport_.RenewDue()) checkTimeout();
  }
  if (open_ && !records_.empty()) {
    transport_.DrainAtStop(*this, records_.size());
    deliver();
  }
  std::vector<queue::MessageStruct> left;
  left.reserve(records_.size());
  for (inflight& r : records_) left.push_back(std::move(r.msg));
  records_.clear();
  return left;
}

// Without a connection: wait out the backoff, then ask for one; on a fresh
// connection everything unsettled goes again first, in order.
void Custody::openStep(std::stop_token st) {
  const auto now = clock_.Now();
  if (now < retryAt_) {
    clock_.SleepUntil(st, retryAt_);
    return;
  }
  if (!transport_.Open(st)) {
    clock_.SleepUntil(st, now + opts_.connectionPoll);
    return;
  }
  open_ = true;
  lastProgress_ = clock_.Now();
  // A send that fails halfway zeroes the ids already given here, so the next connection starts
  // again from the oldest message. The broker may thus get a message twice, but none is skipped.
  for (inflight& r : records_) {
    auto id = transport_.Send(r.msg);
    if (!id) {
      failure({Trouble::Kind::ResendFailed, id.error().Text()});
      return;
    }
    r.id = *id;
    r.sentAt = lastProgress_;
  }
  if (records_.empty()) return;
  if (Status s = transport_.Flush(); !s) failure({Trouble::Kind::ResendFailed, s.error().Text()});
}

// With a window of 10, 3 in flight and a limit of 4, this sends 4 and returns true. With 6 in
// flight the same 4 fill the window, which ends the loop first, and it returns false.
bool Custody::fill() {
  size_t sent = 0;
  bool limited = false;
  while (open_ && records_.size() < opts_.window) {
    if (opts_.sendsPerTurn > 0 && sent == opts_.sendsPerTurn) {
      limited = true;
      break;
    }
    std::optional<queue::MessageStruct> m = next_();
    if (!m) break;
    sendOne(std::move(*m));
    ++sent;
  }
  if (!open_ || sent == 0) return false;
  if (Status s = transport_.Flush(); !s) failure({Trouble::Kind::SendFailed, s.error().Text()});
  return limited;
}

void Custody::sendOne(queue::MessageStruct m) {
  // Silence is measured from the first message of an empty window on.
  if (records_.empty()) lastProgress_ = clock_.Now();
  auto id = transport_.Send(m);
  // Kept whether or not it went out: it goes again on the next connection.
  records_.push_back(inflight{std::move(m), id ? *id : 0, clock_.Now()});
  if (!id) failure({Trouble::Kind::SendFailed, id.error().Text()});
}

std::deque<Custody::inflight>::iterator Custody::find(uint64_t id) {
  if (id == 0 || !open_) return records_.end();
  // Needs ids ascending along the list. With 5, 7 and 9 in flight, 8 lands on 9, does not match
  // and counts as unknown.
  auto it = std::lower_bound(records_.begin(), records_.end(), id,
                             [](const inflight& r, uint64_t x) { return r.id < x; });
  return it != records_.end() && it->id == id ? it : records_.end();
}

void Custody::Settled(uint64_t id) {
  auto it = find(id);
  if (it == records_.end()) return;
  done_.push_back(std::move(it->msg));
  records_.erase(it);
  backoff_ = opts_.firstBackoff;
  failuresInRow_ = 0;
  ops::M().messages_published.Inc();
}

void Custody::Refused(uint64_t id) {
  if (find(id) == records_.end()) return;
  failure({Trouble::Kind::Refused, {}});
}

void Custody::Broken(std::string why) { failure({Trouble::Kind::Broken, std::move(why)}); }

// What the broker now holds leaves the queue's custody in one batch.
void Custody::deliver() {
  if (done_.empty()) return;
  lastProgress_ = clock_.Now();
  delivered_(done_);
  done_.clear();
}

void Custody::checkTimeout() {
  const auto now = clock_.Now();
  if (opts_.checkEvery.count() > 0) {
    if (now < nextCheck_) return;
    nextCheck_ = now + opts_.checkEvery;
  }
  if (records_.empty()) return;
  // The front is the oldest send, so later settlements cannot hide it. By default, after a last
  // settlement at 0 s, a look at 30 s still passes, as the limit must be exceeded, and one at 37.5
  // s gives up.
  const Clock::time_point since = opts_.timeoutPerMessage ? records_.front().sentAt : lastProgress_;
  if (now - since > opts_.confirmTimeout) {
    failure({Trouble::Kind::NoSettlement, {}});
  }
}

// The scheduled replacement: no failure, so no pause and no log line.
void Custody::renew() {
  draining_ = false;
  if (!open_) return;
  open_ = false;
  for (inflight& r : records_) r.id = 0;
  transport_.Renew();
}

void Custody::failure(Trouble t) {
  // Only the first trouble on a connection counts; a later report finds it closed and lengthens no
  // pause. With the default 1 s and 30 s the pauses run 1, 2, 4, 8, 16, 30, 30; with
  // firstRetryAtOnce a 0 comes before them.
  if (open_) {
    transport_.Abandon(t, records_.size());
    open_ = false;
    draining_ = false;
    const auto now = clock_.Now();
    if (opts_.firstRetryAtOnce && ++failuresInRow_ == 1) {
      retryAt_ = now;
    } else {
      retryAt_ = now + backoff_;
      backoff_ = std::min(backoff_ * 2, opts_.maxBackoff);
    }
  }
  for (inflight& r : records_) r.id = 0;
}

Custody::Delivered ConfirmIn(std::shared_ptr<queue::ConfirmationQueue> q) {
  // The id list lives in the closure, so its memory is reused from batch to batch.
  return [q = std::move(q), ids = std::vector<queue::CustodyId>()](std::vector<queue::MessageStruct>& done) mutable {
    ids.clear();
    for (const auto& m : done) ids.push_back(m.Custody);
    q->Confirm(ids);
  };
}

}  // namespace corvane::publish
