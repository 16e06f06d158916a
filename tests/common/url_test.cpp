#include "common/url.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::common {
namespace {

struct ParseCase {
  std::string in;
  std::string scheme, user, password;
  bool password_set;
  std::string host, port, path, query, fragment;
  std::string string_form;  // canonical text
  std::string redacted;
};

TEST(UrlTest, ParsesAndFormats) {
  const ParseCase cases[] = {
      {"", "", "", "", false, "", "", "", "", "", "", ""},
      {"amqp://guest:guest@localhost:5672/", "amqp", "guest", "guest", true, "localhost", "5672",
       "/", "", "", "amqp://guest:guest@localhost:5672/", "amqp://guest:xxxxx@localhost:5672/"},
      {"AMQPS://u@h/vh", "amqps", "u", "", false, "h", "", "/vh", "", "",
       "amqps://u@h/vh", "amqps://u@h/vh"},
      // Percent-encoded user info and path decode, and encode back.
      {"amqp://us%40er:p%3Ass%2Fw@broker/%2Fvhost", "amqp", "us@er", "p:ss/w", true, "broker", "",
       "//vhost", "", "", "amqp://us%40er:p%3Ass%2Fw@broker/%2Fvhost",
       "amqp://us%40er:xxxxx@broker/%2Fvhost"},
      // An empty password is still a password.
      {"amqp://u:@h", "amqp", "u", "", true, "h", "", "", "", "", "amqp://u:@h",
       "amqp://u:xxxxx@h"},
      {"https://auth.example.org/oidc/token?x=1&y=%20#frag%20x", "https", "", "", false,
       "auth.example.org", "", "/oidc/token", "x=1&y=%20", "frag x",
       "https://auth.example.org/oidc/token?x=1&y=%20#frag%20x",
       "https://auth.example.org/oidc/token?x=1&y=%20#frag%20x"},
      {"amqp://[::1]:5672/v", "amqp", "", "", false, "[::1]", "5672", "/v", "", "",
       "amqp://[::1]:5672/v", "amqp://[::1]:5672/v"},
      {"http://h/a b", "http", "", "", false, "h", "", "/a b", "", "", "http://h/a%20b",
       "http://h/a%20b"},
      // The last "@" ends the user info.
      {"amqp://u:p@ss@h", "amqp", "u", "p@ss", true, "h", "", "", "", "", "amqp://u:p%40ss@h",
       "amqp://u:xxxxx@h"},
      {"file:/var/x", "file", "", "", false, "", "", "/var/x", "", "", "file:/var/x",
       "file:/var/x"},
      {"/just/a/path", "", "", "", false, "", "", "/just/a/path", "", "", "/just/a/path",
       "/just/a/path"},
      {"h?", "", "", "", false, "", "", "h", "", "", "h?", "h?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseUrl(c.in);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->scheme, c.scheme);
    EXPECT_EQ(r->user, c.user);
    EXPECT_EQ(r->password, c.password);
    EXPECT_EQ(r->password_set, c.password_set);
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(r->path, c.path);
    EXPECT_EQ(r->raw_query, c.query);
    EXPECT_EQ(r->fragment, c.fragment);
    EXPECT_EQ(r->String(), c.string_form);
    EXPECT_EQ(r->Redacted(), c.redacted);
  }
}

TEST(UrlTest, ErrorsNameTheReasonButNeverTheUrl) {
  const struct {
    std::string in;
    std::string error;
  } cases[] = {
      {"amqp://user:s3cretpw@host:notaport/", "invalid port after host"},
      // Without "@" the password lands in the port position: still not echoed.
      {"amqp://user:s3cretpw/vhost", "invalid port after host"},
      {"amqp://user:s3cret\npw@host/", "net/url: invalid control character in URL"},
      {"amqp://user:s3cret%zzpw@host/", "invalid URL escape"},
      {"amqp://user:s3cret pw@host/", "net/url: invalid userinfo"},
      {"amqp://[::1:5672/", "missing ']' in host"},
      {"amqp://ho st/", "invalid character in host name"},
      {":s3cretpw", "missing protocol scheme"},
      {"1u:s3cretpw/x", "first path segment in URL cannot contain colon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = ParseUrl(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_EQ(r.error().Text().find("s3cret"), std::string::npos);
  }
}

TEST(UrlTest, EscapeByPart) {
  EXPECT_EQ(UrlEscape("a b/c?d@e:f", UrlPart::UserPassword), "a%20b%2Fc%3Fd%40e%3Af");
  EXPECT_EQ(UrlEscape("a b/c?d", UrlPart::Path), "a%20b/c%3Fd");
  EXPECT_EQ(UrlEscape("a b&c=d", UrlPart::QueryComponent), "a+b%26c%3Dd");
  EXPECT_EQ(*UrlUnescape("a+b%26c", UrlPart::QueryComponent), "a b&c");
  EXPECT_EQ(*UrlUnescape("a+b%2F", UrlPart::Path), "a+b/");
}

// The quick path reader must agree with ParseUrl on every plain text: each
// sequence of up to five of these pieces (schemes, authorities, ports, user
// parts, leading colons and slashes in every arrangement), and must leave
// every other text to ParseUrl.
TEST(UrlTest, PlainPathAgreesWithParseUrl) {
  const std::vector<std::string> pieces = {"a", "1", "-", ".", ":", "@", "/", "//", "_~"};
  std::vector<std::string> texts = {""};
  for (size_t len = 0, from = 0; len < 5; ++len) {
    const size_t to = texts.size();
    for (size_t i = from; i < to; ++i) {
      for (const auto& p : pieces) texts.push_back(texts[i] + p);
    }
    from = to;
  }
  for (const char* t : {"root://xrd.example.org:1094//store/mc/f.root", "davs://h:1094/user/dteam/f",
                        "https://h.example.org:bad/store/x", "xroot://u@h/store", "x:/store"}) {
    texts.push_back(t);
  }
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    const PlainUrlPath plain = ParsePlainUrlPath(t);
    ASSERT_TRUE(plain.plain);
    auto full = ParseUrl(t);
    ASSERT_EQ(plain.parses, full.has_value());
    if (full) {
      EXPECT_EQ(plain.path, full->path);
    }
  }
  for (const char* t : {"root://h/%73tore", "root://h/store?x", "root://h/store#x", "root://[::1]/store",
                        "root://h/st ore", "*", "root://h/store+x"}) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(ParsePlainUrlPath(t).plain);
  }
}

}  // namespace
}  // namespace corvane::common
