// Packets as a data server sends them, through ParsePacket and the correlator.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>

#include "collector/correlator.h"
#include "testing/packet_bytes.h"

namespace corvane::collector {
namespace {

using namespace std::chrono_literals;
using namespace corvane::testing;

constexpr uint32_t kStart = 1700000000;

// An open with a user id, its name padded to whole 8-byte words.
Buf openRecord(uint32_t fileId, uint64_t size, uint32_t user, std::string lfn) {
  while ((20 + lfn.size()) % 8 != 0) lfn.push_back('\0');
  return openRec(0x01, uint16_t(20 + lfn.size()), fileId, size, user, lfn);
}

Buf timeRecord(uint32_t beg, uint32_t end) { return timeRec(24, 0, 0, beg, end, 99); }

// A close with its statistics block: 2 reads of 10 to 90 bytes, one vector
// read of 3 segments.
Buf closeRecord(uint32_t fileId, uint64_t read, uint64_t readv, uint64_t write) {
  Buf b = closeRec(0x02, 80, fileId, read, readv, write);
  be32(b, 2);   // read ops
  be32(b, 1);   // readv ops
  be32(b, 0);   // write ops
  be16(b, 3);   // fewest segments
  be16(b, 3);   // most segments
  be64(b, 3);   // segments
  be32(b, 10);  // smallest read
  be32(b, 90);  // largest read
  be32(b, 7);
  be32(b, 7);
  be32(b, 0);
  be32(b, 0);
  return b;
}

TEST(WireTest, LoginOpenCloseFromBytes) {
  setenv("TZ", "UTC", 1);
  tzset();
  auto clock = std::make_shared<ManualClock>();
  CorrelatorConfig cfg;
  cfg.EntryTTL = 300s;
  cfg.Clock = clock;
  cfg.Logger = std::make_shared<ops::Logger>(ops::Level::Warning);
  auto c = NewCorrelatorWithConfig(std::move(cfg));

  auto feed = [&](Buf bytes) {
    auto p = parser::ParsePacket(std::move(bytes));
    EXPECT_TRUE(p) << (p ? "" : p.error().Text());
    p->RemoteAddr = "[::ffff:127.0.0.1]:40112";
    return c->ProcessPacket(*p);
  };

  EXPECT_TRUE(feed(mapPacket('u', 3,
                             "xroot/root.3445:140223509106346@[::ffff:127.0.0.1]\n"
                             "&p=unix&n=root&o=dteam&I=4",
                             0, kStart))
                  .empty());
  // A leading time record is skipped by the parser.
  const Buf opens = cat({timeRecord(1699999990, 1699999995), openRecord(21, 5000, 3, "/user/dteam/data.bin")});
  EXPECT_TRUE(feed(packet('f', opens, 0, kStart)).empty());
  EXPECT_EQ(c->GetStateSize(), 1u);

  // The time record listed after the close still gives its window.
  const Buf closes = cat({closeRecord(21, 100, 30, 0), timeRecord(1700000001, 1700000002)});
  auto recs = feed(packet('f', closes, 0, kStart));
  ASSERT_EQ(recs.size(), 1u);
  auto doc = nlohmann::json::parse(*recs[0]->ToJSON());
  EXPECT_EQ(doc["serverID"], "1700000000#[::ffff:127.0.0.1]:40112");
  EXPECT_EQ(doc["server"], "::ffff:127.0.0.1");
  EXPECT_EQ(doc["server_hostname"], "::ffff:127.0.0.1");
  EXPECT_EQ(doc["user"], "root");
  EXPECT_EQ(doc["host"], "[::ffff:127.0.0.1]");
  EXPECT_EQ(doc["protocol"], "xroot");
  EXPECT_EQ(doc["vo"], "dteam");
  EXPECT_FALSE(doc.contains("user_domain"));  // address host, DNS enrichment off
  EXPECT_EQ(doc["filename"], "/user/dteam/data.bin");
  EXPECT_EQ(doc["logical_dirname"], "/user/dteam");
  // The open packet's leading time record never reaches the correlator, so the
  // open is dated by its arrival.
  EXPECT_EQ(doc["start_time"], 1700000000);
  EXPECT_EQ(doc["end_time"], 1700000002);
  EXPECT_EQ(doc["filesize"], 5000);
  EXPECT_EQ(doc["read_average"], 50);
  EXPECT_EQ(doc["read_vector_average"], 30);
  EXPECT_EQ(doc["read_vector_count_average"], 3);
  EXPECT_EQ(doc["read_max"], 90);
  EXPECT_EQ(c->GetStateSize(), 0u);
}

}  // namespace
}  // namespace corvane::collector
