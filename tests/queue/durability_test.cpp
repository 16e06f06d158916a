// Kills a process that is filling and draining a queue and checks what the
// next run finds. Every enqueue writes its message to the main queue before
// it returns; in fast mode (WAL, no flush per commit) that message is in the
// operating system's hands and survives a process kill, though not a power
// loss. A message leaves the disk only once it is confirmed, so a kill loses
// nothing that was accepted; what was taken and not yet confirmed is served
// again. In-flight hand-backs are flushed per commit and survive both.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "queue/confirmation_queue.h"
#include "queue/durability_payload.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace corvane::queue {
namespace {

using testing::DurabilityMessage;
using corvane::testing::TempDir;

// The child and the read end of its stdout.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
};

// With `merge_stderr` the child's log lines come through the same pipe (a
// pipe, unlike a file, keeps working when the child may not grow files).
Child Spawn(std::vector<std::string> args, bool merge_stderr = false) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    if (merge_stderr) ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> argv;
    std::string tool = QUEUE_DURABILITY_TOOL;
    argv.push_back(tool.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  return Child{pid, ::fdopen(fds[0], "r")};
}

// Reads lines until one equals `until` (or to the end of the output);
// returns the last "stored" index seen. Other lines go to `others` when
// given.
int ReadUntil(Child& c, const std::string& until, std::vector<std::string>* others = nullptr) {
  char* line = nullptr;
  size_t cap = 0;
  int last = -1;
  while (::getline(&line, &cap, c.out) > 0) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    if (l.starts_with("stored ")) last = std::stoi(l.substr(7));
    if (l == until) break;
    if (l.starts_with("error")) ADD_FAILURE() << l;
    if (others && !l.starts_with("stored ")) others->push_back(l);
  }
  std::free(line);
  return last;
}

int Finish(Child& c, bool kill) {
  if (kill) ::kill(c.pid, SIGKILL);
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  std::fclose(c.out);
  return status;
}

// Drains the queue in a fresh open, confirming each message, and returns the
// sequence numbers in the order they came out, checking every message's
// bytes and exchange.
std::vector<int> Drain(const std::string& dir) {
  auto q = ConfirmationQueue::Init(dir, 0, std::chrono::milliseconds(0));
  EXPECT_TRUE(q) << q.error().Text();
  if (!q) return {};
  std::vector<int> seqs;
  while ((*q)->Size() > 0) {
    auto m = (*q)->Dequeue();
    EXPECT_TRUE(m) << m.error().Text();
    if (!m) break;
    int seq = std::stoi(m->Message.substr(7));
    EXPECT_EQ(*m, DurabilityMessage(seq)) << "message " << seq << " damaged";
    seqs.push_back(seq);
    (*q)->Confirm(m->Custody);
  }
  return seqs;
}

std::vector<int> Range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

TEST(QueueDurability, KillPartwayKeepsEveryReturnedEnqueueInOrder) {
  TempDir dir;
  const std::string qdir = dir.Sub("q");
  Child c = Spawn({"fill", qdir, "200000"});
  // Kill while enqueues are still running, well after the spill to disk.
  int acknowledged = ReadUntil(c, "stored 5000");
  Finish(c, true);
  ASSERT_GE(acknowledged, 5000);
  std::vector<int> got = Drain(qdir);
  // Everything up to the last acknowledged enqueue, perhaps a few more that
  // were stored before the kill landed, never a gap or a duplicate.
  ASSERT_GE(got.size(), static_cast<size_t>(acknowledged + 1));
  EXPECT_EQ(got, Range(0, static_cast<int>(got.size())));
}

TEST(QueueDurability, WhatSurvivesAKillAfterTheLastEnqueue) {
  struct Case {
    const char* mode;
    int n, extra;  // extra: messages taken out ("fill") or handed back ("inflight")
    std::vector<int> want;
  } cases[] = {
      // In memory as well as on disk: a kill loses none of them.
      {"fill", 50, 0, Range(0, 50)},
      {"fill", 99, 0, Range(0, 99)},
      {"fill", 100, 0, Range(0, 100)},
      {"fill", 1234, 0, Range(0, 1234)},
      // Taken out and never confirmed: served again, in their old place,
      // whether the backlog was on disk or back in memory.
      {"fill", 200, 150, Range(0, 200)},
      {"fill", 200, 151, Range(0, 200)},
      // Batches keep what one-by-one enqueues keep.
      {"batches", 90, 30, Range(0, 90)},
      {"batches", 250, 64, Range(0, 250)},
      {"batches", 1000, 256, Range(0, 1000)},
      // Hand-backs are kept and come first, the latest first in its batch order.
      {"inflight", 30, 2, [] {
         std::vector<int> v{-1, -2};
         for (int i = 0; i < 30; ++i) v.push_back(i);
         return v;
       }()},
      {"inflight", 300, 3, [] {
         std::vector<int> v{-1, -2, -3};
         for (int i = 0; i < 300; ++i) v.push_back(i);
         return v;
       }()},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string qdir = dir.Sub("q");
    std::vector<std::string> args{c.mode, qdir, std::to_string(c.n)};
    if (c.extra) args.push_back(std::to_string(c.extra));
    Child child = Spawn(args);
    ReadUntil(child, "done");
    Finish(child, true);
    EXPECT_EQ(Drain(qdir), c.want) << c.mode << " " << c.n;
  }
}

