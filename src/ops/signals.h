// Turns an interrupt or termination signal into an orderly stop. The signals
// are blocked in every thread and taken by one watcher task, so a signal can
// never end the process in the middle of writing a record.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace corvane::ops {

// Blocks SIGINT and SIGTERM for the calling thread and every thread started
// after it. Call first thing in main, before any task exists.
void BlockStopSignals();

// Starts the watcher task. On the first signal it calls `onSignal` with the
// signal's name ("interrupt", "terminated"); later signals are absorbed and
// change nothing. Installed at most once per process.
void WatchStopSignals(std::function<void(std::string_view signalName)> onSignal);

// "interrupt" for SIGINT, "terminated" for SIGTERM, as the log lines say.
std::string SignalName(int signo);

}  // namespace corvane::ops
