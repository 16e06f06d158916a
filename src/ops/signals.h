// Turns an interrupt or termination signal into an orderly stop. The signals
// are blocked in every thread and taken by one watcher task, so a signal can
// never end the process in the middle of writing a record.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"

namespace corvane::ops {

// Blocks SIGINT, SIGTERM and SIGHUP for the calling thread and every thread
// started after it, so that only the watcher takes them. Call first thing in
// main, before any task exists.
void BlockStopSignals();

// "interrupt" for SIGINT, "terminated" for SIGTERM, "hangup" for SIGHUP, as
// the log lines say.
std::string SignalName(int signo);

// The watcher task, owned by whoever stops the process. On the first SIGINT
// or SIGTERM it calls `onSignal` on its own thread with the signal's name;
// later ones are absorbed and change nothing. Each SIGHUP calls `onHangup`
// (when given), on the same thread. Destroying it ends the task; a signal
// that arrives after that stays pending, blocked.
class SignalWatcher;

// Starts the watcher. Needs the signals blocked (BlockStopSignals) in every
// thread first.
Result<std::unique_ptr<SignalWatcher>> NewSignalWatcher(std::function<void(std::string_view signalName)> onSignal,
                                                        std::function<void()> onHangup = {});

class SignalWatcher {
 public:
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  friend Result<std::unique_ptr<SignalWatcher>> NewSignalWatcher(std::function<void(std::string_view)> onSignal,
                                                                 std::function<void()> onHangup);
  SignalWatcher(int signalFd, int wakeFd) : signalFd_(signalFd), wakeFd_(wakeFd) {}
  void watch(std::function<void(std::string_view)> onSignal, std::function<void()> onHangup);

  int signalFd_;
  int wakeFd_;  // written once to end the task
  std::jthread task_;
};

}  // namespace corvane::ops
