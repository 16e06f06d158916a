// The STOMP publisher over an in-memory broker (fake_broker.h) and a clock
// the test steps: receipts that arrive split anywhere and out of order, an
// ERROR frame, a receipt time-out, the hourly replacement and the stop.
// Every case checks what leaves the queue's custody and what goes out on
// which connection.
#include "stomp/publisher.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ops/metrics.h"
#include "testing/manual_clock.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "stomp/fake_broker.h"

namespace corvane::stomp {
namespace {

using namespace std::chrono_literals;
using corvane::testing::eventually;
using corvane::testing::ManualClock;
using corvane::testing::LogCapture;
using corvane::testing::TempDir;
using testing::FakeBroker;

struct Rig {
  explicit Rig(size_t chunk = 1 << 20, int64_t maxInFlight = 8, bool persistent = false,
               std::chrono::nanoseconds stopQuiet = 200ms)
      : broker(chunk), clock(std::make_shared<ManualClock>()) {
    auto q = queue::ConfirmationQueue::Init(dir.Sub("queue"), 0, 0ms);
    EXPECT_TRUE(q.has_value());
    queue = *q;
    cfg.MQ = "stomp";
    cfg.StompURL = *config::parseStompURL("127.0.0.1:1");
    cfg.StompUser = "guest";
    cfg.StompPassword = "secret";
    cfg.StompTopic = "records";
    cfg.StompMaxInFlight = maxInFlight;
    cfg.StompPersistent = persistent;
    StompTimings t;
    t.stopReceiptQuiet = stopQuiet;
    publisher = NewStompPublisher(cfg, queue, t, StompSeams{broker.Dialer(), clock});
  }
  ~Rig() { publisher.reset(); }

  void Enqueue(int from, int to) {
    for (int i = from; i < to; ++i) queue->EnqueueToExchange("m" + std::to_string(i), i % 2 ? "ex" : "");
  }
  void Stop() { publisher->Stop(std::chrono::steady_clock::now() + 5s); }
  // Everything left in the queue, in the order it comes out.
  std::vector<std::string> Drain() {
    queue->Wake();
    std::vector<std::string> out;
    while (auto m = queue->Dequeue()) out.push_back(m->Message);
    return out;
  }
  bool AllReceipted() {
    return eventually([&] { return queue->Snapshot().unconfirmed == 0 && queue->Size() == 0; });
  }

