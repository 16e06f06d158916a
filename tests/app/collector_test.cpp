// The owner's ways out of a run, with a publisher of the test's: each case
// runs the collector in a child process (the last resort ends the process)
// and the parent checks the exit status, the log and what the next run finds
// in the queue.
#include "app/collector.h"

#include <atomic>
#include <filesystem>
#include <fstream>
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
using Deadline = std::chrono::steady_clock::time_point;

using corvane::testing::TempDir;

std::shared_ptr<ConfirmationQueue> Open(const std::string& dir) {
  auto q = ConfirmationQueue::Init(dir, 0, std::chrono::milliseconds(0));
  if (!q) {
    std::fprintf(stderr, "open failed: %s\n", q.error().Text().c_str());
    std::_Exit(99);
  }
  return *q;
}

size_t threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

struct Hooks {
  std::function<void()> onStart;          // inside the publisher's start
  std::function<void(Deadline, ConfirmationQueue&)> inStop;  // inside the publisher's stop
};

// Takes m0 and m1 at start, as a real one takes its window; its stop hands
// m1 back (m0 stays unconfirmed, in the queue's custody).
class FakePublisher final : public publish::Publisher {
 public:
  FakePublisher(std::shared_ptr<ConfirmationQueue> q, Hooks hooks) : q_(std::move(q)), hooks_(std::move(hooks)) {}
  Status Start() override {
    auto m0 = q_->Dequeue();
    auto m1 = q_->Dequeue();
    if (!m0 || !m1) std::_Exit(98);
    m0_ = std::move(*m0);
    m1_ = std::move(*m1);
    if (hooks_.onStart) hooks_.onStart();
    return Ok();
  }
  void Stop(Deadline deadline) override {
    if (hooks_.inStop) hooks_.inStop(deadline, *q_);
    q_->SaveInFlight({std::move(*m1_)});
    ops::Log().Warning("publisher stopped");
  }

 private:
  std::shared_ptr<ConfirmationQueue> q_;
  Hooks hooks_;
  std::optional<MessageStruct> m0_, m1_;
};

// In the child: a queue holding m0..m2, then a run over an empty capture
// with the fake publisher; the run's status ends the child.
void RunChild(const std::string& dir, Hooks hooks, std::chrono::milliseconds limit = kPublisherStopLimit) {
  // As start-up does: the collector logs through the installed logger.
  ops::SetLogger(std::make_shared<ops::Logger>(ops::Level::Info));
  {
    auto q = Open(dir + "/q");
    for (int i = 0; i < 3; ++i) q->Enqueue("m" + std::to_string(i));
    if (!q->Close()) std::_Exit(97);
  }
  std::ofstream(dir + "/empty.jsonl").close();
  config::Config cfg;
  cfg.Output.Type = "mq";
  cfg.QueueDir = dir + "/q";
  cfg.Input.Type = "file";
  cfg.Input.Path = dir + "/empty.jsonl";
  cfg.Metrics = false;
  CollectorOptions options;
  options.publisherStopLimit = limit;
  options.newPublisher = [hooks](const config::Config&, std::shared_ptr<ConfirmationQueue> q) {
    return std::make_unique<FakePublisher>(std::move(q), hooks);
  };
  int status;
  {
    Collector c(Started{cfg}, options);
    status = c.Run();
  }
  ops::Log().Warning("threads at the end: {}", threads());
  ops::Log().Flush();
  std::_Exit(status);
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

TEST(Collector, EveryWayOutHandsBackAndClosesTheQueue) {
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Case {
    const char* name;
    Hooks hooks;
    int status;
    const char* log;  // a regular expression the child's output must match
    std::vector<std::string> served;
    bool closed = true;  // the queue was closed: its write-ahead log folded in and removed
    std::chrono::milliseconds limit = kPublisherStopLimit;
  };
  const std::vector<std::string> handedBack = {"m1", "m0", "m2"};
  const Case cases[] = {
      {"the input ends", {}, 0, "publisher stopped.*threads at the end: 1", handedBack},
      {"fatal line", {[] { ops::Log().Fatal("token file vanished"); }, nullptr}, 1,
       "level=fatal msg=\"token file vanished\".*publisher stopped", handedBack},
      {"fatal line on another thread",
       {[] { std::thread([] { ops::Log().Fatal("registration refused"); }).join(); }, nullptr}, 1,
       "level=fatal msg=\"registration refused\".*publisher stopped", handedBack},
      // A fatal line while saving ends the process at once, without waiting
      // for itself; the hand-back had not happened, m1 is served again from
      // its old place.
      {"fatal line inside the save",
       {[] { ops::Log().Fatal("first"); }, [](Deadline, ConfirmationQueue&) { ops::Log().Fatal("worker broke while stopping"); }}, 1,
       "msg=\"first\".*msg=\"worker broke while stopping\"", {"m0", "m1", "m2"}, false},
      // Another thread's fatal line during the stop waits for it.
      {"fatal line elsewhere during the stop",
       {nullptr,
        [](Deadline, ConfirmationQueue&) {
          static std::atomic<bool> started{false};
          std::thread([] {
            started = true;
            ops::Log().Fatal("second");
          }).detach();
          while (!started) std::this_thread::yield();
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }},
       0, "(msg=\"second\".*publisher stopped|publisher stopped.*msg=\"second\")", handedBack},
      // A stop that overruns its deadline is left behind: the queue is closed
      // without it and the process ends with 1.
      {"publisher that does not stop", {nullptr, [](Deadline, ConfirmationQueue&) { std::this_thread::sleep_for(std::chrono::hours(1)); }},
       1, "The publishers did not stop within 200ms; their unconfirmed messages stay in the queue for the next start",
       {"m0", "m1", "m2"}, true, std::chrono::milliseconds(200)},
      {"deadline handed to the stop",
       {nullptr,
        [](Deadline d, ConfirmationQueue&) {
          auto left = d - std::chrono::steady_clock::now();
          if (left > kPublisherStopLimit || left < kPublisherStopLimit - std::chrono::seconds(5)) std::_Exit(96);
        }},
       0, "publisher stopped", handedBack},
      // A queue that cannot be closed at the end is a failure.
      {"queue that cannot be closed", {nullptr, [](Deadline, ConfirmationQueue& q) { (void)q.Close(); }}, 1,
       "level=error msg=\"Failed to close the queue: queue is closed\"", {"m0", "m1", "m2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    EXPECT_EXIT(RunChild(dir.Path(), c.hooks, c.limit), ::testing::ExitedWithCode(c.status), c.log);
    EXPECT_EQ(fs::exists(dir.Sub("q") + "/queue.db-wal"), !c.closed);
    EXPECT_EQ(Served(dir.Sub("q")), c.served);
  }
}

}  // namespace
}  // namespace corvane::app
