#include "queue/confirmation_queue.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "ops/metrics.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/small_filesystem.h"

namespace corvane::queue {
namespace {

using corvane::testing::LogCapture;
using corvane::testing::TempDir;

std::string Msg(int i) { return "m" + std::to_string(i); }

std::shared_ptr<ConfirmationQueue> Open(const std::string& dir, int64_t max = 0) {
  auto q = ConfirmationQueue::Init(dir, max, std::chrono::milliseconds(0));
  EXPECT_TRUE(q.has_value()) << (q ? "" : q.error().Text());
  return q ? *q : nullptr;
}

void Fill(ConfirmationQueue& q, int from, int to) {
  for (int i = from; i < to; ++i) q.EnqueueToExchange(Msg(i), i % 2 ? "ex" : "");
}

std::string Next(ConfirmationQueue& q) {
  auto m = q.Dequeue();
  if (!m) return "error: " + m.error().Text();
  return m->Message;
}

TEST(LocateQueue, NameAndParentFromSetting) {
  struct Case {
    const char* setting;
    const char* name;
    const char* parent;
  } cases[] = {
      {"/var/spool/xrootd-monitoring-corvane/queue", "queue", "/var/spool/xrootd-monitoring-corvane"},
      {"/a/b/", "b", "/a/b"},
      {"/a/b//", "b", "/a/b"},
      {"/a//b", "b", "/a"},
      {"/q", "q", "/"},
      {"queue", "queue", "."},
      {"", ".", "."},
      {"///", "/", "/"},
      {"a/./b/../c/q", "q", "a/c"},
      {"../q", "q", ".."},
      {"/../x/q", "q", "/x"},
  };
  for (const auto& c : cases) {
    QueueLocation loc = LocateQueue(c.setting);
    EXPECT_EQ(loc.name, c.name) << c.setting;
    EXPECT_EQ(loc.parent, c.parent) << c.setting;
  }
}

// Memory holds up to 99; the 100th spills all to disk; a removal that finds
// 50 or fewer on disk moves them all back. Order stays FIFO throughout.
TEST(ConfirmationQueue, MemoryDiskTransitions) {
  struct Case {
    int enqueued;
    int dequeued;
    ConfirmationQueue::Counts want;
  } cases[] = {
      {99, 0, {0, 0, 99, false}},
      {100, 0, {0, 100, 0, true}},
      {101, 0, {0, 101, 0, true}},
      {100, 49, {0, 51, 0, true}},
      {100, 50, {0, 50, 0, true}},  // the 50th removal found 51 on disk
      {100, 51, {0, 0, 49, false}},  // the 51st found 50: all back to memory
      {120, 70, {0, 50, 0, true}},
      {120, 71, {0, 0, 49, false}},
      {150, 0, {0, 150, 0, true}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto q = Open(dir.Sub("q"));
    ASSERT_TRUE(q);
    Fill(*q, 0, c.enqueued);
    for (int i = 0; i < c.dequeued; ++i) ASSERT_EQ(Next(*q), Msg(i)) << c.enqueued << "/" << i;
    auto got = q->Snapshot();
    EXPECT_EQ(got.inflight, c.want.inflight) << c.enqueued << "/" << c.dequeued;
    EXPECT_EQ(got.disk, c.want.disk) << c.enqueued << "/" << c.dequeued;
    EXPECT_EQ(got.memory, c.want.memory) << c.enqueued << "/" << c.dequeued;
    EXPECT_EQ(got.usingDisk, c.want.usingDisk) << c.enqueued << "/" << c.dequeued;
    EXPECT_EQ(q->Size(), c.enqueued - c.dequeued);
    // The rest comes out in order, exchanges intact.
    for (int i = c.dequeued; i < c.enqueued; ++i) {
      auto m = q->Dequeue();
      ASSERT_TRUE(m) << m.error().Text();
      ASSERT_EQ(m->Message, Msg(i));
      ASSERT_EQ(m->Exchange, i % 2 ? "ex" : "");
    }
    EXPECT_EQ(q->Size(), 0);
  }
}

TEST(ConfirmationQueue, InflightServedFirstNewestHandBackFirst) {
  TempDir dir;
  auto q = Open(dir.Sub("q"));
  ASSERT_TRUE(q);
  Fill(*q, 0, 3000);
  q->SaveInFlight({{"a1", "x"}, {"a2", ""}});
  q->SaveInFlight({{"b1", "y"}});
  q->SaveInFlight({});
  EXPECT_EQ(q->Size(), 3003);
  auto b1 = q->Dequeue();
  ASSERT_TRUE(b1);
  EXPECT_EQ(*b1, (MessageStruct{"b1", "y"}));
  EXPECT_EQ(Next(*q), "a1");
  EXPECT_EQ(Next(*q), "a2");
  EXPECT_EQ(Next(*q), "m0");
  // A hand-back in the middle of a drain jumps ahead of the backlog again.
  q->SaveInFlight({{"c1", ""}});
  EXPECT_EQ(Next(*q), "c1");
  EXPECT_EQ(Next(*q), "m1");
}

TEST(ConfirmationQueue, BoundDropsOldestWarnsOncePerEpisode) {
  LogCapture logs;
  const std::string warning =
      "Queue is full at 10 messages (queue_max_messages); dropping the oldest until it drains";
  TempDir dir;
  auto q = Open(dir.Sub("q"), 10);
  ASSERT_TRUE(q);
  const uint64_t dropped0 = ops::M().queue_dropped.Value();

  Fill(*q, 0, 10);
  EXPECT_EQ(logs.Sink().Count(warning), 0);
  EXPECT_EQ(ops::M().queue_dropped.Value() - dropped0, 0u);

  struct Step {
    int add_from, add_to, take;  // enqueue [from, to), then dequeue `take`
    int64_t want_size;
    uint64_t want_dropped;
    int want_warnings;
    const char* want_head;  // next message after the step (not dequeued)
  } steps[] = {
      {10, 11, 0, 10, 1, 1, "m1"},   // first overflow: warns, drops m0
      {11, 12, 0, 10, 2, 1, "m2"},   // same episode: no second warning
      {12, 13, 5, 5, 3, 1, "m8"},    // drain below the bound
      {13, 14, 0, 6, 3, 1, "m8"},    // an add at or below the bound ends the episode
      {14, 19, 0, 10, 4, 2, "m9"},   // overflow again: a second warning
  };
  std::vector<std::string> taken;
  for (const auto& s : steps) {
    Fill(*q, s.add_from, s.add_to);
    for (int i = 0; i < s.take; ++i) taken.push_back(Next(*q));
    EXPECT_EQ(q->Size(), s.want_size) << s.add_from;
    EXPECT_EQ(ops::M().queue_dropped.Value() - dropped0, s.want_dropped) << s.add_from;
    EXPECT_EQ(logs.Sink().Count(warning), s.want_warnings) << s.add_from;
  }
  EXPECT_EQ(taken, (std::vector<std::string>{"m3", "m4", "m5", "m6", "m7"}));
  EXPECT_EQ(Next(*q), "m9");
}

TEST(ConfirmationQueue, BoundDropsInflightFirst) {
  LogCapture logs;
  TempDir dir;
  auto q = Open(dir.Sub("q"), 10);
  ASSERT_TRUE(q);
  const uint64_t dropped0 = ops::M().queue_dropped.Value();
  Fill(*q, 0, 9);
  q->SaveInFlight({{"i1", ""}, {"i2", ""}});
  EXPECT_EQ(q->Size(), 11);  // hand-backs are not bounded
  Fill(*q, 9, 10);           // size 12: two over the bound
  EXPECT_EQ(ops::M().queue_dropped.Value() - dropped0, 2u);
  EXPECT_EQ(q->Size(), 10);
  EXPECT_EQ(q->Snapshot().inflight, 0);
  EXPECT_EQ(Next(*q), "m0");
}

TEST(ConfirmationQueue, WakeDrainsThenInterrupts) {
  TempDir dir;
  auto q = Open(dir.Sub("q"));
  ASSERT_TRUE(q);
  Fill(*q, 0, 5);
  q->Wake();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Next(*q), Msg(i));
  for (int i = 0; i < 2; ++i) {
    auto m = q->Dequeue();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Text(), "queue wait interrupted for shutdown");
    EXPECT_TRUE(m.error().Is(kErrInterrupted));
  }
}

// A consumer blocked on an empty queue is released by a message, by Wake,
// and by its stop token.
TEST(ConfirmationQueue, BlockedConsumerReleased) {
  struct Case {
    const char* name;
    std::function<void(ConfirmationQueue&, std::stop_source&)> release;
    std::string want;
  } cases[] = {
      {"message", [](ConfirmationQueue& q, std::stop_source&) { q.Enqueue("hello"); }, "hello"},
      {"hand-back", [](ConfirmationQueue& q, std::stop_source&) { q.SaveInFlight({{"back", ""}}); }, "back"},
      {"wake", [](ConfirmationQueue& q, std::stop_source&) { q.Wake(); },
       "error: queue wait interrupted for shutdown"},
      {"stop", [](ConfirmationQueue&, std::stop_source& s) { s.request_stop(); },
       "error: queue wait interrupted for shutdown"},
      {"close", [](ConfirmationQueue& q, std::stop_source&) { (void)q.Close(); }, "error: queue is closed"},
  };
  for (auto& c : cases) {
    TempDir dir;
    auto q = Open(dir.Sub("q"));
    ASSERT_TRUE(q);
    std::stop_source stop;
    std::atomic<bool> waiting{false};
    std::string got;
    std::thread consumer([&] {
      waiting = true;
      auto m = q->Dequeue(stop.get_token());
      got = m ? m->Message : "error: " + m.error().Text();
    });
    while (!waiting) std::this_thread::yield();
    c.release(*q, stop);
    consumer.join();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// What a restart serves: hand-backs first (the latest first), then what was
// taken and never confirmed, in its old place, then the rest of the backlog.
// Confirmed messages never come back, in whatever order they were confirmed.
TEST(ConfirmationQueue, CloseAndReopenServesAllButTheConfirmed) {
  struct Case {
    int backlog;       // messages enqueued before Close
    int taken;         // dequeued before Close
    const char* confirm;  // per taken message: 'c' confirmed, 'h' handed back, '-' neither
    int returned;      // fresh hand-backs saved before Close
  } cases[] = {
      {30, 0, "", 0},         {30, 0, "", 2},
      {99, 10, "cccccccccc", 0},
      {99, 10, "----------", 0},  // taken, unconfirmed: all come back
      {250, 6, "c-c-hc", 3},      // out of order, mixed, in disk mode
      {250, 195, "", 1},          // 195 unconfirmed from a disk backlog
      {120, 71, "", 0},           // the 71st removal moved the backlog to memory
      {0, 0, "", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.backlog) + "/" + std::to_string(c.taken) + "/" + c.confirm);
    LogCapture logs(ops::Level::Info);
    TempDir dir;
    std::vector<std::string> want;  // what the next run must serve, in order
    {
      auto q = Open(dir.Sub("q"));
      ASSERT_TRUE(q);
      Fill(*q, 0, c.backlog);
      std::vector<MessageStruct> taken, back;
      for (int i = 0; i < c.taken; ++i) {
        auto m = q->Dequeue();
        ASSERT_TRUE(m);
        ASSERT_EQ(m->Message, Msg(i));
        taken.push_back(*m);
      }
      EXPECT_EQ(q->Size(), c.backlog - c.taken);
      EXPECT_EQ(q->Snapshot().unconfirmed, c.taken);
      std::vector<std::string> kept;
      for (int i = 0; i < c.taken; ++i) {
        char what = i < static_cast<int>(std::strlen(c.confirm)) ? c.confirm[i] : '-';
        if (what == 'c') q->Confirm(taken[static_cast<size_t>(i)].Custody);
        if (what == 'h') back.push_back(taken[static_cast<size_t>(i)]);
        if (what == '-') kept.push_back(Msg(i));
      }
      for (int i = 0; i < c.returned; ++i) back.push_back({"f" + std::to_string(i), "fx"});
      q->SaveInFlight(back);
      for (const auto& m : back) want.push_back(m.Message);
      want.insert(want.end(), kept.begin(), kept.end());
      for (int i = c.taken; i < c.backlog; ++i) want.push_back(Msg(i));
      ASSERT_TRUE(q->Close());
    }
    auto q = Open(dir.Sub("q"));
    ASSERT_TRUE(q);
    const int handed = static_cast<int>(std::count(c.confirm, c.confirm + std::strlen(c.confirm), 'h')) + c.returned;
    EXPECT_EQ(q->Size(), static_cast<int64_t>(want.size()));
    EXPECT_EQ(q->Snapshot().usingDisk, want.size() > static_cast<size_t>(handed));
    EXPECT_EQ(logs.Sink().Count(std::to_string(handed) + " messages saved at the last shutdown will be sent first"),
              handed > 0 ? 1 : 0);
    std::vector<std::string> got;
    for (size_t i = 0; i < want.size(); ++i) {
      auto m = q->Dequeue();
      ASSERT_TRUE(m) << m.error().Text();
      got.push_back(m->Message);
      if (m->Message.starts_with("m")) {
        ASSERT_EQ(m->Exchange, std::stoi(m->Message.substr(1)) % 2 ? "ex" : "");
      }
      if (i == static_cast<size_t>(handed) && want.size() - handed <= ConfirmationQueue::kLowWater) {
        // The first removal after a restart moves a short backlog to memory.
        EXPECT_FALSE(q->Snapshot().usingDisk);
      }
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(q->Size(), 0);
  }
}

// Only a message the queue holds for its consumer can be confirmed: a
// repeated confirm, a confirm of the original of a hand-back and a default id
// change nothing; the hand-back's own copy is confirmed through its new id.
TEST(ConfirmationQueue, ConfirmOnlyReleasesWhatIsHeld) {
  TempDir dir;
  {
    auto q = Open(dir.Sub("q"));
    ASSERT_TRUE(q);
    Fill(*q, 0, 3);
    auto m0 = q->Dequeue();
    auto m1 = q->Dequeue();
    ASSERT_TRUE(m0 && m1);
    q->Confirm(m1->Custody);
    q->Confirm(m1->Custody);
    q->SaveInFlight({*m0});
    q->Confirm(m0->Custody);  // the original left with the hand-back
    q->Confirm(CustodyId());
    EXPECT_EQ(q->Size(), 2);  // the copy of m0, and m2
    auto copy = q->Dequeue();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->Message, "m0");
    EXPECT_FALSE(copy->Custody == m0->Custody);
    q->SaveInFlight({*copy});  // handed back again: still once, still first
    EXPECT_EQ(q->Snapshot().unconfirmed, 0);
    ASSERT_TRUE(q->Close());
  }
  auto q = Open(dir.Sub("q"));
  ASSERT_TRUE(q);
  EXPECT_EQ(Next(*q), "m0");
  auto m2 = q->Dequeue();
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->Message, "m2");
  EXPECT_EQ(q->Size(), 0);
  q->Confirm(m2->Custody);
  ASSERT_TRUE(q->Close());
  auto again = Open(dir.Sub("q"));
  ASSERT_TRUE(again);
  EXPECT_EQ(Next(*again), "m0");  // never confirmed
  EXPECT_EQ(again->Size(), 0);
}

// Confirmed messages leave the disk without a Close: at once when a batch has
// gathered, and soon after the last confirm when the consumer is idle.
TEST(ConfirmationQueue, ConfirmedMessagesLeaveTheDisk) {
  for (int n : {static_cast<int>(ConfirmationQueue::kRemoveBatch), 40}) {
    SCOPED_TRACE(n);
    TempDir dir;
    auto q = Open(dir.Sub("q"));
    ASSERT_TRUE(q);
    Fill(*q, 0, n + 5);
    std::vector<CustodyId> ids;
    for (int i = 0; i < n; ++i) {
      auto m = q->Dequeue();
      ASSERT_TRUE(m);
      ids.push_back(m->Custody);
    }
    std::stop_source idle;
    std::jthread consumer;
    if (n < static_cast<int>(ConfirmationQueue::kRemoveBatch)) {
      for (int i = 0; i < 5; ++i) ASSERT_TRUE(q->Dequeue());  // the rest stay unconfirmed
      consumer = std::jthread([&] { (void)q->Dequeue(idle.get_token()); });
    }
    q->Confirm(ids);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (q->Snapshot().stored != 5 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(q->Snapshot().stored, 5);
    idle.request_stop();
  }
}

// The bound drops messages for good: they do not come back after a restart.
TEST(ConfirmationQueue, DroppedMessagesLeaveTheDisk) {
  LogCapture logs;
  TempDir dir;
  {
    auto q = Open(dir.Sub("q"), 10);
    ASSERT_TRUE(q);
    Fill(*q, 0, 130);
    ASSERT_TRUE(q->Close());
  }
  auto q = Open(dir.Sub("q"));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Size(), 10);
  EXPECT_EQ(Next(*q), "m120");
}

TEST(ConfirmationQueue, TrailingSlashPutsQueueOneLevelDeeper) {
  TempDir dir;
  std::filesystem::create_directory(dir.Sub("q"));
  for (const char* setting : {"q", "q/"}) {
    auto q = Open(dir.Sub(setting));
    ASSERT_TRUE(q);
    q->Enqueue(std::string("from ") + setting);
    ASSERT_TRUE(q->Close());
  }
  EXPECT_TRUE(std::filesystem::exists(dir.Sub("q/queue.db")));
  EXPECT_TRUE(std::filesystem::exists(dir.Sub("q/q/queue.db")));
  EXPECT_TRUE(std::filesystem::exists(dir.Sub("q-inflight/queue.db")));
  EXPECT_TRUE(std::filesystem::exists(dir.Sub("q/q-inflight/queue.db")));
  for (const char* setting : {"q", "q/"}) {
    auto q = Open(dir.Sub(setting));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->Size(), 1) << setting;
    EXPECT_EQ(Next(*q), std::string("from ") + setting);
  }
}

