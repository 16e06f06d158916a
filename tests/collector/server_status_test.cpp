#include "collector/server_status.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ops/metrics.h"
#include "parser/packet.h"
#include "testing/file_records.h"
#include "testing/packet_bytes.h"

namespace corvane::collector {
namespace {

using testing::Buf;

struct Step {
  int seq;
  int64_t at = 100;  // seconds
};

// Sequence numbers of one stream, one after another: what is lost once the
// gaps have waited, and what is still waiting right after the last packet.
TEST(PseqGaps, CountsGapsModulo256) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    uint64_t missingAtEnd;
    uint64_t lostInTheEnd;
  };
  const std::vector<Case> cases = {
      {"in order from 0", {{0}, {1}, {2}, {3}, {4}}, 0, 0},
      {"wrap-around at 255", {{253}, {254}, {255}, {0}, {1}}, 0, 0},
      {"one gap", {{0}, {1}, {3}, {4}}, 1, 1},
      {"a gap across the wrap", {{254}, {1}, {2}}, 2, 2},
      {"three in a row lost", {{10}, {14}}, 3, 3},
      {"one behind the last is reordering", {{0}, {1}, {3}, {2}, {4}}, 0, 0},
      {"late by several", {{0}, {4}, {1}, {3}, {2}, {5}}, 0, 0},
      {"a late packet fills only its own gap", {{0}, {4}, {2}, {5}}, 2, 2},
      {"duplicates", {{5}, {6}, {6}, {7}, {7}, {7}, {8}}, 0, 0},
      {"a duplicate of a late packet", {{0}, {2}, {1}, {1}, {3}}, 0, 0},
      {"first packet is the baseline, what is behind it is not missing", {{100}, {99}, {98}, {101}}, 0, 0},
      {"a jump of 127 is loss", {{0}, {127}}, 126, 126},
      {"a jump of 128 or more is reordering", {{0}, {128}, {1}}, 0, 0},
      {"a jump of 200 is reordering", {{0}, {200}, {1}}, 0, 0},
      // A gap that waited is lost: the packet that comes later still is
      // only a late duplicate.
      {"later than the wait is lost anyway", {{0, 100}, {2, 100}, {3, 103}, {1, 103}}, 0, 1},
      {"gaps that waited add up", {{0, 100}, {2, 100}, {3, 103}, {5, 103}}, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PseqGaps g;
    int64_t last = 0;
    for (const Step& s : c.steps) {
      g.Observe(static_cast<uint8_t>(s.seq), s.at);
      last = s.at;
    }
    EXPECT_EQ(g.Missing(), c.missingAtEnd);
    g.Confirm(last + PseqGaps::kReorderWait);
    EXPECT_EQ(g.Missing(), 0u);
    EXPECT_EQ(g.Lost(), c.lostInTheEnd);
  }
}

TEST(PseqGaps, MissingWaitsForReorderingBeforeItIsLost) {
  PseqGaps g;
  g.Observe(0, 100);
  g.Observe(2, 100);
  g.Confirm(100 + PseqGaps::kReorderWait - 1);
  EXPECT_EQ(g.Lost(), 0u);
  EXPECT_EQ(g.Missing(), 1u);
  g.Confirm(100 + PseqGaps::kReorderWait);
  EXPECT_EQ(g.Lost(), 1u);
  EXPECT_EQ(g.Missing(), 0u);
}

TEST(PseqGaps, LongStreamWithEveryTenthPacketLost) {
  PseqGaps g;
  uint64_t dropped = 0;
  for (int i = 0; i < 5000; ++i) {
    if (i % 10 == 5) {
      ++dropped;
      continue;
    }
    g.Observe(static_cast<uint8_t>(i), 100 + i / 100);
  }
  g.Confirm(1000);
  EXPECT_EQ(g.Lost(), dropped);
}

constexpr uint32_t kStart = 1700000000;

Buf mapPkt(char code, uint8_t seq, uint32_t start = kStart) {
  return testing::mapPacket(code, 1, "x/u.1:2@h\n/f", seq, start);
}
Buf filePkt(uint8_t seq, uint32_t start = kStart) {
  Buf body;
  testing::zeros(body, 8);
  return testing::packet('f', body, seq, start);
}
Buf gPkt(char type, uint8_t seq, uint32_t start = kStart) {
  Buf body;
  testing::be32(body, 0);
  testing::be32(body, 0);
  testing::be64(body, (uint64_t(uint8_t(type)) << 56) | 1);
  return testing::packet('g', body, seq, start);
}

std::vector<ops::ServerStatusRow> rowsOf(const ServerStatusTable& t, int64_t now) {
  std::vector<ops::ServerStatusRow> rows;
  t.AppendRows(rows, now);
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.ServerID < b.ServerID; });
  return rows;
}

