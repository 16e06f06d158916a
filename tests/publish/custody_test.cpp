// The custody loop on a scripted transport and a clock that jumps to every
// deadline, so each case runs on the test's own thread, deterministically:
// what each connection was sent, what was delivered, why connections were
// given up, the pauses in between, and what came back at the end.
#include "publish/custody.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ops/metrics.h"

namespace corvane::publish {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Time moves only when the loop waits: a sleep or a wait jumps to its
// deadline, and a sleep is noted as a pause.
class JumpClock : public Clock {
 public:
  time_point Now() override { return now; }
  void WaitUntil(common::Waker&, std::stop_token, time_point deadline) override { now = std::max(now, deadline); }
  bool SleepUntil(std::stop_token st, time_point deadline) override {
    if (st.stop_requested()) return false;
    pauses.push_back(deadline - now);
    now = std::max(now, deadline);
    return true;
  }
  time_point now{};
  std::vector<nanoseconds> pauses;
};

// What the broker does at one Await.
struct Step {
  std::vector<uint64_t> settle = {};  // these ids, in this order
  uint64_t refuse = 0;
  std::string broken = {};            // the connection ends with these words
  nanoseconds advance{0};        // time passes first
  bool silent = false;           // nothing comes until the next time-out check
  bool renewDue = false;         // the connection is due for its replacement from now on
};

const char* kindName(Trouble::Kind k) {
  switch (k) {
    case Trouble::Kind::SendFailed: return "send failed";
    case Trouble::Kind::ResendFailed: return "resend failed";
    case Trouble::Kind::Refused: return "refused";
    case Trouble::Kind::NoSettlement: return "no settlement";
    case Trouble::Kind::Broken: return "broken";
  }
  return "?";
}

class ScriptedTransport : public Transport {
 public:
  ScriptedTransport(JumpClock& clock, std::vector<Step> steps, std::vector<bool> opens, std::set<int> failSends)
      : clock_(clock), steps_(std::move(steps)), opens_(std::move(opens)), failSends_(std::move(failSends)) {}

  bool Open(std::stop_token) override {
    if (++calls_ > 1000) stop.request_stop();  // a loop that never settles down
    const bool ok = opened_ < opens_.size() ? opens_[opened_] : true;
    ++opened_;
    if (ok) connections.emplace_back();
    return ok;
  }
  Result<uint64_t> Send(const queue::MessageStruct& m) override {
    if (failSends_.count(++sends_) > 0) return Error("no room");
    connections.back().push_back(m.Message);
    return ++lastId_;
  }
  void Await(Settlements& s, const AwaitHint& hint) override {
    if (next_ >= steps_.size() || ++calls_ > 1000) {
      stop.request_stop();
      return;
    }
    const Step& step = steps_[next_++];
    roomSeen.push_back(hint.room);
    moreSeen.push_back(hint.more);
    clock_.now += step.advance;
    if (step.renewDue) renewDue_ = true;
    for (uint64_t id : step.settle) s.Settled(id);
    if (step.refuse != 0) s.Refused(step.refuse);
    if (!step.broken.empty()) s.Broken(step.broken);
    if (step.silent) clock_.WaitUntil(waker_, {}, hint.deadline);
  }
  void Abandon(const Trouble& t, size_t unsettled) override {
    troubles.push_back(std::string(kindName(t.kind)) + " " + std::to_string(unsettled));
    abandonedAt.push_back(clock_.now.time_since_epoch());
  }
  bool RenewDue() override { return renewDue_; }
  void Renew() override {
    renewDue_ = false;
    troubles.push_back("renewed");
  }

  std::stop_source stop;
  std::vector<std::vector<std::string>> connections;  // what each connection was sent
  std::vector<std::string> troubles;
  std::vector<nanoseconds> abandonedAt;
  std::vector<bool> roomSeen;
  std::vector<bool> moreSeen;

 private:
  JumpClock& clock_;
  std::vector<Step> steps_;
  std::vector<bool> opens_;
  std::set<int> failSends_;
  common::Waker waker_;
  size_t next_ = 0, opened_ = 0;
  int calls_ = 0, sends_ = 0;
  uint64_t lastId_ = 0;  // ids ascend across connections, as a STOMP receipt counter does
  bool renewDue_ = false;
};

struct Outcome {
  std::vector<std::vector<std::string>> connections;
  std::vector<std::string> delivered;
  std::vector<std::string> troubles;
  std::vector<nanoseconds> pauses;
  std::vector<std::string> handedBack;
};

std::vector<std::string> bodies(std::vector<queue::MessageStruct> v) {
  std::vector<std::string> out;
  for (auto& m : v) out.push_back(m.Message);
  return out;
}

struct Harness {
  Harness(CustodyOptions opts, int messages, std::vector<Step> steps, std::vector<bool> opens = {},
          std::set<int> failSends = {})
      : transport(clock, std::move(steps), std::move(opens), std::move(failSends)) {
    for (int i = 0; i < messages; ++i) waiting.push_back("m" + std::to_string(i));
    custody = std::make_unique<Custody>(
        transport, clock, opts,
        [this]() -> std::optional<queue::MessageStruct> {
          if (waiting.empty()) return std::nullopt;
          queue::MessageStruct m{waiting.front(), "", {}};
          waiting.erase(waiting.begin());
          return m;
        },
        [this](std::vector<queue::MessageStruct>& done) {
          for (auto& m : done) delivered.push_back(m.Message);
        });
  }
  Outcome Run() {
    auto back = custody->Run(transport.stop.get_token());
    return {transport.connections, delivered, transport.troubles, clock.pauses, bodies(std::move(back))};
  }

