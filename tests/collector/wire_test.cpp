// Packets as a data server sends them, through ParsePacket and the correlator.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>

#include "collector/correlator.h"

namespace corvane::collector {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

void be(Bytes& b, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes packet(char code, uint32_t serverStart, const Bytes& body) {
  Bytes b;
  b.push_back(static_cast<uint8_t>(code));
  b.push_back(0);
  be(b, 8 + body.size(), 2);
  be(b, serverStart, 4);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

Bytes userBody(uint32_t dictId, std::string_view text) {
  Bytes b;
  be(b, dictId, 4);
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

void openRecord(Bytes& b, uint32_t fileId, uint64_t size, uint32_t user, std::string lfn) {
  while ((20 + lfn.size()) % 8 != 0) lfn.push_back('\0');
  b.push_back(1);
  b.push_back(0x01);
  be(b, 20 + lfn.size(), 2);
  be(b, fileId, 4);
  be(b, size, 8);
  be(b, user, 4);
  b.insert(b.end(), lfn.begin(), lfn.end());
}

void timeRecord(Bytes& b, uint32_t beg, uint32_t end) {
  b.push_back(2);
  b.push_back(0);
  be(b, 24, 2);
  be(b, 0, 4);
  be(b, beg, 4);
  be(b, end, 4);
  be(b, 99, 8);
}

void closeRecord(Bytes& b, uint32_t fileId, uint64_t read, uint64_t readv, uint64_t write) {
  b.push_back(0);
  b.push_back(0x02);
  be(b, 80, 2);
  be(b, fileId, 4);
  be(b, read, 8);
  be(b, readv, 8);
  be(b, write, 8);
  be(b, 2, 4);   // read ops
  be(b, 1, 4);   // readv ops
  be(b, 0, 4);   // write ops
  be(b, 3, 2);   // fewest segments
  be(b, 3, 2);   // most segments
  be(b, 3, 8);   // segments
  be(b, 10, 4);  // smallest read
  be(b, 90, 4);  // largest read
  be(b, 7, 4);
  be(b, 7, 4);
  be(b, 0, 4);
  be(b, 0, 4);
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

  auto feed = [&](Bytes bytes) {
    auto p = parser::ParsePacket(std::move(bytes));
    EXPECT_TRUE(p) << (p ? "" : p.error().Text());
    p->RemoteAddr = "[::ffff:127.0.0.1]:40112";
    return c->ProcessPacket(*p);
  };

  EXPECT_TRUE(feed(packet('u', 1700000000,
                          userBody(3, "xroot/root.3445:140223509106346@[::ffff:127.0.0.1]\n"
                                      "&p=unix&n=root&o=dteam&I=4")))
                  .empty());
  Bytes opens;
  timeRecord(opens, 1699999990, 1699999995);  // a leading time record is skipped by the parser
  openRecord(opens, 21, 5000, 3, "/user/dteam/data.bin");
  EXPECT_TRUE(feed(packet('f', 1700000000, opens)).empty());
  EXPECT_EQ(c->GetStateSize(), 1u);

  Bytes closes;
  closeRecord(closes, 21, 100, 30, 0);
  timeRecord(closes, 1700000001, 1700000002);  // listed after the close, still its window
  auto recs = feed(packet('f', 1700000000, closes));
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
