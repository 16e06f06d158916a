#include "ops/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace corvane::ops {

namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A hang-up would otherwise end the process at once, undrained: log
  // rotation sends it to have the file output reopened.
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string SignalName(int signo) {
  switch (signo) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGHUP: return "hangup";
    default: return strsignal(signo);
  }
}

Result<std::unique_ptr<SignalWatcher>> NewSignalWatcher(std::function<void(std::string_view)> onSignal,
                                                        std::function<void()> onHangup) {
  sigset_t set = stopSet();
  // A signalfd instead of sigwait, so that the task can also wait for its
  // own end and be joined.
  const int sfd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0) return Error::Format("signalfd: {}", std::strerror(errno));
  const int wfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wfd < 0) {
    const int err = errno;
    ::close(sfd);
    return Error::Format("eventfd: {}", std::strerror(err));
  }
  std::unique_ptr<SignalWatcher> w(new SignalWatcher(sfd, wfd));
  w->task_ = std::jthread([w = w.get(), onSignal = std::move(onSignal), onHangup = std::move(onHangup)]() mutable {
    w->watch(std::move(onSignal), std::move(onHangup));
  });
  return w;
}

SignalWatcher::~SignalWatcher() {
  if (task_.joinable()) {
    const uint64_t one = 1;
    // A full counter already wakes the task.
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    task_.join();
  }
  ::close(signalFd_);
  ::close(wakeFd_);
}

void SignalWatcher::watch(std::function<void(std::string_view)> onSignal, std::function<void()> onHangup) {
  bool handled = false;
  for (;;) {
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;  // EINTR
    if (fds[1].revents != 0) return;
    signalfd_siginfo info{};
    while (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo == SIGHUP) {
        if (onHangup) onHangup();
        continue;
      }
      if (handled) continue;  // the stop already runs; absorb
      handled = true;
      onSignal(SignalName(static_cast<int>(info.ssi_signo)));
    }
  }
}

}  // namespace corvane::ops