// The families of one server are counted apart, each g-stream by itself,
// and two servers (a restart is a new start time) never mix.
TEST(ServerStatusTable, FamiliesAndServersAreKeptApart) {
  ServerStatusTable t({});
  const int64_t now = 1000;
  // Interleaved as a real server sends them: the map counter runs through
  // "=", "u", "d" and "t"; "f" and each g-stream have their own.
  const std::vector<Buf> packets = {
      mapPkt('=', 0), mapPkt('u', 1), mapPkt('d', 2), filePkt(0), mapPkt('t', 3), gPkt('P', 1),
      gPkt('C', 1), filePkt(1), mapPkt('u', 4), gPkt('C', 2), gPkt('P', 2), filePkt(2),
      // A restart: a new start time, numbers from 0 again.
      mapPkt('=', 0, kStart + 60), mapPkt('u', 1, kStart + 60), filePkt(0, kStart + 60),
      // The same numbers from another port are another server.
      mapPkt('=', 200)};
  for (size_t i = 0; i < packets.size(); ++i) {
    const char* addr = i == packets.size() - 1 ? "192.0.2.1:2000" : "192.0.2.1:1000";
    ASSERT_NE(t.Received(addr, packets[i], now), nullptr);
  }
  // Now with gaps: map 4 -> 8 (3 lost), f 2 -> 5 (2 lost), g 'C' 2 -> 4 (1 lost).
  for (const Buf& p : {mapPkt('d', 8), filePkt(5), gPkt('C', 4), gPkt('P', 3)}) {
    t.Received("192.0.2.1:1000", p, now);
  }
  t.Sweep(now + PseqGaps::kReorderWait);
  auto rows = rowsOf(t, now + PseqGaps::kReorderWait);
  ASSERT_EQ(rows.size(), 3u);
  const auto& first = rows[0];
  EXPECT_EQ(first.ServerID, "1700000000#192.0.2.1:1000");
  EXPECT_EQ(first.Lost[ops::kFamilyMap], 3u);  // 5, 6, 7
  EXPECT_EQ(first.Lost[ops::kFamilyFile], 2u);  // 3, 4
  EXPECT_EQ(first.Lost[ops::kFamilyGStream], 1u);  // C 3
  EXPECT_EQ(first.LostConfirmed, 6u);
  EXPECT_EQ(first.Packets, 16u);
  EXPECT_EQ(rows[1].ServerID, "1700000000#192.0.2.1:2000");
  EXPECT_EQ(rows[2].ServerID, "1700000060#192.0.2.1:1000");
  for (const auto* r : {&rows[1], &rows[2]}) {
    SCOPED_TRACE(r->ServerID);
    EXPECT_EQ(r->Lost[0] + r->Lost[1] + r->Lost[2], 0u);
  }
  EXPECT_EQ(rows[2].Packets, 3u);
}

TEST(ServerStatusTable, ConfirmedLossReachesTheCounterOnce) {
  ServerStatusTable t({});
  const uint64_t before = ops::M().packets_lost.Value();
  t.Received("192.0.2.9:1", filePkt(0), 100);
  t.Received("192.0.2.9:1", filePkt(4), 100);  // 1, 2, 3 missing
  EXPECT_EQ(ops::M().packets_lost.Value(), before);
  t.Received("192.0.2.9:1", filePkt(2), 101);  // late: 2 missing
  t.Sweep(102);
  EXPECT_EQ(ops::M().packets_lost.Value(), before + 2);
  t.Sweep(103);
  t.Received("192.0.2.9:1", filePkt(5), 104);
  EXPECT_EQ(ops::M().packets_lost.Value(), before + 2);
}

