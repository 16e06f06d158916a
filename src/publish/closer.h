// Closes that may wait for a broker which does not answer (a goodbye under a
// memory alarm), each run on a thread of its own, so that whoever gives a
// connection up goes on at once. Every thread is joined: the finished ones
// when the next close is handed over, the others by the destructor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace corvane::publish {

class Closer {
 public:
  Closer() = default;
  ~Closer();
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;

  // Runs `close` on a thread of its own.
  void Run(std::function<void()> close);

  // Waits until every close handed over so far has finished, or `deadline`;
  // true when they have.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  struct task {
    std::jthread thread;
    bool done = false;  // under mu_
  };

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<task> tasks_;
};

}  // namespace corvane::publish
