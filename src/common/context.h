// Cancellation for long-lived tasks. A Context is a shared stop source: every
// blocking wait of a task watches its Token(), and cancelling a context also
// cancels all of its children. A StopSignal is a one-shot event that tasks can
// wait for. sleepCtx is the pause that ends early on cancellation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace corvane::common {

class Context {
 public:
  // A root context, not cancelled until Cancel() is called.
  Context() : s_(std::make_shared<State>()) {}

  // A context cancelled when this one is (immediately, if it already is), or
  // on its own Cancel(), which does not reach the parent.
  Context Child() const {
    Context c;
    c.s_->link.emplace(s_->src.get_token(), Forward{c.s_->src});
    return c;
  }

  // Copies share the same cancellation state.
  void Cancel() { s_->src.request_stop(); }
  bool Done() const { return s_->src.stop_requested(); }
  std::stop_token Token() const { return s_->src.get_token(); }

 private:
  struct Forward {
    std::stop_source target;
    void operator()() const { target.request_stop(); }
  };
  struct State {
    std::stop_source src;
    // Keeps the child registered with its parent for the child's lifetime.
    std::optional<std::stop_callback<Forward>> link;
  };
  std::shared_ptr<State> s_;
};

// A one-shot event: Fire() once (further calls do nothing), and every present
// and future waiter sees it.
class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void Fire() {
    {
      std::lock_guard lock(mu_);
      if (fired_) return;
      fired_ = true;
    }
    cv_.notify_all();
    src_.request_stop();
  }
  bool Fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }
  // A token whose stop is requested when the signal fires, for waits that
  // take a stop_token (Channel, sleepCtx).
  std::stop_token Token() const { return src_.get_token(); }

  // Waits until the signal fires (true) or `st` is stopped first (false).
  bool Wait(std::stop_token st = {}) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, st, [&] { return fired_; });
    return fired_;
  }
  // Like Wait, but gives up after `d` (false).
  bool WaitFor(std::chrono::nanoseconds d, std::stop_token st = {}) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, st, d, [&] { return fired_; });
    return fired_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool fired_ = false;
  std::stop_source src_;
};

// Waits for `d` unless `st` is stopped first. True only when the whole time
// passed; false when a stop was requested before or during the wait.
bool sleepCtx(std::stop_token st, std::chrono::nanoseconds d);

inline bool sleepCtx(const Context& ctx, std::chrono::nanoseconds d) {
  return sleepCtx(ctx.Token(), d);
}

}  // namespace corvane::common
