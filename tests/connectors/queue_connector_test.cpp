#include "connectors/queue_connector.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace corvane::connectors {
namespace {

using queue::MessageStruct;
using corvane::testing::TempDir;

// Returns null after recording a test failure when Init fails, so callers must assert the pointer
// before using it.
std::shared_ptr<queue::ConfirmationQueue> OpenQueue(const std::string& dir) {
  auto q = queue::ConfirmationQueue::Init(dir, 0, std::chrono::milliseconds(0));
  EXPECT_TRUE(q) << q.error().Text();
  return q ? *q : nullptr;
}

TEST(QueueConnector, WritesReachTheQueueInOrderWithTheirExchange) {
  struct Write {
    std::string data;
    std::optional<std::string> exchange;  // nullopt: Write, else WriteToExchange
  };
  const std::vector<Write> writes = {
      {"{\"a\":1}", std::nullopt},
      {"{\"b\":2}", "xrd.wlcg"},
      {"{\"c\":3}", ""},
      {"", "cache"},
      {std::string("bin\0ary", 7), std::nullopt},
  };
  // A plain Write and a WriteToExchange with an empty name both end up with an empty exchange, and
  // an empty body still counts as a message.
  const std::vector<MessageStruct> want = {
      {"{\"a\":1}", ""},
      {"{\"b\":2}", "xrd.wlcg"},
      {"{\"c\":3}", ""},
      {"", "cache"},
      {std::string("bin\0ary", 7), ""},
  };
  TempDir dir;
  auto q = OpenQueue(dir.Sub("q"));
  ASSERT_TRUE(q);
  std::unique_ptr<OutputConnector> out = NewQueueConnector(q);
  for (const auto& w : writes) {
    // The connector must copy: the caller reuses its buffer right away.
    std::string buffer = w.data;
    Status s = w.exchange ? out->WriteToExchange(buffer, *w.exchange) : out->Write(buffer);
    ASSERT_TRUE(s);
    buffer.assign(buffer.size(), 'X');
  }
  EXPECT_TRUE(out->Sync());
  ASSERT_EQ(q->Size(), static_cast<int64_t>(want.size()));
  for (const auto& w : want) {
    auto m = q->Dequeue();
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, w);
  }
}

TEST(QueueConnector, CloseClosesTheQueueAndKeepsItsContent) {
  TempDir dir;
  {
    // This handle and the connector go out of scope with the block, before the same directory is
    // opened again.
    auto q = OpenQueue(dir.Sub("q"));
    ASSERT_TRUE(q);
    auto out = NewQueueConnector(q);
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(out->WriteToExchange("r" + std::to_string(i), "ex"));
    ASSERT_TRUE(out->Close());
    // Closing is not idempotent: the second call has to return the queue's own error.
    auto again = out->Close();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Text(), "queue is closed");
  }
  auto q = OpenQueue(dir.Sub("q"));
  ASSERT_TRUE(q);
  ASSERT_EQ(q->Size(), 30);
  for (int i = 0; i < 30; ++i) {
    auto m = q->Dequeue();
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (MessageStruct{"r" + std::to_string(i), "ex"}));
  }
}

}  // namespace
}  // namespace corvane::connectors
