#include "collector/state_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "collector/janitor.h"
#include "ops/log.h"
#include "ops/metrics.h"
#include "testing/capture_sink.h"
#include "testing/log_capture.h"

namespace corvane::collector {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // No janitor: the tests sweep by hand at chosen instants.
  StateMap<std::string> map;
  explicit Fixture(int64_t max = 0, std::chrono::milliseconds ttl = 2000ms)
      : map(ttl, max, clock) {}
};

TEST(StateMapTest, LifetimeIsMeasuredFromTheLastSet) {
  struct Case {
    const char* name;
    bool resetAt1500;
    std::chrono::milliseconds probe;
    bool found;
  };
  const Case cases[] = {
      {"found before expiry", false, 1900ms, true},
      {"found at the exact expiry instant", false, 2000ms, true},
      {"gone just after expiry", false, 2001ms, false},
      {"gone at 2.1s", false, 2100ms, false},
      {"second Set renews to 3.5s", true, 3400ms, true},
      {"renewed entry gone after 3.5s", true, 3600ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(f.map.Set("k", "v1"));
    f.clock->Advance(1500ms);
    EXPECT_TRUE(f.map.Get("k").has_value());  // reading does not renew
    if (c.resetAt1500) {
      ASSERT_TRUE(f.map.Set("k", "v2"));
    }
    f.clock->Advance(c.probe - 1500ms);
    auto v = f.map.Get("k");
    EXPECT_EQ(v.has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(*v, c.resetAt1500 ? "v2" : "v1");
    }
    // Expired or not, the entry is counted until a sweep removes it.
    EXPECT_EQ(f.map.Size(), 1u);
    EXPECT_EQ(f.map.cleanup(), c.found ? 0u : 1u);
    EXPECT_EQ(f.map.Size(), c.found ? 1u : 0u);
  }
}

TEST(StateMapTest, FullMapRefusesOnlyNewKeys) {
  Fixture f(2);
  ASSERT_TRUE(f.map.Set("a", "1"));
  ASSERT_TRUE(f.map.Set("b", "2"));
  EXPECT_FALSE(f.map.Set("c", "3"));
  EXPECT_FALSE(f.map.Get("c").has_value());
  EXPECT_TRUE(f.map.Set("a", "1bis"));  // existing key: replaced and renewed
  EXPECT_EQ(*f.map.Get("a"), "1bis");

  // Expired entries still occupy room until swept.
  f.clock->Advance(2100ms);
  EXPECT_FALSE(f.map.Set("c", "3"));
  EXPECT_EQ(f.map.cleanup(), 2u);
  EXPECT_TRUE(f.map.Set("c", "3"));

  // Delete frees room; deleting an absent key does nothing.
  f.map.Delete("nope");
  EXPECT_EQ(f.map.Size(), 1u);
  ASSERT_TRUE(f.map.Set("d", "4"));
  EXPECT_FALSE(f.map.Set("e", "5"));
  f.map.Delete("c");
  EXPECT_TRUE(f.map.Set("e", "5"));
}

// A full map counts each new key it refuses, and warns at the 1st, 10th,
// 100th ... refusal, counted over every map that shares the counter (the same
// map of each correlation shard). Updates of keys it holds are no refusals.
// The two maps here share their counter and their limit as shards do.
TEST(StateMapTest, FullMapCountsRefusedKeysAndWarnsAtPowersOfTen) {
  auto clock = std::make_shared<ManualClock>();
  ops::Counter refused;
  auto entries = std::make_shared<std::atomic<int64_t>>(0);
  // The sink reads the map as each line is written: a line written under the
  // map's lock would fail on it (the lock is not re-entrant).
  struct ReadingSink : corvane::testing::CaptureSink {
    std::function<void()> onWrite;
    void Write(std::string_view line) override {
      if (onWrite) onWrite();
      CaptureSink::Write(line);
    }
  };
  auto sink = std::make_shared<ReadingSink>();
  corvane::testing::LogCapture log(ops::Level::Warning, sink);
  StateMap<std::string> a(2000ms, 2, clock, entries, {"files", &refused});
  StateMap<std::string> b(2000ms, 2, clock, entries, {"files", &refused});
  std::vector<size_t> sizesSeen;
  sink->onWrite = [&] { sizesSeen.push_back(a.Size() + b.Size()); };

  const std::string warning = "level=warning msg=\"State map full: refused a new key\" map=files "
                              "max_entries=2 refused=";
  struct Step {
    const char* name;
    StateMap<std::string>* map;
    std::vector<std::string> keys;  // each Set in turn
    bool stored;                    // what every Set of the step returns
    uint64_t refusedAfter;
    std::vector<int> warnedAt;      // the refusal counts warned about so far
  };
  const Step steps[] = {
      {"room for two keys", &a, {"k1", "k2"}, true, 0, {}},
      {"the first refusal warns, in the other map too", &b, {"k3"}, false, 1, {1}},
      {"updates in a full map are no refusals", &a, {"k1", "k2", "k1"}, true, 1, {1}},
      {"the 2nd to 9th refusals are counted, not logged", &a,
       {"n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9"}, false, 9, {1}},
      {"the 10th warns again", &b, {"n10"}, false, 10, {1, 10}},
      {"and the 11th does not", &b, {"n11"}, false, 11, {1, 10}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    for (const auto& k : step.keys) EXPECT_EQ(step.map->Set(k, "v"), step.stored) << k;
    EXPECT_EQ(refused.Value(), step.refusedAfter);
    std::vector<std::string> want;
    for (int n : step.warnedAt) want.push_back(warning + std::to_string(n) + "\n");
    std::vector<std::string> got;
    for (const auto& l : sink->Lines()) got.push_back(l.substr(l.find(" level=") + 1));
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(sizesSeen, (std::vector<size_t>{2, 2}));  // read while warning: the map was free

  // An expired entry still takes room until it is swept; a swept one no longer.
  clock->Advance(2100ms);
  EXPECT_FALSE(b.Set("late", "v"));
  EXPECT_EQ(refused.Value(), 12u);
  EXPECT_EQ(a.cleanup(), 2u);
  EXPECT_TRUE(b.Set("late", "v"));
  EXPECT_EQ(refused.Value(), 12u);
}

TEST(StateMapTest, UnlimitedMapGrowsAndKeepsEveryKey) {
  Fixture f(0);
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(f.map.Set("key-" + std::to_string(i), std::to_string(i)));
  EXPECT_EQ(f.map.Size(), 5000u);
  for (int i = 0; i < 5000; i += 97) EXPECT_EQ(*f.map.Get("key-" + std::to_string(i)), std::to_string(i));
  for (int i = 0; i < 5000; i += 2) f.map.Delete("key-" + std::to_string(i));
  EXPECT_EQ(f.map.Size(), 2500u);
  EXPECT_FALSE(f.map.Get("key-10").has_value());
  EXPECT_TRUE(f.map.Get("key-11").has_value());
}

// Growth moves entries over a few buckets per write, so at most moments
// some keys still live in the previous table: every operation must find
// them there, and a sweep must still expire them.
TEST(StateMapTest, EveryOperationSeesKeysWhileTheTableGrows) {
  Fixture f(0);
  const int n = 70000;  // passes several doublings, stopping between two
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(f.map.Set("k" + std::to_string(i), std::to_string(i)));
    // The first keys stay reachable throughout.
    if (i % 1000 == 0) {
      ASSERT_EQ(*f.map.Get("k0"), "0") << i;
    }
  }
  for (int i = 0; i < n; ++i) ASSERT_EQ(*f.map.Get("k" + std::to_string(i)), std::to_string(i)) << i;
  for (int i = 0; i < n; i += 3) ASSERT_EQ(*f.map.Take("k" + std::to_string(i)), std::to_string(i)) << i;
  for (int i = 1; i < n; i += 3) f.map.Delete("k" + std::to_string(i));
  for (int i = 1; i < n; i += 3) ASSERT_TRUE(f.map.Set("k" + std::to_string(i), "again"));
  EXPECT_EQ(f.map.Size(), static_cast<size_t>(n - (n + 2) / 3));
  auto all = f.map.GetAll();
  EXPECT_EQ(all.size(), f.map.Size());
  EXPECT_EQ(all.count("k0"), 0u);
  EXPECT_EQ(all.at("k1"), "again");
  EXPECT_EQ(all.at("k2"), "2");
  f.clock->Advance(3s);
  EXPECT_EQ(f.map.cleanup(), all.size());
  EXPECT_EQ(f.map.Size(), 0u);
  EXPECT_TRUE(f.map.GetAll().empty());

  // A sweep that starts while a growth is still moving entries removes them
  // all the same.
  Fixture g(0);
  for (int i = 0; i < 65537 + 100; ++i) ASSERT_TRUE(g.map.Set("k" + std::to_string(i), "v"));
  g.clock->Advance(3s);
  EXPECT_EQ(g.map.cleanup(), 65637u);
  EXPECT_EQ(g.map.Size(), 0u);
}

// Each bucket keeps a summary of its chain's hashes, by which a key is
// declared absent without reading the chain. Every way an entry leaves a
// chain (take, delete, sweep, the move to a grown table) must keep that
// summary true, or a present key would be missed or stored twice. A long
// random run against a plain map, on a map that starts small and grows
// through several doublings, checks every answer.
TEST(StateMapTest, AgreesWithAPlainMapThroughEveryKindOfChange) {
  Fixture f(0, 1000ms);
  std::unordered_map<std::string, std::pair<std::string, std::chrono::milliseconds>> model;
  std::chrono::milliseconds now{0};
  uint64_t rng = 88172645463325252ull;
  auto next = [&] {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return rng;
  };
  const int keys = 6000;
  for (int step = 0; step < 200000; ++step) {
    const std::string key = "1700000000#127.0.0.1:1094-dict-" + std::to_string(next() % keys);
    const auto m = model.find(key);
    const bool live = m != model.end() && now <= m->second.second;
    switch (next() % 8) {
      case 0:
      case 1:
      case 2: {
        const std::string v = std::to_string(step);
        ASSERT_TRUE(f.map.Set(key, v));
        model[key] = {v, now + 1000ms};
        break;
      }
      case 3:
      case 4: {
        auto got = f.map.Get(key);
        ASSERT_EQ(got.has_value(), live) << key << " at step " << step;
        if (live) {
          ASSERT_EQ(*got, m->second.first);
        }
        break;
      }
      case 5: {
        auto got = f.map.Take(key);
        ASSERT_EQ(got.has_value(), live) << key << " at step " << step;
        if (live) {
          ASSERT_EQ(*got, m->second.first);
        }
        if (m != model.end()) model.erase(m);
        break;
      }
      case 6:
        f.map.Delete(key);
        if (m != model.end()) model.erase(m);
        break;
      case 7:
        // Time moves on; now and then a sweep takes what has expired.
        f.clock->Advance(1ms);
        now += 1ms;
        if (next() % 64 == 0) {
          size_t expired = std::erase_if(model, [&](const auto& e) { return e.second.second < now; });
          ASSERT_EQ(f.map.cleanup(), expired) << "at step " << step;
        }
        break;
    }
  }
  for (const auto& [key, entry] : model) {
    if (now <= entry.second) {
      EXPECT_EQ(f.map.Get(key).value_or("absent"), entry.first) << key;
    }
  }
}

// The janitor's sweeps add what they remove to the TTL-eviction count:
// entries deleted, taken or still alive are not counted.
TEST(StateMapTest, SweepsCountTheirEvictions) {
  auto clock = std::make_shared<ManualClock>();
  StateMap<std::string> map(2000ms, 0, clock);
  Janitor janitor(5ms, map);  // sweeps every 5 ms
  const uint64_t before = ops::M().ttl_evictions.Value();
  for (const char* k : {"a", "b", "c", "d", "e"}) ASSERT_TRUE(map.Set(k, "v"));
  map.Delete("d");
  ASSERT_TRUE(map.Take("e"));
  clock->Advance(1500ms);
  ASSERT_TRUE(map.Set("c", "renewed"));
  clock->Advance(1000ms);  // a and b expired, c lives until 3.5 s
  // A sweep counts what it removed once it is done, after the entries have
  // gone: wait for both.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((map.Size() > 1 || ops::M().ttl_evictions.Value() - before < 2) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(map.Size(), 1u);
  EXPECT_EQ(ops::M().ttl_evictions.Value() - before, 2u);
  EXPECT_EQ(map.cleanup(), 0u);  // nothing left to evict: the count stays
  EXPECT_EQ(ops::M().ttl_evictions.Value() - before, 2u);
}

// A user that finds the lock taken by a sweep gets it before the sweep's next
// run of buckets. The lock gives a woken waiter no turn of its own, and a
// sweep whose runs free nothing takes it straight back: without giving way,
// one call waited through hundreds or thousands of the forty sweeps' runs
// below. On a busy machine a call can also be preempted, before or after its
// wait, for some runs; never for a twentieth of them.
TEST(StateMapTest, SweepLetsAWaitingUserInBetweenItsRuns) {
  auto clock = std::make_shared<ManualClock>();
  StateMap<std::string> map(1000ms, 0, clock);
  // Entries a microsecond apart: each sweep below finds about ten expired,
  // so it walks the whole map, and nearly all of its runs free nothing.
  for (int i = 0; i < 300000; ++i) {
    ASSERT_TRUE(map.Set("k" + std::to_string(i), "v"));
    clock->Advance(1us);
  }
  clock->Advance(700ms);
  const uint64_t start = map.SweepRuns();
  std::atomic<bool> done{false};
  std::thread sweeper([&] {
    for (int i = 0; i < 40; ++i) {
      clock->Advance(10us);
      map.cleanup();
    }
    done = true;
  });
  uint64_t worst = 0;
  for (int i = 0; !done.load(); ++i) {
    const uint64_t before = map.SweepRuns();
    if (i % 2 == 0) {
      ASSERT_TRUE(map.Set("user", std::to_string(i)));
    } else {
      ASSERT_TRUE(map.Get("user"));
    }
    worst = std::max(worst, map.SweepRuns() - before);
    // A little work between calls, as a packet loop does.
    const auto until = std::chrono::steady_clock::now() + 2us;
    while (std::chrono::steady_clock::now() < until) {
    }
  }
  sweeper.join();
  const uint64_t runs = map.SweepRuns() - start;
  EXPECT_GE(runs, 40u * 100);
  EXPECT_LT(worst * 20, runs) << "one call waited while " << worst << " of " << runs << " runs passed";
}

// A sweep reads nothing until the earliest entry may have expired; then it
// walks the map and learns the next such instant from what it kept. A
// renewal only makes the bound early (a walk that removes nothing), never
// late (an expired entry left behind).
TEST(StateMapTest, SweepReadsNothingUntilAnEntryMayHaveExpired) {
  Fixture f(0, 1000ms);
  auto sweep = [&](size_t wantRemoved, bool wantWalk) {
    const uint64_t runs = f.map.SweepRuns();
    EXPECT_EQ(f.map.cleanup(), wantRemoved);
    EXPECT_EQ(f.map.SweepRuns() > runs, wantWalk);
  };
  sweep(0, false);  // empty
  ASSERT_TRUE(f.map.Set("a", "1"));
  ASSERT_TRUE(f.map.Set("b", "1"));
  f.clock->Advance(500ms);
  ASSERT_TRUE(f.map.Set("c", "1"));  // expires at 1.5 s
  sweep(0, false);
  f.clock->Advance(501ms);  // 1.001 s: a and b expired
  sweep(2, true);
  sweep(0, false);  // c is the earliest now
  ASSERT_TRUE(f.map.Set("c", "2"));  // renewed at 1.001 s: lives until 2.001 s
  f.clock->Advance(500ms);  // 1.501 s: the old bound has passed
  sweep(0, true);
  EXPECT_EQ(f.map.Get("c").value_or("absent"), "2");
  sweep(0, false);  // the walk learnt 2.001 s
  f.clock->Advance(501ms);
  sweep(1, true);
  sweep(0, false);
  EXPECT_EQ(f.map.Size(), 0u);
}

// What a sweep removes goes back to the allocator on the thread that writes
// the map (its packet loop), a few entries per write, not on the sweeping
// thread; a map nobody writes any more has it freed by its next sweep.
TEST(StateMapTest, SweptEntriesAreFreedByTheMapsWrites) {
  // Notes the thread each value is destroyed on.
  struct Freed {
    std::mutex mu;
    std::vector<std::thread::id> on;
  };
  struct Value {
    std::shared_ptr<Freed> freed;
    Value() = default;
    explicit Value(std::shared_ptr<Freed> f) : freed(std::move(f)) {}
    Value(Value&&) = default;
    Value& operator=(Value&&) = default;
    Value(const Value&) = default;
    ~Value() {
      if (!freed) return;
      std::lock_guard l(freed->mu);
      freed->on.push_back(std::this_thread::get_id());
    }
  };
  auto clock = std::make_shared<ManualClock>();
  StateMap<Value> map(2000ms, 0, clock);
  auto freed = std::make_shared<Freed>();
  constexpr int kEntries = 100;
  for (int i = 0; i < kEntries; ++i) ASSERT_TRUE(map.Set("k" + std::to_string(i), Value(freed)));
  clock->Advance(2001ms);
  auto freedOn = [&](std::thread::id t) {
    std::lock_guard l(freed->mu);
    return std::count(freed->on.begin(), freed->on.end(), t);
  };
  std::thread::id sweeper;
  std::thread([&] {
    sweeper = std::this_thread::get_id();
    EXPECT_EQ(map.cleanup(), static_cast<size_t>(kEntries));
  }).join();
  EXPECT_EQ(map.Size(), 0u);
  EXPECT_EQ(freedOn(sweeper), 0);

  // Each write frees a few; twenty writes free them all, here.
  const auto writer = std::this_thread::get_id();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(map.Set("new" + std::to_string(i), Value()));
  EXPECT_EQ(freedOn(writer), kEntries);

  // Without writes, the next sweep frees what the last one left.
  for (int i = 0; i < kEntries; ++i) ASSERT_TRUE(map.Set("k" + std::to_string(i), Value(freed)));
  clock->Advance(2001ms);
  std::thread([&] {
    sweeper = std::this_thread::get_id();
    EXPECT_EQ(map.cleanup(), static_cast<size_t>(kEntries + 20));
    EXPECT_EQ(freedOn(sweeper), 0);
    EXPECT_EQ(map.cleanup(), 0u);
    EXPECT_EQ(freedOn(sweeper), kEntries);
  }).join();
}

TEST(StateMapTest, GetAllIsASnapshotOfLiveEntries) {
  Fixture f;
  f.map.Set("old", "1");
  f.clock->Advance(1000ms);
  f.map.Set("new", "2");
  f.clock->Advance(1500ms);  // "old" expired, "new" alive
  auto all = f.map.GetAll();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all.at("new"), "2");
  f.map.Set("later", "3");
  EXPECT_EQ(all.size(), 1u);
  f.clock->Advance(5000ms);
  EXPECT_TRUE(f.map.GetAll().empty());
}

// One janitor sweeps every map it was given, whatever their values, and
// nothing after its Stop.
TEST(StateMapTest, JanitorSweepsAndStopEndsIt) {
  auto clock = std::make_shared<ManualClock>();
  StateMap<int> map(1000ms, 0, clock);
  StateMap<std::string> other(1000ms, 0, clock);
  Janitor janitor(1ms, map, other);
  map.Set("x", 1);
  other.Set("x", "1");
  other.Set("y", "2");
  clock->Advance(2000ms);
  // The janitor runs every millisecond on real time; wait for its sweep.
  for (int i = 0; i < 5000 && map.Size() + other.Size() != 0; ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(map.Size(), 0u);
  EXPECT_EQ(other.Size(), 0u);
  janitor.Stop();
  map.Set("y", 2);
  clock->Advance(2000ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(map.Size(), 1u);  // nothing sweeps after Stop
  janitor.Stop();             // a second Stop is harmless
}

}  // namespace
}  // namespace corvane::collector

namespace corvane::collector {
namespace {

// The map's buckets are the low bits of the key hash. Key families as the
// correlator builds them differ only in trailing digits (or in one inner
// byte), and each must spread evenly over the buckets: a weak mix would
// chain them and turn every lookup into a scan.
TEST(HashText, KeysDifferingInFewBytesSpreadOverBuckets) {
  const std::string server = "1700000000#[2001:db8::17]:1094";
  struct Family {
    const char* name;
    std::function<std::string(int)> key;
  };
  const Family families[] = {
      {"file ids", [&](int i) { return server + "-file-" + std::to_string(i); }},
      {"dictionary ids", [&](int i) { return server + "-dictid-" + std::to_string(i); }},
      {"short texts", [](int i) { return std::to_string(i); }},
      {"one inner byte and length", [](int i) {
         return std::string(static_cast<size_t>(1 + i % 40), 'a') + char(i / 40);
       }},
  };
  constexpr int kKeys = 1 << 14;
  constexpr size_t kBuckets = 1 << 12;  // four keys per bucket on average
  for (const auto& f : families) {
    SCOPED_TRACE(f.name);
    std::vector<int> load(kBuckets);
    std::set<uint64_t> seen;
    const int keys = f.name == std::string("one inner byte and length") ? 40 * 256 : kKeys;
    for (int i = 0; i < keys; ++i) {
      const uint64_t h = HashText(f.key(i));
      seen.insert(h);
      const uint32_t folded = static_cast<uint32_t>(h ^ (h >> 32));
      ++load[folded & (kBuckets - 1)];
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(keys)) << "full 64-bit collisions";
    // Poisson with a mean of 4 (or 2.5) puts no bucket near 20.
    EXPECT_LT(*std::max_element(load.begin(), load.end()), 20);
  }
}

}  // namespace
}  // namespace corvane::collector
