// Channel<T>: the bounded, closable hand-over queue between tasks. Any number
// of senders and receivers; every blocking call also wakes on a stop request
// of the caller's stop_token, so a task's shutdown never hangs on a queue.
//
// A task that waits on several channels at once subscribes a Waker to each:
// every accepted value and the close notify the subscribed wakers.
//
// A capacity of 0 makes a direct hand-over: Send returns only once a
// receiver has taken the value, and TrySend succeeds only when a receiver
// is already waiting.
//
// A channel whose values may wait a moment can let its receivers nap
// (NapBetweenValues): see there.
//
// Sends and receives take the lock with a short spin first (lockBriefly): it
// is held for a few moves, and a caller that sleeps on it makes the holder's
// unlock a wake-up call; a packet loop, which must not wait, would stall.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <memory>
#include <span>
#include <stop_token>
#include <utility>
#include <vector>

#include "common/doorbell.h"
#include "common/spin.h"
#include "common/waker.h"

namespace corvane::common {

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) : cap_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Lets one receiver at a time that has run dry wait for the next values on
  // its own timer, for up to `nap`, instead of being woken by the sender of
  // each value. A wake-up is a system call for the sender, and on a virtual
  // machine a call to the host to reach the sleeper's core: for values that
  // come singly from several threads, thousands a second, to receivers that
  // handle each in a few microseconds, those calls cost more than the work.
  // A napping receiver is still woken once `wakeAt` values are waiting, and
  // by a close or a stop. It naps again only while its last nap found
  // values, so a channel that falls quiet costs one nap, after which its
  // receivers sleep until a sender wakes them. Values then wait up to `nap`
  // longer, so this is for channels whose values may. Set before the channel
  // is used.
  void NapBetweenValues(std::chrono::microseconds nap, size_t wakeAt) {
    std::lock_guard lock(mu_);
    nap_ = nap;
    napWakeAt_ = std::max<size_t>(wakeAt, 1);
  }

  // Adds v without waiting; false when the channel is full or closed.
  bool TrySend(T v) { return TrySendKeep(v); }

  // TrySend that leaves `v` with the caller when it fails.
  bool TrySendKeep(T& v) {
    bool wake;
    {
      std::unique_lock lock(mu_, std::defer_lock);
      lockBriefly(lock);
      if (closed_) return false;
      if (cap_ == 0) {
        if (waitingReceivers_ <= q_.size()) return false;
      } else if (q_.size() >= cap_) {
        return false;
      }
      q_.push_back(std::move(v));
      count_.store(q_.size(), std::memory_order_relaxed);
      wake = receiverToWakeLocked();
      notifyWakersLocked();
    }
    if (wake) notEmpty_.notify_one();
    return true;
  }

  // Waits for room and adds v; false (v dropped) when the channel is or
  // becomes closed, or a stop is requested, before v was accepted.
  bool Send(T v, std::stop_token st = {}) { return SendKeep(v, std::move(st)); }

  // Send that leaves `v` with the caller when it fails, so a sender that is
  // stopped keeps what it could not hand over; moved from only on success.
  bool SendKeep(T& v, std::stop_token st = {}) {
    std::unique_lock lock(mu_, std::defer_lock);
    lockBriefly(lock);
    bool room = true;
    if (!(closed_ || (cap_ == 0 ? q_.empty() : q_.size() < cap_))) {
      ++waitingSenders_;
      room = notFull_.wait(lock, st, [&] {
        return closed_ || (cap_ == 0 ? q_.empty() : q_.size() < cap_);
      });
      --waitingSenders_;
    }
    if (!room || closed_ || st.stop_requested()) return false;
    q_.push_back(std::move(v));
    count_.store(q_.size(), std::memory_order_relaxed);
    notifyWakersLocked();
    if (receiverToWakeLocked()) notEmpty_.notify_one();
    if (cap_ != 0) return true;

    // Direct hand-over: the queue was empty, so the next take is ours.
    const uint64_t ticket = taken_ + 1;
    notFull_.wait(lock, st, [&] { return taken_ >= ticket || closed_; });
    if (taken_ >= ticket) return true;
    // Nobody took it: withdraw the value so it is not delivered after we
    // reported failure.
    v = std::move(q_.front());
    q_.pop_front();
    count_.store(q_.size(), std::memory_order_relaxed);
    lock.unlock();
    notFull_.notify_all();
    return false;
  }

  // The batch forms below move values in and out under one lock and with
  // one wake-up per call, for hand-overs of thousands of values a second.
  // They need a channel with room (capacity above 0).

  // Adds as many of `values`, from the front and in order, as there is room
  // for, without waiting; returns how many were taken (moved from). 0 when
  // the channel is closed.
  size_t TrySendSome(std::span<T> values) {
    size_t taken = 0;
    size_t receivers;
    {
      std::unique_lock lock(mu_, std::defer_lock);
      lockBriefly(lock);
      if (closed_) return 0;
      const size_t room = cap_ > q_.size() ? cap_ - q_.size() : 0;
      taken = std::min(room, values.size());
      for (size_t i = 0; i < taken; ++i) q_.push_back(std::move(values[i]));
      count_.store(q_.size(), std::memory_order_relaxed);
      receivers = taken > 0 && receiverToWakeLocked() ? waitingReceivers_ : 0;
      if (taken > 0) notifyWakersLocked();
    }
    wakeReceivers(taken, receivers);
    return taken;
  }

  // Adds every value in order, waiting for room as often as needed; false
  // when the channel is or becomes closed, or a stop is requested, before
  // all were taken (those not yet taken are left in `values`).
  bool SendAll(std::span<T> values, std::stop_token st = {}) {
    size_t next = 0;
    while (next < values.size()) {
      size_t taken = 0;
      size_t receivers;
      {
        std::unique_lock lock(mu_, std::defer_lock);
        lockBriefly(lock);
        if (!closed_ && q_.size() >= cap_) {
          ++waitingSenders_;
          notFull_.wait(lock, st, [&] { return closed_ || q_.size() < cap_; });
          --waitingSenders_;
        }
        if (closed_ || st.stop_requested()) return false;
        taken = std::min(cap_ - q_.size(), values.size() - next);
        for (size_t i = 0; i < taken; ++i) q_.push_back(std::move(values[next + i]));
        count_.store(q_.size(), std::memory_order_relaxed);
        receivers = receiverToWakeLocked() ? waitingReceivers_ : 0;
        if (taken > 0) notifyWakersLocked();
      }
      next += taken;
      wakeReceivers(taken, receivers);
    }
    return true;
  }

  // Waits as Receive does, then moves up to `max` values into `out`
  // (cleared first). False when the channel is closed and drained, or a
  // stop is requested.
  bool ReceiveSome(std::vector<T>& out, size_t max, std::stop_token st = {}) {
    out.clear();
    std::unique_lock lock(mu_, std::defer_lock);
    lockBriefly(lock);
    if (!waitForValue(lock, st)) return false;
    takeSomeLocked(out, max, lock);
    return true;
  }

  // ReceiveSome that waits no later than `deadline`: true with `out` empty
  // when the deadline came first (the channel still open), for a receiver
  // that holds work of its own to finish by then.
  bool ReceiveSomeUntil(std::vector<T>& out, size_t max, std::chrono::steady_clock::time_point deadline,
                        std::stop_token st = {}) {
    out.clear();
    std::unique_lock lock(mu_, std::defer_lock);
    lockBriefly(lock);
    if (q_.empty() && !closed_) {
      ++waitingReceivers_;
      notEmpty_.wait_until(lock, st, deadline, [&] { return !q_.empty() || closed_; });
      --waitingReceivers_;
    }
    if (st.stop_requested()) return false;
    if (q_.empty()) return !closed_;
    takeSomeLocked(out, max, lock);
    return true;
  }

  // Waits for a value. Empty when the channel is closed and drained, or a
  // stop is requested (even if values remain: the caller is stopping).
  std::optional<T> Receive(std::stop_token st = {}) {
    std::unique_lock lock(mu_, std::defer_lock);
    lockBriefly(lock);
    if (!waitForValue(lock, st)) return std::nullopt;
    return popLocked(lock);
  }

  // Takes a value without waiting, if one is there.
  std::optional<T> TryReceive() {
    std::unique_lock lock(mu_, std::defer_lock);
    lockBriefly(lock);
    if (q_.empty()) return std::nullopt;
    return popLocked(lock);
  }

  // Refuses further sends and wakes every waiter; receivers still drain
  // what is queued.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      closedHint_.store(true, std::memory_order_relaxed);
      notifyWakersLocked();
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  // Notifies `w` of every value accepted and of the close from now on; a
  // channel that is already closed or holds values notifies it at once.
  void Subscribe(std::shared_ptr<Waker> w) {
    std::lock_guard lock(mu_);
    if (closed_ || !q_.empty()) w->Notify();
    wakers_.push_back(std::move(w));
  }
  void Unsubscribe(const Waker* w) {
    std::lock_guard lock(mu_);
    std::erase_if(wakers_, [w](const std::shared_ptr<Waker>& x) { return x.get() == w; });
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return q_.size();
  }
  // The length as last set, read without the lock: for gauges updated on a
  // path that must not wait for the lock (a packet loop), where a value a
  // moment old is as good.
  size_t SizeHint() const { return count_.load(std::memory_order_relaxed); }
  size_t Capacity() const { return cap_; }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  void spinForValue(const std::stop_token& st) {
    watch_.Watch([&] {
      return count_.load(std::memory_order_relaxed) > 0 ||
             closedHint_.load(std::memory_order_relaxed) || st.stop_requested();
    });
  }

  // Moves up to `max` queued values into `out` and lets go of the lock,
  // waking the senders waiting for room once the queue is down to half.
  void takeSomeLocked(std::vector<T>& out, size_t max, std::unique_lock<std::mutex>& lock) {
    const size_t n = std::min(max, q_.size());
    for (size_t i = 0; i < n; ++i) {
      out.push_back(std::move(q_.front()));
      q_.pop_front();
    }
    count_.store(q_.size(), std::memory_order_relaxed);
    taken_ += n;
    const bool wakeSenders = waitingSenders_ > 0 && q_.size() <= cap_ / 2;
    lock.unlock();
    if (wakeSenders) notFull_.notify_all();
  }

  // Waits until a value is queued; false when the channel is closed and
  // drained, or a stop is requested.
  bool waitForValue(std::unique_lock<std::mutex>& lock, const std::stop_token& st) {
    if (q_.empty() && !closed_ && cap_ != 0) {
      // Watch for the next value a little before sleeping: while values keep
      // coming, senders then find nobody asleep and make no wake-up call,
      // which on a virtual machine costs more than handling the value. How
      // long is learned from the last watches (WatchLength).
      lock.unlock();
      spinForValue(st);
      lockBriefly(lock);
    }
    const auto ready = [&] { return !q_.empty() || closed_; };
    ++waitingReceivers_;
    if (!ready() && nap_.count() > 0 && napWorthIt_ && !napping_) {
      napping_ = true;
      const bool found =
          notEmpty_.wait_until(lock, st, std::chrono::steady_clock::now() + nap_, ready);
      napping_ = false;
      // A nap that found nothing means values have become rarer than naps:
      // senders wake a sleeper again until values come closer together.
      if (!found) napWorthIt_ = false;
    }
    notEmpty_.wait(lock, st, ready);
    --waitingReceivers_;
    return !st.stop_requested() && !q_.empty();
  }

  // Whether a sender that has just queued values should wake a receiver:
  // one is waiting and none is napping, or so many values wait that the
  // napper is woken early (and, as they keep coming, other receivers too).
  bool receiverToWakeLocked() {
    if (napping_) return q_.size() >= napWakeAt_;
    napWorthIt_ = true;  // values are coming again: whoever takes them may nap
    return waitingReceivers_ > 0;
  }

  // Wakes a receiver per value, or, on a channel whose receivers nap, per
  // napWakeAt_ values (what makes waking another worth it): a sender that
  // hands over a few values at once then wakes one receiver, not all of
  // them to fight over the lock for the few.
  void wakeReceivers(size_t added, size_t waiting) {
    if (added == 0 || waiting == 0) return;
    const size_t wanted = (added + napWakeAt_ - 1) / napWakeAt_;
    if (wanted >= waiting && waiting > 1) {
      notEmpty_.notify_all();
    } else {
      for (size_t i = 0; i < std::min(wanted, waiting); ++i) notEmpty_.notify_one();
    }
  }

  // Wakers never call back into a channel, so notifying under mu_ is safe.
  void notifyWakersLocked() {
    for (const auto& w : wakers_) w->Notify();
  }

  std::optional<T> popLocked(std::unique_lock<std::mutex>& lock) {
    std::optional<T> v(std::move(q_.front()));
    q_.pop_front();
    count_.store(q_.size(), std::memory_order_relaxed);
    ++taken_;
    // Senders waiting for room are woken only once the queue is down to half
    // full, so a producer that is ahead of its consumer wakes once per half a
    // queue rather than once per value.
    const bool wakeSenders = waitingSenders_ > 0 && (cap_ == 0 || q_.size() <= cap_ / 2);
    lock.unlock();
    // A direct hand-over's sender waits for `taken_` on the same condition
    // as senders waiting for room, so wake them all in that mode.
    if (cap_ == 0) {
      notFull_.notify_all();
    } else if (wakeSenders) {
      notFull_.notify_all();
    }
    return v;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  // Not std::condition_variable_any: see common/doorbell.h.
  Doorbell notEmpty_;
  Doorbell notFull_;
  std::deque<T> q_;
  bool closed_ = false;
  size_t waitingReceivers_ = 0;
  size_t waitingSenders_ = 0;
  std::atomic<size_t> count_{0};  // q_.size(), readable without the lock
  std::atomic<bool> closedHint_{false};
  uint64_t taken_ = 0;
  std::chrono::microseconds nap_{0};  // 0: receivers never nap
  size_t napWakeAt_ = 1;
  bool napping_ = false;    // a receiver is in its nap
  // Values came since the last nap that found none: a receiver may nap.
  // False at first, so that a channel nothing was ever sent to costs nothing.
  bool napWorthIt_ = false;
  WatchLength watch_;
  std::vector<std::shared_ptr<Waker>> wakers_;
};

}  // namespace corvane::common
