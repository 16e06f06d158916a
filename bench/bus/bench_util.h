// What the bus benchmarks share: how they give up, the messages they send
// (lines of a records file, used in turn), the durable queue they drain and
// the wait for the publisher to have every message confirmed.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <errno.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ops/metrics.h"
#include "queue/confirmation_queue.h"

namespace corvane::bench {

using Clock = std::chrono::steady_clock;

// Ends the benchmark with its program name and why.
[[noreturn]] inline void die(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
  std::exit(1);
}

// Walks the command line: `on(option, value)` for each argument, where
// value() takes the next one as the option's value; `on` returns false for
// an option it does not know.
template <typename F>
void forEachOption(int argc, char** argv, F on) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + option);
      return argv[++i];
    };
    if (!on(option, value)) die("unknown option " + option);
  }
}

// `count` messages: the non-empty lines of `path`, repeated as needed.
inline std::vector<std::string> loadMessages(const std::string& path, size_t count) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) lines.push_back(l);
  }
  if (lines.empty()) die("no records in " + path);
  std::vector<std::string> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) out.push_back(lines[i % lines.size()]);
  return out;
}

// A fresh durable queue in `dir` holding every message, queued as the
// outputs queue them (batches of 512).
inline std::shared_ptr<queue::ConfirmationQueue> filledQueue(const std::string& dir,
                                                             const std::vector<std::string>& msgs) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto q = queue::ConfirmationQueue::Init(dir + "/queue", 0);
  if (!q) die("queue: " + q.error().Text());
  std::vector<queue::MessageStruct> batch;
  for (size_t i = 0; i < msgs.size(); ++i) {
    batch.push_back({msgs[i], "", {}});
    if (batch.size() == 512 || i + 1 == msgs.size()) (*q)->EnqueueBatch(std::exchange(batch, {}));
  }
  return *q;
}

// Waits until `count` more messages than `start` were confirmed as
// published; the seconds since `t0`.
inline double secondsUntilPublished(uint64_t start, size_t count, Clock::time_point t0) {
  while (ops::M().messages_published.Value() - start < count) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace corvane::bench