TEST(ServerStatusTable, CountsWhatThePacketsSay) {
  ServerStatusTable t({});
  const char* addr = "[2001:db8::5]:1094";
  auto* e = t.Received(addr, mapPkt('=', 0), 50);
  parser::Packet ident;
  ident.MapRecord = parser::MapRecord{};
  const std::string info = "=/root.12:34@data1.example.org\n&site=T2_XX&port=1094&pgm=xrootd&ver=v5.5.3";
  ident.MapRecord->Info = info;
  ident.ServerInfo = parser::ServerInfo{.Site = "T2_XX", .Port = "1094", .Instance = "anon",
                                        .Program = "xrootd", .Version = "v5.5.3"};
  t.Parsed(e, ident);

  parser::Packet files;
  files.FileRecords = {testing::TimeRecord(1, 2), testing::OpenRecord(1, 1, 0, "/a"),
                       testing::OpenRecord(2, 1, 0, "/b"), testing::OpenRecord(3, 1, 0, "/c"),
                       testing::CloseRecord(1)};
  e = t.Received(addr, filePkt(0), 51);
  t.Parsed(e, files);
  t.Recorded(e, 1);
  // A packet that does not parse still has a header: it is the server's.
  Buf broken = filePkt(1);
  e = t.Received(addr, broken, 52);
  t.ParseFailed(e);
  // Neither XML nor a fragment has a server.
  EXPECT_EQ(t.Received(addr, Buf{'<', 'x'}, 52), nullptr);
  EXPECT_EQ(t.Received(addr, Buf{'f', 0, 0, 8}, 52), nullptr);

  auto rows = rowsOf(t, 52);
  ASSERT_EQ(rows.size(), 1u);
  const auto& r = rows[0];
  EXPECT_EQ(r.Address, addr);
  EXPECT_EQ(r.Site, "T2_XX");
  EXPECT_EQ(r.Host, "data1.example.org");
  EXPECT_EQ(r.Program, "xrootd");
  EXPECT_EQ(r.Version, "v5.5.3");
  EXPECT_EQ(r.FirstSeen, 50);
  EXPECT_EQ(r.LastSeen, 52);
  EXPECT_EQ(r.Packets, 3u);
  EXPECT_EQ(r.Bytes, mapPkt('=', 0).size() + 2 * filePkt(0).size());
  EXPECT_EQ(r.ParseErrors, 1u);
  EXPECT_EQ(r.Records, 1u);
  EXPECT_EQ(r.OpenFiles, 2);
  ASSERT_EQ(r.ByCode.size(), 2u);
  EXPECT_EQ(r.ByCode[0].Code, '=');
  EXPECT_EQ(r.ByCode[0].Packets, 1u);
  EXPECT_EQ(r.ByCode[1].Code, 'f');
  EXPECT_EQ(r.ByCode[1].Packets, 2u);
  EXPECT_EQ(r.ByCode[1].Bytes, 2 * filePkt(0).size());
  EXPECT_FALSE(r.Stale);
}

TEST(ServerStatusTable, StaleThenExpiredAfterAtLeastAnHour) {
  ServerStatusTable t({.EntryTTLSeconds = 300, .StaleAfterSeconds = 60, .MaxServers = 10, .Listed = nullptr});
  t.Received("192.0.2.1:1", mapPkt('=', 0), 1000);
  t.Received("192.0.2.2:1", mapPkt('=', 0), 1000);
  t.Received("192.0.2.2:1", mapPkt('u', 1), 1059);
  auto rows = rowsOf(t, 1060);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].Stale);
  EXPECT_FALSE(rows[1].Stale);
  // Past entry_ttl, still listed, as stale, for an hour.
  t.Sweep(1000 + 3600);
  EXPECT_EQ(rowsOf(t, 1000 + 3600).size(), 2u);
  // Gone after it, from the rows at once and from the table at the sweep.
  EXPECT_EQ(rowsOf(t, 1000 + 3601).size(), 1u);
  t.Sweep(1000 + 3601);
  EXPECT_EQ(t.Size(), 1u);
  // The server that comes back is new.
  t.Received("192.0.2.1:1", mapPkt('=', 9), 5000);
  rows = rowsOf(t, 5000);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ServerID, "1700000000#192.0.2.1:1");
  EXPECT_EQ(rows[0].FirstSeen, 5000);
  EXPECT_EQ(rows[0].Packets, 1u);
}

