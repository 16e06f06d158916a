// Kills a process that is filling a queue and checks what the next run
// finds. With the main queue in fast mode (WAL, no flush per commit) an item
// whose enqueue returned in disk mode is in the operating system's hands and
// survives a process kill, though not a power loss. Messages in the memory
// list (up to 99 before a spill, or the 50 or fewer moved back from disk as
// a backlog drains) are lost by a kill and kept only by Close. In-flight
// hand-backs are flushed per commit and survive both.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "queue/confirmation_queue.h"
#include "queue/durability_payload.h"
#include "queue/queue_test_util.h"

namespace corvane::queue {
namespace {

using testing::DurabilityMessage;
using testing::TempDir;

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

// Reads lines until one equals `until`; returns the last "stored" index seen.
// Other lines go to `others` when given.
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

// Drains the queue in a fresh open and returns the sequence numbers in the
// order they came out, checking every message's bytes and exchange.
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
      // Only in memory: a kill loses them.
      {"fill", 50, 0, {}},
      {"fill", 99, 0, {}},
      // The 100th spills all to disk: from then on every enqueue is kept.
      {"fill", 100, 0, Range(0, 100)},
      {"fill", 1234, 0, Range(0, 1234)},
      // Removals from disk are kept too: nothing taken comes back.
      {"fill", 200, 150, Range(150, 200)},
      // The 151st removal found 50 on disk and moved them to memory.
      {"fill", 200, 151, {}},
      // Batches keep what one-by-one enqueues keep: lost while all of it
      // fits the memory list, everything once it spilled to disk.
      {"batches", 90, 30, {}},
      {"batches", 250, 64, Range(0, 250)},
      {"batches", 1000, 256, Range(0, 1000)},
      // Hand-backs are kept and come first, the latest first in its batch order.
      {"inflight", 30, 2, {-1, -2}},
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
// with its error line; a removal that fails keeps its message for the next
// try.
TEST(QueueDurability, FullDiskCostsOnlyTheMessagesConcerned) {
  TempDir dir;
  const std::string qdir = dir.Sub("q");
  Child child = Spawn({"diskfull", qdir, "200"}, true);
  std::vector<std::string> lines;
  ReadUntil(child, "closed", &lines);
  int status = Finish(child, false);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<std::string> dequeues;
  for (const auto& l : lines) {
    if (l.starts_with("dequeue")) dequeues.push_back(l);
  }
  ASSERT_EQ(dequeues.size(), 2u);
  EXPECT_EQ(dequeues[0], "dequeue-error failed to remove from queue " + qdir + "/queue.db: disk I/O error");
  EXPECT_EQ(dequeues[1], "dequeued 0");
  EXPECT_EQ(CountLines(lines, "level=error msg=\"Failed to enqueue message: failed to write queue " + qdir +
                                  "/queue.db: disk I/O error\""),
            10);
  EXPECT_EQ(CountLines(lines, "level=error msg=\"Failed to dequeue: failed to remove from queue " + qdir +
                                  "/queue.db: disk I/O error\""),
            1);
  std::vector<int> want = Range(1, 200);
  for (int i = 210; i < 300; ++i) want.push_back(i);
  EXPECT_EQ(Drain(qdir), want);
}

}  // namespace
}  // namespace corvane::queue
