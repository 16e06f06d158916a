#include "amqp/connection_settings.h"

#include <string>

#include <gtest/gtest.h>

namespace corvane::amqp {
namespace {

TEST(ConnectionSettingsTest, FromUrl) {
  struct Case {
    std::string url;
    std::string host;
    uint16_t port;
    bool tls;
    std::string user, password, vhost, redacted;
  };
  const Case cases[] = {
      // An empty path and "/" both name the default virtual host.
      {"amqp://u:p@h", "h", 5672, false, "u", "p", "/", "amqp://u:xxxxx@h"},
      {"amqp://u:p@h/", "h", 5672, false, "u", "p", "/", "amqp://u:xxxxx@h/"},
      {"amqp://u:p@h/%2F", "h", 5672, false, "u", "p", "/", "amqp://u:xxxxx@h/%2F"},
      {"amqp://u:p@h/prod", "h", 5672, false, "u", "p", "prod", "amqp://u:xxxxx@h/prod"},
      // The name is percent-decoded, and a leading encoded "/" is kept.
      {"amqp://h/%2Fsite%20a", "h", 5672, false, "guest", "guest", "/site a", "amqp://h/%2Fsite%20a"},
      {"amqps://u:p@broker.example.org/v", "broker.example.org", 5671, true, "u", "p", "v",
       "amqps://u:xxxxx@broker.example.org/v"},
      {"AMQPS://h:15671", "h", 15671, true, "guest", "guest", "/", "amqps://h:15671"},
      {"amqp://[::1]:5800/", "::1", 5800, false, "guest", "guest", "/", "amqp://[::1]:5800/"},
      // Encoded credentials decode; a user without a password sends an empty one.
      {"amqp://us%40er:p%3Aw@h", "h", 5672, false, "us@er", "p:w", "/", "amqp://us%40er:xxxxx@h"},
      {"amqp://corvane@h", "h", 5672, false, "corvane", "", "/", "amqp://corvane@h"},
      {"amqp://", "localhost", 5672, false, "guest", "guest", "/", "amqp:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = common::ParseUrl(c.url);
    ASSERT_TRUE(url) << url.error().Text();
    auto s = ParseConnectionSettings(*url);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->host, c.host);
    EXPECT_EQ(s->port, c.port);
    EXPECT_EQ(s->tls, c.tls);
    EXPECT_EQ(s->user, c.user);
    EXPECT_EQ(s->password, c.password);
    EXPECT_EQ(s->vhost, c.vhost);
    EXPECT_EQ(s->redacted, c.redacted);
  }
}

TEST(ConnectionSettingsTest, RefusesWithoutQuotingTheUrl) {
  const std::string bad[] = {"http://u:secret@h/", "amqp://u:secret@h:0/", "amqp://u:secret@h:70000/",
                             "amqp:secret"};
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    auto url = common::ParseUrl(text);
    ASSERT_TRUE(url);
    auto s = ParseConnectionSettings(*url);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text().find("secret"), std::string::npos) << s.error().Text();
  }
}

}  // namespace
}  // namespace corvane::amqp