void WriteFile(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void MakeForeignDatabase(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE accounts(name TEXT); INSERT INTO accounts VALUES('alice')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}

// Never start empty over something that is not our queue.
TEST(ConfirmationQueue, InitRejectsWhatIsNotAQueue) {
  const std::string garbage = "this is not a database, it is someone's data\n";
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> prepare;
    std::string setting;  // relative to the temp dir
    std::string want;     // with @ standing for the temp dir
    const char* label;
    const char* untouched;  // a file that must keep its bytes
  } cases[] = {
      {"missing parent", [](const TempDir&) {}, "no/such/q",
       "failed to create queue directory @/no/such/q: No such file or directory", "Failed to create queue:", nullptr},
      {"garbage main", [&](const TempDir& d) { WriteFile(d.Sub("q/queue.db"), garbage + std::string(4096, 'x')); },
       "q", "failed to read queue @/q/queue.db: file is not a database", "Failed to create queue:", "q/queue.db"},
      {"garbage in-flight",
       [&](const TempDir& d) { WriteFile(d.Sub("q-inflight/queue.db"), garbage + std::string(4096, 'x')); }, "q",
       "failed to read queue @/q-inflight/queue.db: file is not a database",
       "Failed to create the in-flight queue:", "q-inflight/queue.db"},
      {"foreign sqlite", [](const TempDir& d) { MakeForeignDatabase(d.Sub("q/queue.db")); }, "q",
       "failed to open queue @/q/queue.db: file is not a queue database", "Failed to create queue:", "q/queue.db"},
      {"queue directory is a file", [&](const TempDir& d) { WriteFile(d.Sub("q"), garbage); }, "q",
       "queue directory @/q is not a directory", "Failed to create queue:", "q"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    c.prepare(dir);
    std::string before = c.untouched ? ReadFile(dir.Sub(c.untouched)) : "";
    auto q = ConfirmationQueue::Init(dir.Sub(c.setting), 0, std::chrono::milliseconds(0));
    ASSERT_FALSE(q) << c.name;
    std::string want = c.want;
    want.replace(want.find('@'), 1, dir.Path());
    EXPECT_EQ(q.error().Text(), want) << c.name;
    EXPECT_EQ(ConfirmationQueue::InitFailureLabel(q.error()), c.label) << c.name;
    if (c.untouched) {
      EXPECT_TRUE(ReadFile(dir.Sub(c.untouched)) == before) << c.name << ": file changed";
    }
  }
}

// A queue written by the earlier layout, which removed items by moving a head
// pointer over them: the rows below the head are gone, the rest is served,
// hand-backs first, and the queue goes on in the new layout.
TEST(ConfirmationQueue, OpensAQueueOfTheEarlierLayout) {
  TempDir dir;
  auto make = [](const std::string& path, int64_t head, std::vector<std::pair<int64_t, std::string>> rows) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    std::string sql =
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE items(id INTEGER PRIMARY KEY, exchange TEXT NOT NULL, payload BLOB NOT NULL);"
        "CREATE TABLE head(k INTEGER PRIMARY KEY CHECK (k = 0), id INTEGER NOT NULL);"
        "PRAGMA application_id=1129399601;"
        "INSERT INTO head VALUES(0, " + std::to_string(head) + ");";
    for (const auto& [id, payload] : rows) {
      sql += "INSERT INTO items VALUES(" + std::to_string(id) + ", 'ex', '" + payload + "');";
    }
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  };
  make(dir.Sub("q/queue.db"), 3, {{1, "gone1"}, {2, "gone2"}, {3, "m3"}, {4, "m4"}, {5, "m5"}});
  make(dir.Sub("q-inflight/queue.db"), -1, {{-2, "gone"}, {-1, "i1"}, {0, "i2"}});
  {
    auto q = Open(dir.Sub("q"));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->Size(), 5);
    std::vector<std::string> got;
    for (int i = 0; i < 3; ++i) {
      auto m = q->Dequeue();
      ASSERT_TRUE(m);
      got.push_back(m->Message);
      q->Confirm(m->Custody);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"i1", "i2", "m3"}));
    q->Enqueue("m6");
    ASSERT_TRUE(q->Close());
  }
  auto q = Open(dir.Sub("q"));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Size(), 3);
  EXPECT_EQ(Next(*q), "m4");
  EXPECT_EQ(Next(*q), "m5");
  EXPECT_EQ(Next(*q), "m6");
}

