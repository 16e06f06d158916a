// A channel source the tests drive by hand, and a clock they step: what a
// broker cannot be made to do on demand (stray or zero tags, a silent
// channel, a refused publish) and times a test cannot wait for (30 s
// timeouts, backoffs up to 30 s).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "amqp/channel_source.h"
#include "amqp/worker_pool.h"
#include "common/url.h"

namespace corvane::amqp::testing {

using namespace std::chrono_literals;

// Generous bound for something another task must do.
constexpr auto kSoon = 10s;

// Waits (bounded) until `ready()` holds.
template <typename Ready>
bool eventually(Ready ready, std::chrono::nanoseconds limit = kSoon) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct Published {
  std::string exchange;
  std::string body;
  uint64_t tag;
};

class FakeChannel : public confirmChannel {
 public:
  void close() override {
    closed = true;
    conf.Close();
  }
  common::Channel<Confirmation>& confirms() override { return conf; }
  Result<uint64_t> publish(std::string_view exchange, std::string_view body) override {
    std::unique_lock lock(mu);
    if (hang) {
      hanging = true;
      released.wait(lock, [&] { return !hang; });
    }
    if (failPublishes > 0) {
      --failPublishes;
      return Error("channel is not open");
    }
    published.push_back({std::string(exchange), std::string(body), ++lastTag});
    return lastTag;
  }

  // Makes publish calls hang until Release(), like a socket that never
  // drains.
  void Hang() {
    std::lock_guard lock(mu);
    hang = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu);
      hang = false;
    }
    released.notify_all();
  }
  bool Hanging() {
    std::lock_guard lock(mu);
    return hanging;
  }

  void Ack(uint64_t tag) { conf.TrySend({tag, true}); }
  void Nack(uint64_t tag) { conf.TrySend({tag, false}); }
  // The broker losing the channel.
  void Lose() { conf.Close(); }

  std::vector<Published> Sent() {
    std::lock_guard lock(mu);
    return published;
  }
  std::vector<std::string> Bodies() {
    std::vector<std::string> b;
    for (const auto& p : Sent()) b.push_back(p.body);
    return b;
  }
  bool WaitSent(size_t n) {
    return eventually([&] { return Sent().size() >= n; });
  }

  std::atomic<bool> closed{false};
  std::atomic<int> failPublishes{0};

 private:
  std::mutex mu;
  std::condition_variable released;
  bool hang = false;
  bool hanging = false;
  std::vector<Published> published;
  uint64_t lastTag = 0;
  common::Channel<Confirmation> conf{8192};
};

// One worker's source: the test decides which channel is current.
class FakeSource : public channelSource {
 public:
  explicit FakeSource(common::Url u) : url(std::move(u)) {}
  Status Close() override {
    closed = true;
    return Ok();
  }
  std::shared_ptr<confirmChannel> current() override {
    std::lock_guard lock(mu);
    return cur;
  }
  // Makes a fresh channel current and returns it.
  std::shared_ptr<FakeChannel> NewChannel() {
    auto c = std::make_shared<FakeChannel>();
    std::lock_guard lock(mu);
    cur = c;
    all.push_back(c);
    return c;
  }
  std::vector<std::shared_ptr<FakeChannel>> Channels() {
    std::lock_guard lock(mu);
    return all;
  }

  const common::Url url;
  std::atomic<bool> closed{false};

 private:
  std::mutex mu;
  std::shared_ptr<FakeChannel> cur;
  std::vector<std::shared_ptr<FakeChannel>> all;
};

// Hands out FakeSources and remembers them in creation order. With
// `channelAtOnce` every new source starts with a current channel.
class FakeSources {
 public:
  explicit FakeSources(bool channelAtOnce = true) : channelAtOnce_(channelAtOnce) {}
  SourceFactory Factory() {
    return [this](const common::Url& url, int64_t, int64_t) {
      auto s = std::make_shared<FakeSource>(url);
      if (channelAtOnce_) s->NewChannel();
      std::lock_guard lock(mu_);
      sources_.push_back(s);
      return s;
    };
  }
  std::vector<std::shared_ptr<FakeSource>> All() {
    std::lock_guard lock(mu_);
    return sources_;
  }
  size_t Count() { return All().size(); }
  std::shared_ptr<FakeSource> At(size_t i) {
    if (!eventually([&] { return Count() > i; })) return nullptr;
    return All()[i];
  }

 private:
  bool channelAtOnce_;
  std::mutex mu_;
  std::vector<std::shared_ptr<FakeSource>> sources_;
};

// A clock that moves only when the test says so. Waits and sleeps register
// their deadlines, so a test can see that a worker has reached a wait before
// it moves the time on.
class ManualClock : public PoolClock {
 public:
  time_point Now() override { return time_point(std::chrono::nanoseconds(ns_.load())); }

  void WaitUntil(common::Waker& waker, std::stop_token st, time_point deadline) override {
    auto reg = enter(deadline, waits_);
    while (Now() < deadline && !st.stop_requested()) {
      if (waker.WaitUntil(st, std::chrono::steady_clock::now() + 1ms)) break;
    }
    leave(reg, waits_);
  }
  bool SleepUntil(std::stop_token st, time_point deadline) override {
    auto reg = enter(deadline, sleeps_);
    while (Now() < deadline && !st.stop_requested()) std::this_thread::sleep_for(200us);
    leave(reg, sleeps_);
    return !st.stop_requested();
  }

  void Advance(std::chrono::nanoseconds d) { ns_ += d.count(); }
  void Set(std::chrono::nanoseconds t) { ns_ = t.count(); }
  std::chrono::nanoseconds Elapsed() { return std::chrono::nanoseconds(ns_.load()); }

  // Waits until some task sleeps (backoff, poll) until `t`.
  bool AwaitSleep(std::chrono::nanoseconds t) { return await(t, sleeps_); }
  // Waits until some task waits for events with the deadline `t`.
  bool AwaitWait(std::chrono::nanoseconds t) { return await(t, waits_); }

 private:
  using registry = std::multiset<int64_t>;
  registry::iterator enter(time_point deadline, registry& r) {
    std::lock_guard lock(mu_);
    auto it = r.insert(deadline.time_since_epoch().count());
    cv_.notify_all();
    return it;
  }
  void leave(registry::iterator it, registry& r) {
    std::lock_guard lock(mu_);
    r.erase(it);
  }
  bool await(std::chrono::nanoseconds t, registry& r) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kSoon, [&] { return r.count(t.count()) > 0; });
  }

  std::atomic<int64_t> ns_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  registry sleeps_;
  registry waits_;
};

}  // namespace corvane::amqp::testing