  TempDir dir;
  FakeBroker broker;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<queue::ConfirmationQueue> queue;
  config::Config cfg;
  std::unique_ptr<publish::Publisher> publisher;
};

std::vector<std::string> names(int from, int to) {
  std::vector<std::string> v;
  for (int i = from; i < to; ++i) v.push_back("m" + std::to_string(i));
  return v;
}

// Receipts settle their own SEND whatever the order they come in and however
// the bytes are cut (one at a time, across frame and header boundaries, with
// heart-beats between frames); a receipt for an id never sent settles
// nothing. Everything goes out on the one connection, in queue order, to the
// topic, whatever exchange a message names; at the stop exactly the
// unreceipted messages come back, in queue order.
TEST(StompPublisher, ReceiptsSplitAnywhereAndOutOfOrder) {
  struct Case {
    size_t chunk;
    std::vector<size_t> receipted;  // which SENDs get a receipt, in turn
  } cases[] = {
      {1, {0, 1, 2, 3, 4}}, {1, {4, 2, 0}}, {2, {1, 0, 3}},  {3, {2, 4}},
      {7, {0, 4, 1, 3, 2}}, {13, {3}},      {1 << 20, {4, 3, 2, 1}},
  };
  for (const Case& c : cases) {
    LogCapture log;
    Rig r(c.chunk);
    const uint64_t published = ops::M().messages_published.Value();
    r.Enqueue(0, 5);
    ASSERT_TRUE(r.publisher->Start());
    ASSERT_TRUE(r.broker.WaitSends(0, 5)) << c.chunk;
    auto sends = r.broker.Sends(0);
    r.broker.Say(0, EncodeFrame({"RECEIPT", {{"receipt-id", "never-asked-for"}}, ""}));
    for (size_t n = 0; n < c.receipted.size(); ++n) {
      r.broker.Say(0, FakeBroker::Receipt(sends[c.receipted[n]]));
      // Each receipt settles exactly one more.
      ASSERT_TRUE(eventually([&] { return ops::M().messages_published.Value() - published == n + 1; }))
          << "chunk " << c.chunk;
    }
    ASSERT_TRUE(eventually([&] {
      return r.queue->Snapshot().unconfirmed == static_cast<int64_t>(5 - c.receipted.size());
    })) << c.chunk;
    EXPECT_EQ(r.broker.Bodies(0), names(0, 5));
    for (const StompFrame& f : sends) {
      EXPECT_EQ(*f.Header("destination"), "/topic/records");
      EXPECT_EQ(*f.Header("content-type"), "text/plain");
      EXPECT_EQ(f.Header("persistent"), nullptr);
    }
    const StompFrame connect = r.broker.Connect(0);
    EXPECT_EQ(*connect.Header("login"), "guest");
    EXPECT_EQ(*connect.Header("passcode"), "secret");
    r.Stop();
    EXPECT_EQ(r.broker.Connections(), 1u);
    EXPECT_TRUE(r.broker.Disconnected(0));
    EXPECT_FALSE(log.Sink().Contains("Failed to publish message:"));
    std::vector<std::string> left;
    for (size_t i = 0; i < 5; ++i) {
      if (std::find(c.receipted.begin(), c.receipted.end(), i) == c.receipted.end()) left.push_back(sends[i].body);
    }
    EXPECT_EQ(r.Drain(), left) << "chunk " << c.chunk;
  }
}

// An ERROR frame, or no receipt for the time-out, gives the connection up:
// everything unreceipted goes again, in order, on a new connection at once,
// and what was receipted is not sent again.
TEST(StompPublisher, ErrorFrameAndReceiptTimeOutSendAgain) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> trouble;
    const char* logged;
  } cases[] = {
      {"ERROR frame",
       [](Rig& r) {
         r.broker.Say(0, EncodeFrame({"ERROR", {{"message", "not_found"}}, "no exchange\n"}) + "\n");
       },
       "Failed to publish message: ERROR frame: not_found: no exchange"},
      {"receipt time-out",
       [](Rig& r) { r.clock->Set(30s + 1ns); },
       "Failed to publish message: no receipt within 30s"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    Rig r;
    r.Enqueue(0, 4);
    ASSERT_TRUE(r.publisher->Start());
    ASSERT_TRUE(r.broker.WaitSends(0, 4)) << c.name;
    // A later message's receipt, 20 s on, is no receipt for the first: that
    // one still times out 30 s after it was sent.
    r.clock->Set(20s);
    r.broker.Say(0, FakeBroker::Receipt(r.broker.Sends(0)[1]));
    ASSERT_TRUE(eventually([&] { return r.queue->Snapshot().unconfirmed == 3; })) << c.name;
    c.trouble(r);
    ASSERT_TRUE(log.Sink().WaitFor(c.logged)) << c.name;
    ASSERT_TRUE(r.broker.WaitSends(1, 3)) << c.name;
    EXPECT_EQ(r.broker.Bodies(1), (std::vector<std::string>{"m0", "m2", "m3"})) << c.name;
    for (const StompFrame& f : r.broker.Sends(1)) r.broker.Say(1, FakeBroker::Receipt(f));
    EXPECT_TRUE(r.AllReceipted()) << c.name;
    r.Stop();
    EXPECT_EQ(r.broker.Connections(), 2u) << c.name;
    EXPECT_TRUE(r.Drain().empty()) << c.name;
  }
}

// The hourly replacement sends nothing new while receipts are out (the
// first receipt makes room, which a connection not being replaced would
// fill at once), and once they are in, replaces the connection and sends
// only what is new on the next one: no message goes twice.
TEST(StompPublisher, HourlyReplacementSendsNothingTwice) {
  Rig r(1 << 20, 3);
  r.Enqueue(0, 5);
  ASSERT_TRUE(r.publisher->Start());
  ASSERT_TRUE(r.broker.WaitSends(0, 3));
  r.clock->Set(1h);
  for (const StompFrame& f : r.broker.Sends(0)) r.broker.Say(0, FakeBroker::Receipt(f));
  ASSERT_TRUE(r.broker.WaitSends(1, 2));
  EXPECT_TRUE(r.broker.Disconnected(0));
  for (const StompFrame& f : r.broker.Sends(1)) r.broker.Say(1, FakeBroker::Receipt(f));
  EXPECT_TRUE(r.AllReceipted());
  EXPECT_EQ(r.broker.Bodies(0), names(0, 3));
  EXPECT_EQ(r.broker.Bodies(1), names(3, 5));
}

// A stop hands back every message without a receipt, in queue order and
// ahead of the rest; the receipted one stays out of the queue.
TEST(StompPublisher, StopHandsBackUnreceiptedInOrder) {
  Rig r(1 << 20, 3);
  r.Enqueue(0, 8);
  ASSERT_TRUE(r.publisher->Start());
  ASSERT_TRUE(r.broker.WaitSends(0, 3));
  r.broker.Say(0, FakeBroker::Receipt(r.broker.Sends(0)[1]));
  ASSERT_TRUE(r.broker.WaitSends(0, 4));
  r.Stop();
  EXPECT_TRUE(r.broker.Disconnected(0));
  std::vector<std::string> want = {"m0", "m2", "m3", "m4", "m5", "m6", "m7"};
  EXPECT_EQ(r.Drain(), want);
}

// A stop sends nothing more but reads the receipts still on their way, so
// that the receipted messages are not handed back (a clean restart would send
// them twice); the DISCONNECT goes after them, and only what never got a
// receipt goes back, in order. With stomp.persistent every SEND says so.
TEST(StompPublisher, StopReadsTheReceiptsOnTheirWayFirst) {
  Rig r(1 << 20, 5, /*persistent=*/true, /*stopQuiet=*/2s);
  const uint64_t published = ops::M().messages_published.Value();
  r.Enqueue(0, 8);
  ASSERT_TRUE(r.publisher->Start());
  ASSERT_TRUE(r.broker.WaitSends(0, 5));
  for (const StompFrame& f : r.broker.Sends(0)) EXPECT_EQ(*f.Header("persistent"), "true");
  std::thread stopper([&] { r.Stop(); });
  // Long after the loop has seen the stop: only a stop that reads on takes
  // these.
  std::this_thread::sleep_for(500ms);
  auto sends = r.broker.Sends(0);
  EXPECT_FALSE(r.broker.Disconnected(0));
  for (size_t i : {1, 0, 2}) r.broker.Say(0, FakeBroker::Receipt(sends[i]));
  stopper.join();
  EXPECT_TRUE(r.broker.Disconnected(0));
  EXPECT_EQ(r.broker.Sends(0).size(), 5u);
  EXPECT_EQ(ops::M().messages_published.Value() - published, 3u);
  std::vector<std::string> want = {"m3", "m4", "m5", "m6", "m7"};
  EXPECT_EQ(r.Drain(), want);
}

// A broker that cannot be reached is dialled again after each pause, and the
// queue is not read meanwhile; a stop, before or after the start, ends it,
// and a start after the stop starts nothing.
TEST(StompPublisher, BrokerDownAndLifecycle) {
  LogCapture log;
  Rig r;
  r.broker.Refuse(true);
  r.Enqueue(0, 2);
  ASSERT_TRUE(r.publisher->Start());
  ASSERT_TRUE(log.Sink().WaitFor("Failed to reconnect, retrying: dial tcp 127.0.0.1:1: connection refused"));
  ASSERT_TRUE(r.clock->AwaitSleep(5s));
  r.clock->Set(5s);
  ASSERT_TRUE(eventually([&] { return r.broker.Dials() == 2; }));
  EXPECT_EQ(r.queue->Snapshot().unconfirmed, 0);
  r.Stop();
  EXPECT_TRUE(r.publisher->Start());
  r.Stop();
  EXPECT_EQ(r.broker.Dials(), 2);
  EXPECT_EQ(log.Sink().Text().find("secret"), std::string::npos);
  EXPECT_EQ(r.Drain(), names(0, 2));

  Rig never;
  never.Stop();
  EXPECT_TRUE(never.publisher->Start());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(never.broker.Dials(), 0);
}

}  // namespace
}  // namespace corvane::stomp