TEST(ConfirmationQueue, SecondOpenOfALiveQueueFails) {
  TempDir dir;
  auto first = Open(dir.Sub("q"));
  ASSERT_TRUE(first);
  Fill(*first, 0, 120);
  auto second = ConfirmationQueue::Init(dir.Sub("q"), 0, std::chrono::milliseconds(0));
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Text().find("database is locked"), std::string::npos) << second.error().Text();
  EXPECT_EQ(first->Size(), 120);
  EXPECT_EQ(Next(*first), "m0");
}

TEST(ConfirmationQueue, UseAfterCloseFailsLoudly) {
  LogCapture logs;
  TempDir dir;
  auto q = Open(dir.Sub("q"));
  ASSERT_TRUE(q);
  Fill(*q, 0, 3);
  ASSERT_TRUE(q->Close());
  q->Enqueue("late");
  EXPECT_EQ(logs.Sink().Count("Failed to enqueue message: queue is closed"), 1);
  auto m = q->Dequeue();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(kErrClosed));
  auto again = q->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "queue is closed");
  q.reset();
  // What was there at Close is still there.
  auto reopened = Open(dir.Sub("q"));
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->Size(), 3);
}

TEST(ConfirmationQueue, ReportSizeSetsGaugeAndLogs) {
  LogCapture logs;
  TempDir dir;
  auto q = Open(dir.Sub("q"));
  ASSERT_TRUE(q);
  Fill(*q, 0, 104);
  q->SaveInFlight({{"x", ""}});
  q->ReportSize();
  EXPECT_EQ(ops::M().queue_size.Value(), 105.0);
  EXPECT_EQ(logs.Sink().Count("Queue Size: 105"), 1);
}