TEST(ServerStatusTable, ServersBeyondTheBoundShareOneOtherRowOverEveryShard) {
  auto listed = std::make_shared<std::atomic<int64_t>>(0);
  ServerStatusLimits limits{.EntryTTLSeconds = 300, .StaleAfterSeconds = 60, .MaxServers = 3, .Listed = listed};
  ServerStatusTable a(limits), b(limits);
  a.Received("192.0.2.1:1", mapPkt('=', 0), 10);
  b.Received("192.0.2.2:1", mapPkt('=', 0), 10);
  a.Received("192.0.2.3:1", mapPkt('=', 0), 10);
  // Beyond the bound: counted, without loss (their numbers do not add up).
  b.Received("192.0.2.4:1", mapPkt('=', 0), 10);
  b.Received("192.0.2.5:1", mapPkt('=', 7), 10);
  b.Received("192.0.2.5:1", mapPkt('u', 9), 10);
  b.Sweep(20);
  EXPECT_EQ(listed->load(), 3);
  auto rows = rowsOf(b, 20);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ServerID, "1700000000#192.0.2.2:1");
  EXPECT_EQ(rows[1].ServerID, "other");
  EXPECT_TRUE(rows[1].Other);
  EXPECT_EQ(rows[1].Packets, 3u);
  EXPECT_EQ(rows[1].LostConfirmed, 0u);
  EXPECT_EQ(rowsOf(a, 20).size(), 2u);
  // An expired server makes room for a new one.
  a.Received("192.0.2.3:1", mapPkt('u', 1), 5000);
  a.Sweep(5000);
  EXPECT_EQ(listed->load(), 2);
  b.Received("192.0.2.6:1", mapPkt('=', 0), 5000);
  EXPECT_EQ(listed->load(), 3);
  b.Sweep(5000);
  EXPECT_EQ(listed->load(), 2);
  rows = rowsOf(b, 5000);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ServerID, "1700000000#192.0.2.6:1");
}

TEST(ServerStatusTable, PacketRateOverTheLastMinute) {
  ServerStatusTable t({});
  // 120 packets in the first 30 s, then 60 over the next minute.
  for (int s = 0; s < 30; ++s) {
    for (int i = 0; i < 4; ++i) t.Received("192.0.2.1:1", mapPkt('u', uint8_t(s * 4 + i)), 6000 + s);
  }
  auto rows = rowsOf(t, 6029);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_DOUBLE_EQ(rows[0].PacketsPerSecond, 4.0);
  for (int s = 30; s < 90; ++s) t.Received("192.0.2.1:1", mapPkt('u', uint8_t(90 + s)), 6000 + s);
  rows = rowsOf(t, 6089);
  EXPECT_NEAR(rows[0].PacketsPerSecond, 1.0, 0.01);
  rows = rowsOf(t, 6089 + 120);
  EXPECT_EQ(rows[0].PacketsPerSecond, 0.0);
}

// The status routes read while the shard's loop writes, adds and expires
// servers: every row read is whole (run under ThreadSanitizer in make test).
TEST(ServerStatusTable, RowsReadWhileTheLoopWrites) {
  ServerStatusTable t({.EntryTTLSeconds = 1, .StaleAfterSeconds = 1, .MaxServers = 50, .Listed = nullptr});
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      for (const auto& r : rowsOf(t, 100000)) {
        ASSERT_TRUE(r.Other || r.ServerID.ends_with(r.Address)) << r.ServerID;
        ASSERT_LE(r.Lost[0] + r.Lost[1] + r.Lost[2], r.Packets * 256);
      }
    }
  });
  for (int64_t now = 0; now < 20000; ++now) {
    // Servers come and go: an hour's silence expires them.
    const std::string addr = "192.0.2." + std::to_string(now % 97) + ":1094";
    auto* e = t.Received(addr, filePkt(uint8_t(now * 3)), now * 10);
    parser::Packet p;
    t.Parsed(e, p);
    t.Recorded(e, 1);
    t.Sweep(now * 10);
  }
  done = true;
  reader.join();
  EXPECT_LE(t.Size(), 50u);
}

}  // namespace
}  // namespace corvane::collector
