#include "amqp/confirm_tracker.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::amqp {
namespace {

TEST(ConfirmTrackerTest, OneSettlementPerOutstandingTag) {
  struct Settle {
    uint64_t tag;
    bool multiple;
  };
  struct Case {
    std::string name;
    uint64_t written;
    std::vector<Settle> settles;
    std::vector<uint64_t> emitted;
    uint64_t outstanding;
    size_t refused = 0;  // settlements refused as never written
  };
  const Case cases[] = {
      {"single acks in any order", 3, {{2, false}, {1, false}, {3, false}}, {2, 1, 3}, 0},
      {"multiple covers everything up to its tag", 5, {{3, true}}, {1, 2, 3}, 2},
      {"multiple skips tags already settled", 6, {{2, false}, {4, false}, {5, true}}, {2, 4, 1, 3, 5}, 1},
      {"multiple after multiple", 6, {{2, true}, {6, true}}, {1, 2, 3, 4, 5, 6}, 0},
      {"repeated and stale tags are dropped", 3, {{2, true}, {1, false}, {2, false}, {2, true}}, {1, 2}, 1},
      {"tags never written are dropped", 2, {{5, false}, {0, false}}, {}, 2},
      {"multiple beyond the last write settles nothing", 2, {{9, true}}, {}, 2, 1},
      {"a tag far beyond any write settles nothing", 3, {{1, false}, {uint64_t{1} << 63, true}}, {1}, 2, 1},
      {"multiple at the last write is honoured", 2, {{3, true}, {2, true}}, {1, 2}, 0, 1},
      {"tag 0 with multiple settles all", 4, {{3, false}, {0, true}}, {3, 1, 2, 4}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfirmTracker t;
    t.Written(c.written);
    std::vector<uint64_t> got;
    size_t refused = 0;
    for (const Settle& s : c.settles) {
      if (!t.Settle(s.tag, s.multiple, [&](uint64_t tag) { got.push_back(tag); })) ++refused;
    }
    EXPECT_EQ(got, c.emitted);
    EXPECT_EQ(t.Outstanding(), c.outstanding);
    EXPECT_EQ(refused, c.refused);
  }
}

TEST(ConfirmTrackerTest, WritesAfterSettlementKeepNumbering) {
  ConfirmTracker t;
  std::vector<uint64_t> got;
  auto emit = [&](uint64_t tag) { got.push_back(tag); };
  t.Written(2);
  ASSERT_TRUE(t.Settle(2, true, emit));
  t.Written(3);  // tags 3, 4, 5
  ASSERT_TRUE(t.Settle(4, false, emit));
  ASSERT_TRUE(t.Settle(5, true, emit));
  EXPECT_EQ(got, (std::vector<uint64_t>{1, 2, 4, 3, 5}));
  EXPECT_EQ(t.Outstanding(), 0u);
}

}  // namespace
}  // namespace corvane::amqp