// The size task publishes the size on its own; waits for it without
// asserting how long it took.
TEST(ConfirmationQueue, SizeTaskPublishesTheGauge) {
  TempDir dir;
  auto q = ConfirmationQueue::Init(dir.Sub("q"), 0, std::chrono::milliseconds(1));
  ASSERT_TRUE(q);
  Fill(**q, 0, 137);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ops::M().queue_size.Value() != 137.0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(ops::M().queue_size.Value(), 137.0);
}

// Several producers, one consumer and concurrent hand-backs: nothing lost,
// nothing duplicated, each producer's messages in its own order.
TEST(ConfirmationQueue, ConcurrentProducersKeepPerProducerOrder) {
  TempDir dir;
  auto q = Open(dir.Sub("q"));
  ASSERT_TRUE(q);
  constexpr int kProducers = 4, kEach = 3000;
  std::vector<std::jthread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) q->EnqueueToExchange(std::to_string(p) + ":" + std::to_string(i), "");
    });
  }
  std::jthread handback([&] {
    for (int i = 0; i < 200; ++i) q->SaveInFlight({{"h:" + std::to_string(i), ""}});
  });
  std::map<int, int> next;
  int handbacks = 0;
  for (int got = 0; got < kProducers * kEach + 200; ++got) {
    auto m = q->Dequeue();
    ASSERT_TRUE(m) << m.error().Text();
    if (m->Message.starts_with("h:")) {
      ++handbacks;
      continue;
    }
    int p = std::stoi(m->Message.substr(0, m->Message.find(':')));
    int i = std::stoi(m->Message.substr(m->Message.find(':') + 1));
    ASSERT_EQ(i, next[p]) << "producer " << p;
    next[p] = i + 1;
  }
  EXPECT_EQ(handbacks, 200);
  EXPECT_EQ(q->Size(), 0);
}

}  // namespace
}  // namespace corvane::queue

