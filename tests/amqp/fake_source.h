// A channel source the tests drive by hand, and a clock they step: what a
// broker cannot be made to do on demand (stray or zero tags, a silent
// channel, a refused publish) and times a test cannot wait for (30 s
// timeouts, backoffs up to 30 s; testing/manual_clock.h).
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
#include "testing/manual_clock.h"

namespace corvane::amqp::testing {

using namespace std::chrono_literals;

using corvane::testing::eventually;
using corvane::testing::kSoon;
using corvane::testing::ManualClock;

struct Published {
  std::string exchange;
  std::string body;
  uint64_t tag;
};

// Holds whoever passes it while it is shut, like a peer that does not
// answer; counts those that had to wait.
class Gate {
 public:
  explicit Gate(bool open = true) : open_(open) {}
  void Pass() {
    std::unique_lock lock(mu_);
    if (open_) return;
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void Shut() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  int Waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_;
  int waiting_ = 0;
};

class FakeChannel : public confirmChannel {
 public:
  void close() override {
    closed = true;
    conf.Close();
  }
  common::Channel<Confirmation>& confirms() override { return conf; }
  Result<uint64_t> publish(std::string_view exchange, std::string_view body) override {
    hang_.Pass();
    std::lock_guard lock(mu);
    if (failPublishes > 0) {
      --failPublishes;
      return Error("channel is not open");
    }
    published.push_back({std::string(exchange), std::string(body), ++lastTag});
    return lastTag;
  }

  // Makes publish calls hang until Release(), like a socket that never
  // drains.
  void Hang() { hang_.Shut(); }
  void Release() { hang_.Open(); }
  bool Hanging() { return hang_.Waiting() > 0; }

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
  Gate hang_;
  std::mutex mu;
  std::vector<Published> published;
  uint64_t lastTag = 0;
  common::Channel<Confirmation> conf{8192};
};

// One worker's source: the test decides which channel is current.
class FakeSource : public channelSource {
 public:
  explicit FakeSource(common::Url u, std::shared_ptr<Gate> gate = nullptr)
      : url(std::move(u)), gate_(std::move(gate)) {}
  Status Close() override {
    if (gate_) gate_->Pass();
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
  std::shared_ptr<Gate> gate_;
  std::mutex mu;
  std::shared_ptr<FakeChannel> cur;
  std::vector<std::shared_ptr<FakeChannel>> all;
};

// Hands out FakeSources and remembers them in creation order. With
// `channelAtOnce` every new source starts with a current channel.
class FakeSources {
 public:
  explicit FakeSources(bool channelAtOnce = true, std::shared_ptr<Gate> gate = nullptr)
      : channelAtOnce_(channelAtOnce), gate_(std::move(gate)) {}
  SourceFactory Factory() {
    return [this](const common::Url& url, int64_t, int64_t) {
      auto s = std::make_shared<FakeSource>(url, gate_);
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
  std::shared_ptr<Gate> gate_;
  std::mutex mu_;
  std::vector<std::shared_ptr<FakeSource>> sources_;
};

}  // namespace corvane::amqp::testing
