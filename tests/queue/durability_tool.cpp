// A child process for the durability tests: it fills a confirmation queue
// and reports on stdout, line by line, each message whose enqueue returned,
// so the parent can kill it with SIGKILL at a known point.
//
//   durability_tool fill DIR N [T]    enqueue N messages, take T out again
//                                     (never confirmed), print "done", wait
//                                     to be killed
//   durability_tool close DIR N       enqueue N messages, Close, exit 0
//   durability_tool inflight DIR N K  enqueue N, hand back K, print "done", wait
//   durability_tool batches DIR N B   enqueue N messages in batches of B,
//                                     print "done", wait to be killed
//   durability_tool diskfull DIR N    enqueue N, take and confirm 256 while
//                                     no file may grow, with 10 enqueues
//                                     among them; then 90 more enqueues, Close
//   durability_tool stream DIR W      a producer enqueues without end; a
//                                     consumer takes messages and, each time W
//                                     are unconfirmed, confirms half of them
//                                     out of order and in one call, hands
//                                     some back and confirms the rest one by
//                                     one; "confirming I" precedes each confirm
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <cstdlib>
#include <string>
#include <vector>

#include "queue/confirmation_queue.h"
#include "queue/durability_payload.h"

using corvane::queue::ConfirmationQueue;
using corvane::queue::MessageStruct;

namespace {

void say(const std::string& line) {
  std::string l = line + "\n";
  if (::write(1, l.data(), l.size()) < 0) std::_Exit(3);
}

}  // namespace

int seqOf(const MessageStruct& m) { return std::atoi(m.Message.c_str() + 7); }

// Never returns: the parent ends it with SIGKILL.
[[noreturn]] void stream(ConfirmationQueue& q, size_t window) {
  std::thread producer([&q] {
    for (int i = 0;; ++i) {
      MessageStruct m = corvane::queue::testing::DurabilityMessage(i);
      q.EnqueueToExchange(std::move(m.Message), std::move(m.Exchange));
      say("stored " + std::to_string(i));
    }
  });
  std::vector<MessageStruct> held;
  for (int round = 0;;) {
    auto m = q.Dequeue();
    if (!m) {
      say("error " + m.error().Text());
      continue;
    }
    held.push_back(std::move(*m));
    if (held.size() < window) continue;
    std::vector<corvane::queue::CustodyId> odd;
    std::vector<MessageStruct> rest, back;
    for (size_t i = 0; i < held.size(); ++i) {
      if (i % 2) {
        odd.push_back(held[i].Custody);
      } else if (round % 5 == 0 && back.size() < 10) {
        back.push_back(held[i]);
      } else {
        rest.push_back(held[i]);
      }
    }
    for (size_t i = 1; i < held.size(); i += 2) say("confirming " + std::to_string(seqOf(held[i])));
    q.Confirm(odd);
    q.SaveInFlight(back);
    for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
      say("confirming " + std::to_string(seqOf(*it)));
      q.Confirm(it->Custody);
    }
    held.clear();
    ++round;
  }
}

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  std::string mode = argv[1];
  int n = std::atoi(argv[3]);
  auto q = ConfirmationQueue::Init(argv[2], 0, std::chrono::milliseconds(0));
  if (!q) {
    say("error " + q.error().Text());
    return 1;
  }
  if (mode == "stream") stream(**q, static_cast<size_t>(n));
  const int batch = mode == "batches" && argc > 4 ? std::atoi(argv[4]) : 0;
  for (int i = 0; i < n;) {
    if (batch > 0) {
      std::vector<MessageStruct> group;
      const int end = std::min(n, i + batch);
      for (int k = i; k < end; ++k) group.push_back(corvane::queue::testing::DurabilityMessage(k));
      (*q)->EnqueueBatch(std::move(group));
      for (; i < end; ++i) say("stored " + std::to_string(i));
      continue;
    }
    MessageStruct m = corvane::queue::testing::DurabilityMessage(i);
    (*q)->EnqueueToExchange(std::move(m.Message), std::move(m.Exchange));
    say("stored " + std::to_string(i));
    ++i;
  }
  if (mode == "inflight" && argc > 4) {
    std::vector<MessageStruct> back;
    for (int k = 0; k < std::atoi(argv[4]); ++k) back.push_back(corvane::queue::testing::DurabilityMessage(-1 - k));
    (*q)->SaveInFlight(back);
  }
  if (mode == "diskfull") {
    // A full disk, as the process sees it: every write that would extend a
    // file fails.
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit tiny = old;
    tiny.rlim_cur = 1;
    ::setrlimit(RLIMIT_FSIZE, &tiny);
    int taken = 0;
    for (int i = 0; i < 256; ++i) {
      if (i % 25 == 0 && i < 250) {
        MessageStruct m = corvane::queue::testing::DurabilityMessage(n + i / 25);
        (*q)->EnqueueToExchange(std::move(m.Message), std::move(m.Exchange));
      }
      auto m = (*q)->Dequeue();
      if (!m) {
        say("dequeue-error " + m.error().Text());
        continue;
      }
      ++taken;
      (*q)->Confirm(m->Custody);
    }
    say("dequeued " + std::to_string(taken));
    ::setrlimit(RLIMIT_FSIZE, &old);
    for (int i = n + 10; i < n + 100; ++i) {
      MessageStruct m = corvane::queue::testing::DurabilityMessage(i);
      (*q)->EnqueueToExchange(std::move(m.Message), std::move(m.Exchange));
    }
    mode = "close";
  }
  if (mode == "fill" && argc > 4) {
    for (int t = 0; t < std::atoi(argv[4]); ++t) {
      if (auto m = (*q)->Dequeue(); !m) say("error " + m.error().Text());
    }
  }
  if (mode == "close") {
    auto s = (*q)->Close();
    say(s ? "closed" : "error " + s.error().Text());
    return s ? 0 : 1;
  }
  say("done");
  while (true) ::pause();
}