namespace corvane::queue {
namespace {

// A batch must leave the queue exactly as the same messages enqueued one by
// one would: the same content in the same order, through the memory list,
// its spill to disk, disk mode and the bound.
TEST(ConfirmationQueue, BatchEndsWhereOneByOneEnds) {
  struct Case {
    const char* name;
    int64_t bound;
    std::vector<int> batches;  // sizes, enqueued one after the other
  };
  const Case cases[] = {
      {"within the memory list", 0, {5, 10}},
      {"a batch that spills to disk", 0, {90, 30}},
      {"batches once on disk", 0, {150, 40, 1}},
      {"a batch over the bound", 20, {15, 12}},
      {"a batch larger than the bound", 7, {3, 30}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LogCapture logs;
    auto single = Open(dir.Sub("single"), c.bound);
    auto batched = Open(dir.Sub("batched"), c.bound);
    ASSERT_TRUE(single && batched);
    const uint64_t dropped0 = ops::M().queue_dropped.Value();
    int n = 0;
    for (int size : c.batches) {
      std::vector<MessageStruct> batch;
      for (int k = 0; k < size; ++k, ++n) {
        single->EnqueueToExchange(Msg(n), n % 3 ? "ex" : "");
        batch.push_back({Msg(n), n % 3 ? "ex" : ""});
      }
      batched->EnqueueBatch(std::move(batch));
    }
    const uint64_t droppedBoth = ops::M().queue_dropped.Value() - dropped0;
    EXPECT_EQ(droppedBoth % 2, 0u);  // the same drops in each queue
    ASSERT_EQ(batched->Size(), single->Size());
    for (int64_t i = 0, size = single->Size(); i < size; ++i) {
      auto a = single->Dequeue();
      auto b = batched->Dequeue();
      ASSERT_TRUE(a && b);
      EXPECT_EQ(*b, *a) << i;
    }
    const std::string warning = "Queue is full at " + std::to_string(c.bound) +
                                " messages (queue_max_messages); dropping the oldest until it drains";
    EXPECT_EQ(logs.Sink().Count(warning), c.bound > 0 ? 2 : 0);  // once per queue
  }
}

}  // namespace
}  // namespace corvane::queue

namespace corvane::queue {
namespace {

// A disk that fills up loses the messages it refuses: each is logged and
// counted in corvane_output_write_failures{output="queue"}, and every message
// it did take is still served.
TEST(ConfirmationQueue, FullDiskCountsEveryLostMessage) {
  TempDir tmp;
  corvane::testing::SmallFileSystem small(tmp.Sub("small"), "256k");
  if (!small.mounted) GTEST_SKIP() << "cannot mount a tmpfs here (" << small.why << ")";
  LogCapture log;
  ops::Counter& failures = ops::M().output_write_failures.WithLabel("queue");
  const uint64_t before = failures.Value();
  auto q = Open((small.dir / "queue").string());
  ASSERT_TRUE(q);
  const std::string pad(2000, 'p');
  int sent = 0;
  while (failures.Value() == before && sent < 2000) {
    q->EnqueueToExchange(Msg(sent++) + pad, "");
  }
  ASSERT_GT(failures.Value(), before) << "the file system never filled up";
  // A batch on the full disk fails message by message, each counted.
  std::vector<MessageStruct> batch;
  for (int i = 0; i < 3; ++i) batch.push_back({Msg(sent++) + pad, "", {}});
  q->EnqueueBatch(std::move(batch));
  const uint64_t lost = failures.Value() - before;
  EXPECT_GE(lost, 4u);
  EXPECT_EQ(static_cast<uint64_t>(log.Sink().Count("Failed to enqueue message:")), lost);
  EXPECT_EQ(q->Size(), sent - static_cast<int64_t>(lost));
}

}  // namespace
}  // namespace corvane::queue
