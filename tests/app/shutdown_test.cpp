// Saving on the way out: each case runs in a child process (saving ends the
// process) and the parent checks the exit status, the log and what the next
// run finds in the queue.
#include "app/shutdown.h"

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ops/log.h"
#include "testing/temp_dir.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using queue::ConfirmationQueue;
using queue::MessageStruct;

using corvane::testing::TempDir;

std::shared_ptr<ConfirmationQueue> Open(const std::string& dir) {
  auto q = ConfirmationQueue::Init(dir, 0, std::chrono::milliseconds(0));
  if (!q) {
    std::fprintf(stderr, "open failed: %s\n", q.error().Text().c_str());
    std::_Exit(99);
  }
  return *q;
}

// In the child: a queue holding m0..m2 with m0 and m1 taken by a publisher
// whose stop hands m1 back, as a real one hands back its window (m0 stays
// unconfirmed); then `end`.
void RunChild(const std::string& qdir, std::function<void(std::chrono::steady_clock::time_point)> extra,
              std::function<void()> end, std::chrono::milliseconds limit = kPublisherStopLimit) {
  ops::SetLogger(std::make_shared<ops::Logger>(ops::Level::Info));
  auto q = Open(qdir);
  for (int i = 0; i < 3; ++i) q->Enqueue("m" + std::to_string(i));
  auto m0 = q->Dequeue();
  auto taken = q->Dequeue();
  if (!m0 || !taken) std::_Exit(98);
  InstallSave(q, limit);
  RegisterPublisherStop([q, m = *taken, extra](std::chrono::steady_clock::time_point deadline) {
    if (extra) extra(deadline);
    q->SaveInFlight({m});
    ops::Log().Warning("publisher stopped");
  });
  end();
  std::_Exit(97);  // not reached: saving ends the process
}

// What the next run serves, in order.
std::vector<std::string> Served(const std::string& qdir) {
  auto q = Open(qdir);
  std::vector<std::string> got;
  while (q->Size() > 0) {
    auto m = q->Dequeue();
    if (!m) break;
    got.push_back(m->Message);
  }
  return got;
}

TEST(SaveAndExit, StopsPublishersClosesTheQueueAndEnds) {
  GTEST_FLAG_SET(death_test_style, "fast");
  using Deadline = std::chrono::steady_clock::time_point;
  struct Case {
    const char* name;
    std::function<void(Deadline)> inStop;  // runs inside the publisher's stop
    std::function<void()> end;              // how the child ends
    int status;
    const char* log;  // a regular expression the child's output must match
    std::vector<std::string> served;
    std::chrono::milliseconds limit = kPublisherStopLimit;
  };
  const std::vector<std::string> handedBack = {"m1", "m0", "m2"};
  const Case cases[] = {
      {"stop sequence", nullptr, [] { SaveAndExit(0); }, 0, "publisher stopped", handedBack},
      {"fatal line", nullptr, [] { ops::Log().Fatal("token file vanished"); }, 1,
       "level=fatal msg=\"token file vanished\".*publisher stopped", handedBack},
      {"fatal line on another thread",
       nullptr, [] { std::thread([] { ops::Log().Fatal("registration refused"); }).join(); }, 1,
       "level=fatal msg=\"registration refused\".*publisher stopped", handedBack},
      // A fatal line while saving ends the process at once, without waiting
      // for itself; the hand-back had not happened, m1 is served again from
      // its old place.
      {"fatal line inside the save", [](Deadline) { ops::Log().Fatal("worker broke while stopping"); },
       [] { ops::Log().Fatal("first"); }, 1, "msg=\"first\".*msg=\"worker broke while stopping\"",
       {"m0", "m1", "m2"}},
      // Another thread's fatal line during the save waits for it.
      {"fatal line elsewhere during the save",
       [](Deadline) {
         static std::atomic<bool> started{false};
         std::thread([] {
           started = true;
           ops::Log().Fatal("second");
         }).detach();
         while (!started) std::this_thread::yield();
         std::this_thread::sleep_for(std::chrono::milliseconds(500));
       },
       [] { SaveAndExit(0); }, 0, "(msg=\"second\".*publisher stopped|publisher stopped.*msg=\"second\")",
       handedBack},
      // A stop that overruns its deadline is left behind: the queue is closed
      // without it and the process ends with 1.
      {"publisher that does not stop",
       [](Deadline) { std::this_thread::sleep_for(std::chrono::hours(1)); }, [] { SaveAndExit(0); }, 1,
       "The publishers did not stop within 200ms; their unconfirmed messages stay in the queue for the next start",
       {"m0", "m1", "m2"}, std::chrono::milliseconds(200)},
      {"deadline handed to the stop",
       [](Deadline d) {
         auto left = d - std::chrono::steady_clock::now();
         if (left > kPublisherStopLimit || left < kPublisherStopLimit - std::chrono::seconds(5)) std::_Exit(96);
       },
       [] { SaveAndExit(0); }, 0, "publisher stopped", handedBack},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string qdir = dir.Sub("q");
    EXPECT_EXIT(RunChild(qdir, c.inStop, c.end, c.limit), ::testing::ExitedWithCode(c.status), c.log);
    // Closed: the write-ahead log was folded in and removed.
    EXPECT_EQ(fs::exists(qdir + "/queue.db-wal"), std::string(c.name) == "fatal line inside the save");
    EXPECT_EQ(Served(qdir), c.served);
  }
}

// A stop whose queue cannot be closed is a failure.
TEST(SaveAndExit, QueueCloseFailureEndsWithStatus1) {
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir dir;
  auto child = [&] {
    ops::SetLogger(std::make_shared<ops::Logger>(ops::Level::Info));
    auto q = Open(dir.Sub("q"));
    (void)q->Close();
    InstallSave(q);
    SaveAndExit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(1), "level=error msg=\"Failed to close the queue: queue is closed\"");
}

}  // namespace
}  // namespace corvane::app