TEST(QueueDurability, CleanCloseKeepsEverything) {
  for (int n : {1, 30, 99, 100, 250, 5000}) {
    TempDir dir;
    const std::string qdir = dir.Sub("q");
    Child child = Spawn({"close", qdir, std::to_string(n)});
    ReadUntil(child, "closed");
    int status = Finish(child, false);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << n;
    EXPECT_EQ(Drain(qdir), Range(0, n)) << n;
    // Drained and closed: the next run finds nothing.
    EXPECT_EQ(Drain(qdir), std::vector<int>{}) << n;
  }
}

int CountLines(const std::vector<std::string>& lines, const std::string& needle) {
  int n = 0;
  for (const auto& l : lines) n += l.find(needle) != std::string::npos;
  return n;
}

// A disk that cannot grow costs exactly the messages whose add failed, each
// with its error line; a removal of confirmed messages that fails is logged
// once and done at a later try, here at Close.
TEST(QueueDurability, FullDiskCostsOnlyTheMessagesConcerned) {
  TempDir dir;
  const std::string qdir = dir.Sub("q");
  Child child = Spawn({"diskfull", qdir, "300"}, true);
  std::vector<std::string> lines;
  ReadUntil(child, "closed", &lines);
  int status = Finish(child, false);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<std::string> dequeues;
  for (const auto& l : lines) {
    if (l.starts_with("dequeue")) dequeues.push_back(l);
  }
  EXPECT_EQ(dequeues, std::vector<std::string>{"dequeued 256"});
  EXPECT_EQ(CountLines(lines, "level=error msg=\"Failed to enqueue message: failed to write queue " + qdir +
                                  "/queue.db: disk I/O error\""),
            10);
  EXPECT_EQ(CountLines(lines, "level=error msg=\"Failed to remove confirmed messages from the queue, they stay on "
                              "disk until a later try: failed to write queue " + qdir + "/queue.db: disk I/O error\""),
            1);
  std::vector<int> want = Range(256, 300);
  for (int i = 310; i < 400; ++i) want.push_back(i);
  EXPECT_EQ(Drain(qdir), want);
}

// A kill in the middle of a stream, with enqueues returning, messages taken
// and confirmed out of order, and hand-backs: the next run has every message
// whose enqueue returned and was not confirmed, and of the confirmed ones at
// most the removals still pending (one batch, plus the batch confirm that
// filled it) come back.
TEST(QueueDurability, KillMidStreamLosesNothingAndBoundsDuplicates) {
  TempDir dir;
  const std::string qdir = dir.Sub("q");
  constexpr int kWindow = 500;
  Child c = Spawn({"stream", qdir, std::to_string(kWindow)});
  std::vector<std::string> lines;
  ReadUntil(c, "stored 30000", &lines);
  ::kill(c.pid, SIGKILL);
  // What was written before the kill is still in the pipe.
  int stored = std::max(30000, ReadUntil(c, "", &lines));
  Finish(c, false);
  // Announced before each confirm, so this holds all that may be confirmed.
  std::set<int> confirmed;
  for (const auto& l : lines) {
    if (l.starts_with("confirming ")) confirmed.insert(std::stoi(l.substr(11)));
  }
  ASSERT_GT(confirmed.size(), 1000u) << "the consumer did not keep up; nothing was tested";

  std::vector<int> got = Drain(qdir);
  std::map<int, int> seen;
  for (int seq : got) ++seen[seq];
  for (int i = 0; i <= stored; ++i) {
    ASSERT_TRUE(confirmed.contains(i) || seen.contains(i)) << "message " << i << " lost";
  }
  // At most the enqueue that was running when the kill landed is new.
  ASSERT_LE(seen.rbegin()->first, stored + 2);
  size_t again = 0;  // served twice, or served although confirmed
  for (auto [seq, times] : seen) again += static_cast<size_t>(times - 1) + (confirmed.contains(seq) ? 1 : 0);
  EXPECT_LE(again, ConfirmationQueue::kRemoveBatch + kWindow / 2 + 10) << got.size() << " served";
}

}  // namespace
}  // namespace corvane::queue
