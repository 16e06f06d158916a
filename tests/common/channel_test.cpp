#include "common/channel.h"

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::common {
namespace {

using namespace std::chrono_literals;

// Generous bound for a woken waiter to report back; a broken wake-up hangs
// instead, and this turns the hang into a failure.
constexpr auto kWake = 10s;

TEST(ChannelTest, TrySendRefusesWhenFullOrClosed) {
  Channel<int> ch(2);
  EXPECT_EQ(ch.Capacity(), 2u);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Size(), 2u);
  EXPECT_EQ(ch.TryReceive(), 1);
  EXPECT_TRUE(ch.TrySend(3));
  EXPECT_EQ(ch.TryReceive(), 2);
  EXPECT_EQ(ch.TryReceive(), 3);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
  ch.Close();
  EXPECT_FALSE(ch.TrySend(4));
  EXPECT_EQ(ch.Size(), 0u);
}

TEST(ChannelTest, CloseKeepsQueuedValuesForReceivers) {
  Channel<std::string> ch(4);
  ASSERT_TRUE(ch.Send("a"));
  ASSERT_TRUE(ch.Send("b"));
  ch.Close();
  EXPECT_TRUE(ch.Closed());
  EXPECT_FALSE(ch.Send("c"));
  EXPECT_EQ(ch.Receive(), "a");
  EXPECT_EQ(ch.Receive(), "b");
  EXPECT_EQ(ch.Receive(), std::nullopt);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

// Every blocking call must end when its stop token fires or the channel
// closes, with the failure result and without delivering anything.
TEST(ChannelTest, BlockedCallsWakeOnStopOrClose) {
  enum class Op { kSendFull, kReceiveEmpty, kHandOverSend };
  enum class Waker { kStop, kClose };
  struct Case {
    const char* name;
    Op op;
    Waker waker;
  };
  const Case cases[] = {
      {"send on full, stop", Op::kSendFull, Waker::kStop},
      {"send on full, close", Op::kSendFull, Waker::kClose},
      {"receive on empty, stop", Op::kReceiveEmpty, Waker::kStop},
      {"receive on empty, close", Op::kReceiveEmpty, Waker::kClose},
      {"hand-over send without receiver, stop", Op::kHandOverSend, Waker::kStop},
      {"hand-over send without receiver, close", Op::kHandOverSend, Waker::kClose},
  };
  for (const auto& c : cases) {
    Channel<int> ch(c.op == Op::kHandOverSend ? 0 : 1);
    if (c.op == Op::kSendFull) {
      ASSERT_TRUE(ch.TrySend(1));
    }
    std::stop_source stop;
    std::promise<bool> result;
    auto done = result.get_future();
    std::jthread t([&] {
      if (c.op == Op::kReceiveEmpty) {
        result.set_value(ch.Receive(stop.get_token()).has_value());
      } else {
        result.set_value(ch.Send(2, stop.get_token()));
      }
    });
    if (c.waker == Waker::kStop) {
      stop.request_stop();
    } else {
      ch.Close();
    }
    ASSERT_EQ(done.wait_for(kWake), std::future_status::ready) << c.name;
    EXPECT_FALSE(done.get()) << c.name;
    t.join();
    // The failed send left nothing behind; the pre-filled value is intact.
    if (c.op == Op::kSendFull) {
      EXPECT_EQ(ch.TryReceive(), 1) << c.name;
    }
    EXPECT_EQ(ch.TryReceive(), std::nullopt) << c.name;
  }
}

TEST(ChannelTest, StopRequestedBeforehandEndsAtOnce) {
  Channel<int> ch(2);
  ASSERT_TRUE(ch.TrySend(1));
  std::stop_source stop;
  stop.request_stop();
  // A stopping caller neither takes queued values nor adds new ones.
  EXPECT_EQ(ch.Receive(stop.get_token()), std::nullopt);
  EXPECT_FALSE(ch.Send(2, stop.get_token()));
  EXPECT_EQ(ch.Size(), 1u);
}

TEST(ChannelTest, BlockedSendProceedsWhenRoomAppears) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  std::promise<bool> result;
  auto done = result.get_future();
  std::jthread t([&] { result.set_value(ch.Send(2)); });
  EXPECT_EQ(ch.Receive(), 1);
  ASSERT_EQ(done.wait_for(kWake), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_EQ(ch.Receive(), 2);
}

TEST(ChannelTest, HandOverDeliversDirectly) {
  Channel<int> ch(0);
  // Nobody is receiving, so there is no room at all.
  EXPECT_FALSE(ch.TrySend(1));
  EXPECT_EQ(ch.Size(), 0u);

  std::promise<bool> result;
  auto done = result.get_future();
  std::jthread sender([&] {
    bool ok = true;
    for (int i = 0; i < 100; ++i) ok = ch.Send(i) && ok;
    result.set_value(ok);
  });
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(ch.Receive(), i);
  }
  ASSERT_EQ(done.wait_for(kWake), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

TEST(ChannelTest, ManyProducersAndConsumersDeliverEachValueOnce) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 5000;
  Channel<int> ch(8);
  std::vector<std::vector<int>> got(kConsumers);
  {
    std::vector<std::jthread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&, c] {
        while (auto v = ch.Receive()) got[c].push_back(*v);
      });
    }
    {
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
          for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(ch.Send(p * kPerProducer + i));
        });
      }
    }
    ch.Close();
  }
  std::multiset<int> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kProducers * kPerProducer));
  int want = 0;
  for (int v : all) EXPECT_EQ(v, want++);
}

