#include "input/rabbitmq_reader.h"

#include <string>

#include <gtest/gtest.h>

namespace corvane::input {
namespace {

// A broker URL may carry a password: a refused one is never echoed, in any
// part, while a good one comes back whole.
TEST(ParseBrokerURL, RefusalsNeverShowTheURL) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"", true},
      {"amqp://reader:s3cret@broker.example.org:5671/monitoring", true},
      {"amqp://reader:s3cret@broker.example.org:port/monitoring", false},
      {"amqp://reader:s3cret@[::1/", false},
      {"amqp://reader:s3cret@host%zz/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = parseBrokerURL(c.text);
    ASSERT_EQ(u.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(u->String(), c.text);
      continue;
    }
    const std::string& msg = u.error().Text();
    EXPECT_TRUE(msg.starts_with("invalid broker URL (not shown, it may contain credentials): ")) << msg;
    for (const char* piece : {"reader", "s3cret", "broker.example.org", "monitoring"}) {
      EXPECT_EQ(msg.find(piece), std::string::npos) << msg;
    }
  }
}

// A reader that cannot start says why, and a token file is read only when
// the URL names nobody.
TEST(RabbitMQReader, StartRefusesBadURLAndUnreadableToken) {
  {
    RabbitMQReader r("amqp://u:p@h:x/", "q", "");
    auto s = r.Start();
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Text().starts_with("invalid broker URL")) << s.error().Text();
  }
  {
    // A failover node's URL is held to the same rule, and not shown either.
    RabbitMQReader r("amqp://u:p@h/", "q", "", {"amqp://h2/", "amqp://u:s3cret@h3:x/"});
    auto s = r.Start();
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Text().starts_with("invalid broker URL")) << s.error().Text();
    EXPECT_EQ(s.error().Text().find("s3cret"), std::string::npos) << s.error().Text();
  }
  {
    RabbitMQReader r("amqp://127.0.0.1:1/", "q", "/nonexistent/token");
    auto s = r.Start();
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Text().starts_with("failed to read token: ")) << s.error().Text();
  }
  {
    // With user information the path is never opened, so a missing file is
    // no fault; the reader then stops at once, its queue closed.
    RabbitMQReader r("amqp://u:p@127.0.0.1:1/", "q", "/nonexistent/token");
    r.SetReconnectDelay(std::chrono::milliseconds(10));
    ASSERT_TRUE(r.Start().has_value());
    ASSERT_TRUE(r.Stop().has_value());
    EXPECT_TRUE(r.PacketsWithAddr().Closed());
  }
}

}  // namespace
}  // namespace corvane::input