  JumpClock clock;
  ScriptedTransport transport;
  std::vector<std::string> waiting;
  std::vector<std::string> delivered;
  std::unique_ptr<Custody> custody;
};

CustodyOptions window(size_t w) {
  CustodyOptions o;
  o.window = w;
  return o;
}

using V = std::vector<std::string>;

void expectOutcome(const Outcome& got, const Outcome& want, const char* name) {
  EXPECT_EQ(got.connections, want.connections) << name;
  EXPECT_EQ(got.delivered, want.delivered) << name;
  EXPECT_EQ(got.troubles, want.troubles) << name;
  EXPECT_EQ(got.pauses, want.pauses) << name;
  EXPECT_EQ(got.handedBack, want.handedBack) << name;
}

// Settlements in and out of order, unknown and zero ids, refusals and broken
// connections: what goes out on which connection, what leaves custody, and
// what comes back at the end, always in send order.
TEST(Custody, SettleResendHandBack) {
  struct Case {
    const char* name;
    size_t window;
    int messages;
    std::vector<Step> steps;
    std::set<int> failSends;
    Outcome want;
  } cases[] = {
      {"in order", 3, 4,
       {{.settle = {1}}, {.settle = {2, 3}}, {.settle = {4}}},
       {},
       {{{"m0", "m1", "m2", "m3"}}, {"m0", "m1", "m2", "m3"}, {}, {}, {}}},
      {"out of order, unknown and zero ids ignored", 3, 4,
       {{.settle = {2}}, {.settle = {99, 0, 2}}, {.settle = {3, 1}}},
       {},
       {{{"m0", "m1", "m2", "m3"}}, {"m1", "m2", "m0"}, {}, {}, {"m3"}}},
      {"a refusal sends every unsettled message again, in order", 4, 4,
       {{.settle = {2}}, {.refuse = 3}, {.settle = {5, 6, 7}}},
       {},
       {{{"m0", "m1", "m2", "m3"}, {"m0", "m2", "m3"}}, {"m1", "m0", "m2", "m3"}, {"refused 3"}, {1s}, {}}},
      {"a refusal of an id not in flight is ignored", 2, 2,
       {{.refuse = 7}, {.settle = {1, 2}}},
       {},
       {{{"m0", "m1"}}, {"m0", "m1"}, {}, {}, {}}},
      {"a broken connection keeps the window for the next", 2, 3,
       {{.broken = "gone"}, {}},
       {},
       {{{"m0", "m1"}, {"m0", "m1"}}, {}, {"broken 2"}, {1s}, {"m0", "m1"}}},
      {"a failed send gives the connection up; the message goes again", 3, 3,
       {{}, {.settle = {2, 3, 4}}},
       {2},
       {{{"m0"}, {"m0", "m1", "m2"}}, {"m0", "m1", "m2"}, {"send failed 2"}, {1s}, {}}},
      {"a failed resend stops the resend and gives the connection up", 2, 2,
       {{.broken = "gone"}, {.settle = {4, 5}}},
       {4},
       {{{"m0", "m1"}, {"m0"}, {"m0", "m1"}}, {"m0", "m1"}, {"broken 2", "resend failed 2"}, {1s, 2s}, {}}},
  };
  for (const Case& c : cases) {
    const uint64_t published = ops::M().messages_published.Value();
    Harness h(window(c.window), c.messages, c.steps, {}, c.failSends);
    Outcome got = h.Run();
    expectOutcome(got, c.want, c.name);
    EXPECT_EQ(ops::M().messages_published.Value() - published, c.want.delivered.size()) << c.name;
  }
}

// The window is never exceeded: no room is offered while it is full, and a
// settlement makes room for exactly one more.
TEST(Custody, WindowBoundsWhatIsOut) {
  Harness h(window(2), 4, {{}, {.settle = {1}}, {}, {.settle = {2, 3, 4}}});
  Outcome got = h.Run();
  EXPECT_EQ(got.connections, (std::vector<V>{{"m0", "m1", "m2", "m3"}}));
  EXPECT_EQ(h.transport.roomSeen, (std::vector<bool>{false, false, false, false}));
}

// With a limit of sends per turn the broker's answers are read between
// sends, without a wait while more may be waiting.
TEST(Custody, SendsPerTurn) {
  struct Case {
    size_t perTurn;
    std::vector<bool> more;
  } cases[] = {{1, {true, true, true, false}}, {2, {true, false, false, false}}, {0, {false, false, false, false}}};
  for (const Case& c : cases) {
    CustodyOptions o = window(4);
    o.sendsPerTurn = c.perTurn;
    Harness h(o, 3, {{}, {}, {}, {}});
    Outcome got = h.Run();
    EXPECT_EQ(got.connections, (std::vector<V>{{"m0", "m1", "m2"}})) << c.perTurn;
    EXPECT_EQ(h.transport.moreSeen, c.more) << c.perTurn;
  }
}

// Without any settlement a connection is given up at the first check more
// than the time-out after the last progress: checking every 7.5 s, at
// 37.5 s (30 s is not more than 30 s); checking at every turn, just past
// 30 s. A settlement is progress and starts the silence again, except where
// each message is timed from its own send.
TEST(Custody, TimeOut) {
  CustodyOptions ticks = window(4);
  CustodyOptions everyTurn = window(4);
  everyTurn.checkEvery = nanoseconds::zero();
  CustodyOptions perMessage = everyTurn;
  perMessage.timeoutPerMessage = true;
  const Step silent{.silent = true};
  struct Case {
    const char* name;
    CustodyOptions opts;
    std::vector<Step> steps;
    std::vector<nanoseconds> abandonedAt;
  } cases[] = {
      {"ticks", ticks, {silent, silent, silent, silent, silent, {}}, {37500ms}},
      {"every turn", everyTurn, {{.advance = 30s}, {.advance = 1ns}, {}}, {30s + 1ns}},
      {"settled at 20 s", everyTurn, {{.settle = {1}, .advance = 20s}, {.advance = 30s}, {.advance = 1ns}, {}},
       {50s + 1ns}},
      // Measured per message, a later settlement is no progress for the
      // oldest: the one never settled still ends the connection at 30 s.
      {"per message, a later one settled at 20 s", perMessage,
       {{.settle = {2}, .advance = 20s}, {.advance = 10s}, {.advance = 1ns}, {}}, {30s + 1ns}},
  };
  for (const Case& c : cases) {
    Harness h(c.opts, 2, c.steps);
    Outcome got = h.Run();
    EXPECT_EQ(h.transport.abandonedAt, c.abandonedAt) << c.name;
    ASSERT_FALSE(got.troubles.empty()) << c.name;
    EXPECT_EQ(got.troubles[0].rfind("no settlement", 0), 0u) << c.name;
  }
}

// Failures in a row pause 1, 2, 4, 8, 16, 30, 30 s before the next
// connection; a settlement starts again at 1 s. Where the first failure
// after a settlement reconnects at once, the pauses are those of the
// failures after it. A connection that is not there yet is asked for again
// every 100 ms.
TEST(Custody, Backoff) {
  CustodyOptions atOnce = window(1);
  atOnce.firstRetryAtOnce = true;
  std::vector<Step> sevenFailures(7, Step{.broken = "gone"});
  std::vector<Step> failSettleFail = {{.broken = "gone"}, {.broken = "gone"}, {.settle = {3}},
                                      {.broken = "gone"}, {.broken = "gone"}};
  struct Case {
    const char* name;
    CustodyOptions opts;
    std::vector<Step> steps;
    std::vector<bool> opens;
    std::vector<nanoseconds> pauses;
  } cases[] = {
      {"doubling to 30 s", window(1), sevenFailures, {}, {1s, 2s, 4s, 8s, 16s, 30s, 30s}},
      {"a settlement starts again", window(1), failSettleFail, {}, {1s, 2s, 1s, 2s}},
      {"first failure at once", atOnce, sevenFailures, {}, {1s, 2s, 4s, 8s, 16s, 30s}},
      {"first failure after a settlement at once", atOnce, failSettleFail, {}, {1s, 1s}},
      {"polled while there is no connection", window(1), {{.settle = {1}}}, {false, false}, {100ms, 100ms}},
  };
  for (const Case& c : cases) {
    Harness h(c.opts, 2, c.steps, c.opens);
    Outcome got = h.Run();
    EXPECT_EQ(got.pauses, c.pauses) << c.name;
  }
}

// A connection due for replacement sends nothing new until what is out is
// settled, then is replaced without a failure, a pause or a resend; one
// that stays unsettled is replaced after the drain time and its messages go
// again on the next connection.
TEST(Custody, RenewDrainsFirst) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Outcome want;
  } cases[] = {
      {"drained", {{.renewDue = true}, {.settle = {1, 2}}, {.settle = {3}}},
       {{{"m0", "m1"}, {"m2"}}, {"m0", "m1", "m2"}, {"renewed"}, {}, {}}},
      {"not drained in time", {{.renewDue = true}, {.advance = 5s}, {.settle = {3, 4}}, {.settle = {5}}},
       {{{"m0", "m1"}, {"m0", "m1", "m2"}}, {"m0", "m1", "m2"}, {"renewed"}, {}, {}}},
  };
  for (const Case& c : cases) {
    Harness h(window(2), 3, c.steps);
    Outcome got = h.Run();
    expectOutcome(got, c.want, c.name);
    EXPECT_EQ(h.transport.roomSeen[1], false) << c.name << ": offered room while draining";
  }
}

}  // namespace
}  // namespace corvane::publish