TEST(ChannelTest, TrySendSomeTakesWhatFitsInOrder) {
  Channel<int> ch(5);
  ASSERT_TRUE(ch.TrySend(0));
  std::vector<int> batch{1, 2, 3, 4, 5, 6};
  EXPECT_EQ(ch.TrySendSome(batch), 4u);
  EXPECT_EQ(ch.TrySendSome(std::span<int>(batch).subspan(4)), 0u) << "full";
  std::vector<int> out;
  ASSERT_TRUE(ch.ReceiveSome(out, 3));
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2}));
  ASSERT_TRUE(ch.ReceiveSome(out, 100));
  EXPECT_EQ(out, (std::vector<int>{3, 4}));
  ch.Close();
  EXPECT_EQ(ch.TrySendSome(batch), 0u) << "closed";
  EXPECT_FALSE(ch.ReceiveSome(out, 100));
  EXPECT_TRUE(out.empty());
}

// A receive with a deadline: an empty take once the deadline passes with the
// channel open and empty, the values when some come first (also from a
// sender that arrives while it waits), false once closed and drained or
// stopped.
TEST(ChannelTest, ReceiveSomeUntilEndsEmptyAtItsDeadline) {
  using namespace std::chrono_literals;
  Channel<int> ch(8);
  std::vector<int> out{99};
  auto soon = [] { return std::chrono::steady_clock::now() + 20ms; };
  EXPECT_TRUE(ch.ReceiveSomeUntil(out, 4, soon()));
  EXPECT_TRUE(out.empty());

  ASSERT_TRUE(ch.TrySend(1));
  ASSERT_TRUE(ch.TrySend(2));
  ASSERT_TRUE(ch.ReceiveSomeUntil(out, 4, soon()));
  EXPECT_EQ(out, (std::vector<int>{1, 2}));

  std::jthread sender([&] {
    std::this_thread::sleep_for(10ms);
    ch.TrySend(3);
  });
  ASSERT_TRUE(ch.ReceiveSomeUntil(out, 4, std::chrono::steady_clock::now() + kWake));
  EXPECT_EQ(out, (std::vector<int>{3}));
  sender.join();

  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(ch.ReceiveSomeUntil(out, 4, soon(), stop.get_token()));
  ch.Close();
  EXPECT_FALSE(ch.ReceiveSomeUntil(out, 4, soon()));
}

// A batch larger than the channel goes in as room appears, in order, while a
// batch receiver drains it; closing ends a sender still waiting.
TEST(ChannelTest, SendAllWaitsForRoomAndReceiveSomeDrains) {
  constexpr int kValues = 10000;
  Channel<int> ch(64);
  std::vector<int> values(kValues);
  for (int i = 0; i < kValues; ++i) values[i] = i;
  std::promise<bool> result;
  auto done = result.get_future();
  std::jthread sender([&] { result.set_value(ch.SendAll(values)); });
  std::vector<int> got, out;
  while (got.size() < kValues && ch.ReceiveSome(out, 50)) {
    EXPECT_LE(out.size(), 50u);
    got.insert(got.end(), out.begin(), out.end());
  }
  ASSERT_EQ(done.wait_for(kWake), std::future_status::ready);
  EXPECT_TRUE(done.get());
  ASSERT_EQ(got.size(), static_cast<size_t>(kValues));
  for (int i = 0; i < kValues; ++i) ASSERT_EQ(got[i], i);

  std::vector<int> more(100, 7);
  std::promise<bool> blocked;
  auto ended = blocked.get_future();
  std::jthread waiting([&] { blocked.set_value(ch.SendAll(more)); });
  ASSERT_TRUE(ch.ReceiveSome(out, 1));  // the sender has filled the channel
  ch.Close();
  ASSERT_EQ(ended.wait_for(kWake), std::future_status::ready);
  EXPECT_FALSE(ended.get());
}

