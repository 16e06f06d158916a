// A STOMP broker in memory, behind the publisher's connection seam: what the
// publisher writes is decoded frame by frame and kept per connection; what
// the broker says is cut into reads of a chosen size, so that the
// publisher's decoder meets frames split at any point. CONNECT is answered
// at once (no heart-beats), DISCONNECT with its receipt; everything else the
// broker says is the test's to decide.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "stomp/connection.h"
#include "stomp/frame.h"
#include "stomp/publisher.h"

namespace corvane::stomp::testing {

class FakeBroker {
 public:
  // Every read the publisher makes gets at most `chunk` bytes.
  explicit FakeBroker(size_t chunk = 1 << 20) : chunk_(chunk) {}

  StompDialer Dialer() {
    return [this](const common::Url&, const StompOptions& opts) -> Result<std::unique_ptr<StompConnection>> {
      size_t id;
      {
        std::lock_guard lock(mu_);
        ++dials_;
        if (refusing_) return Error("dial tcp 127.0.0.1:1: connection refused");
        id = conns_.size();
        conns_.emplace_back();
      }
      cv_.notify_all();
      return OpenStompConnection(std::make_unique<stream>(*this, id, opts.cancel), opts);
    };
  }

  void Refuse(bool on) {
    std::lock_guard lock(mu_);
    refusing_ = on;
  }
  int Dials() {
    std::lock_guard lock(mu_);
    return dials_;
  }
  size_t Connections() {
    std::lock_guard lock(mu_);
    return conns_.size();
  }

  // Waits (bounded) until connection `c` exists and has been sent `n` SENDs.
  bool WaitSends(size_t c, size_t n, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return c < conns_.size() && conns_[c].sends.size() >= n; });
  }
  std::vector<StompFrame> Sends(size_t c) {
    std::lock_guard lock(mu_);
    return c < conns_.size() ? conns_[c].sends : std::vector<StompFrame>();
  }
  std::vector<std::string> Bodies(size_t c) {
    std::vector<std::string> b;
    for (const StompFrame& f : Sends(c)) b.push_back(f.body);
    return b;
  }
  StompFrame Connect(size_t c) {
    std::lock_guard lock(mu_);
    return conns_.at(c).connect;
  }
  bool Disconnected(size_t c) {
    std::lock_guard lock(mu_);
    return conns_.at(c).disconnected;
  }

  // The broker sends `bytes` on connection `c`.
  void Say(size_t c, const std::string& bytes) {
    {
      std::lock_guard lock(mu_);
      conns_.at(c).out += bytes;
    }
    cv_.notify_all();
  }
  // The RECEIPT that settles `send`, followed by a heart-beat.
  static std::string Receipt(const StompFrame& send) {
    return EncodeFrame({"RECEIPT", {{"receipt-id", *send.Header("receipt")}}, ""}) + "\n";
  }

 private:
  struct conn {
    FrameDecoder in;
    std::string out;
    StompFrame connect;
    std::vector<StompFrame> sends;
    bool disconnected = false;
  };

  class stream final : public ByteStream {
   public:
    stream(FakeBroker& b, size_t id, std::stop_token cancel) : b_(b), id_(id), cancel_(std::move(cancel)) {}
    Status Write(std::string_view bytes) override {
      if (cancel_.stop_requested()) return Error("cancelled");
      {
        std::lock_guard lock(b_.mu_);
        conn& c = b_.conns_[id_];
        c.in.Feed(bytes);
        for (;;) {
          auto f = c.in.Next();
          if (!f) return f.error();
          if (!*f) break;
          StompFrame& frame = **f;
          if (frame.command == "CONNECT") {
            c.connect = frame;
            c.out += "CONNECTED\nversion:1.2\nheart-beat:0,0\n\n" + std::string(1, '\0') + "\n";
          } else if (frame.command == "SEND") {
            c.sends.push_back(std::move(frame));
          } else if (frame.command == "DISCONNECT") {
            c.disconnected = true;
            if (const std::string* r = frame.Header("receipt")) {
              c.out += EncodeFrame({"RECEIPT", {{"receipt-id", *r}}, ""});
            }
          }
        }
      }
      b_.cv_.notify_all();
      return Ok();
    }
    Result<size_t> Read(char* buf, size_t n, std::chrono::milliseconds wait) override {
      std::unique_lock lock(b_.mu_);
      b_.cv_.wait_for(lock, wait, [&] { return !b_.conns_[id_].out.empty() || cancel_.stop_requested(); });
      if (cancel_.stop_requested()) return Error("cancelled");
      std::string& out = b_.conns_[id_].out;
      const size_t k = std::min({n, b_.chunk_, out.size()});
      out.copy(buf, k);
      out.erase(0, k);
      return k;
    }
    void Shutdown() override {}

   private:
    FakeBroker& b_;
    size_t id_;
    std::stop_token cancel_;
  };

  const size_t chunk_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<conn> conns_;
  bool refusing_ = false;
  int dials_ = 0;
};

}  // namespace corvane::stomp::testing
