#include "publish/closer.h"

#include <utility>

namespace corvane::publish {

Closer::~Closer() {
  std::list<task> all;
  {
    std::lock_guard lock(mu_);
    all.swap(tasks_);
  }
  // Destroying the list joins each thread.
}

void Closer::Run(std::function<void()> close) {
  std::list<task> finished;
  std::lock_guard lock(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  task& t = tasks_.emplace_back();
  t.thread = std::jthread([this, &t, close = std::move(close)] {
    close();
    {
      std::lock_guard l(mu_);
      t.done = true;
    }
    cv_.notify_all();
  });
  // `finished` is joined on return, once the lock guard (declared after it)
  // has released the lock: each of those threads has only to return.
}

bool Closer::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] {
    for (const task& t : tasks_) {
      if (!t.done) return false;
    }
    return true;
  });
}

}  // namespace corvane::publish