// A waker subscribed to several channels hears of a value in any of them and
// of a close, also of what came before the wait; after Unsubscribe it hears
// nothing more. A send that fails leaves the value with the sender.
TEST(ChannelTest, WakerAndKeepingSends) {
  Channel<std::string> a(1), b(1);
  auto w = std::make_shared<Waker>();
  a.Subscribe(w);
  b.Subscribe(w);
  const auto soon = [] { return std::chrono::steady_clock::now() + 50ms; };
  EXPECT_FALSE(w->WaitUntil({}, soon()));

  std::thread sender([&] { b.TrySend("x"); });
  EXPECT_TRUE(w->WaitUntil({}, std::chrono::steady_clock::now() + kWake));
  sender.join();
  EXPECT_EQ(b.TryReceive(), "x");

  a.Close();
  EXPECT_TRUE(w->WaitUntil({}, soon()));
  b.Unsubscribe(w.get());
  EXPECT_TRUE(b.TrySend("y"));
  EXPECT_FALSE(w->WaitUntil({}, soon()));

  std::string keep = "z";
  EXPECT_FALSE(b.TrySendKeep(keep));
  EXPECT_EQ(keep, "z");
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(b.SendKeep(keep, stop.get_token()));
  EXPECT_EQ(keep, "z");
  EXPECT_EQ(b.TryReceive(), "y");
  EXPECT_TRUE(b.SendKeep(keep));
  EXPECT_EQ(b.TryReceive(), "z");
}

// Napping receivers leave single values to their timer, are woken early once
// `wakeAt` values wait, and a close ends a nap at once.
TEST(ChannelTest, NappingReceiverWakesForABacklogAndTheClose) {
  Channel<int> ch(100);
  ch.NapBetweenValues(60s, 3);
  Channel<std::vector<int>> got(16);
  auto heard = std::make_shared<Waker>();
  got.Subscribe(heard);
  std::promise<void> ended;
  auto receiverEnded = ended.get_future();
  std::jthread receiver([&](std::stop_token st) {
    std::vector<int> out;
    while (ch.ReceiveSome(out, 10, st)) got.TrySend(out);
    ended.set_value();
  });
  const auto within = [](auto d) { return std::chrono::steady_clock::now() + d; };

  // Nothing has come yet, so the receiver sleeps rather than naps: the
  // first value wakes it.
  ASSERT_TRUE(ch.TrySend(1));
  ASSERT_TRUE(heard->WaitUntil({}, within(kWake)));
  EXPECT_EQ(got.TryReceive(), std::vector<int>{1});

  // Now it naps: two values wait for its timer, the third wakes it.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(ch.TrySend(2));
  ASSERT_TRUE(ch.TrySend(3));
  EXPECT_FALSE(heard->WaitUntil({}, within(100ms)));
  ASSERT_TRUE(ch.TrySend(4));
  ASSERT_TRUE(heard->WaitUntil({}, within(kWake)));
  EXPECT_EQ(got.TryReceive(), (std::vector<int>{2, 3, 4}));

  ch.Close();
  EXPECT_EQ(receiverEnded.wait_for(kWake), std::future_status::ready);
}

// Values sent singly, some closer together than a nap and some farther
// apart, by several senders to several receivers: each arrives once, before
// any close (a value left with every receiver asleep would never arrive).
TEST(ChannelTest, NappingReceiversStrandNoValue) {
  constexpr int kSenders = 4, kEach = 200;
  Channel<int> ch(1000);
  ch.NapBetweenValues(1ms, 4);
  std::mutex mu;
  std::multiset<int> got;
  std::vector<std::jthread> receivers;
  for (int r = 0; r < 3; ++r) {
    receivers.emplace_back([&](std::stop_token st) {
      std::vector<int> out;
      while (ch.ReceiveSome(out, 8, st)) {
        std::lock_guard lock(mu);
        got.insert(out.begin(), out.end());
      }
    });
  }
  {
    std::vector<std::jthread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&ch, s] {
        for (int i = 0; i < kEach; ++i) {
          ASSERT_TRUE(ch.TrySend(s * kEach + i));
          if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds((i * 37 + s) % 3000));
        }
      });
    }
  }
  const auto until = std::chrono::steady_clock::now() + kWake;
  size_t n = 0;
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(mu);
      n = got.size();
    }
    if (n == kSenders * kEach) break;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(n, static_cast<size_t>(kSenders * kEach));
  for (int v = 0; v < kSenders * kEach; ++v) EXPECT_EQ(got.count(v), 1u) << v;
  ch.Close();
}

}  // namespace
}  // namespace corvane::common
