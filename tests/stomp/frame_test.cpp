/*
 * Checks the text layer under the STOMP publisher: turning frames into bytes and back, wording an
 * ERROR frame, and parsing the broker address and topic. Encoder and decoder are each held against
 * literal bytes rather than against each other, so a mistake made alike on both sides still shows.
 * The tests share no state and open no connection.
 */
#include <gtest/gtest.h>

#include "stomp/frame.h"
#include "stomp/publisher.h"
#include "config/config.h"

namespace corvane::stomp {
namespace {

TEST(StompFrame, EncodesWithEscapesAndLength) {
  StompFrame send{"SEND", {{"destination", "/topic/a:b"}, {"x", "l1\nl2\\\r"}}, "{\"k\":1}"};
  // The length is spelled out because a plain literal would stop at the closing NUL.
  // content-length is 7, the bytes of the body without that NUL.
  EXPECT_EQ(EncodeFrame(send),
            std::string("SEND\ndestination:/topic/a\\cb\nx:l1\\nl2\\\\\\r\ncontent-length:7\n\n{\"k\":1}\0", 68));
  // CONNECT headers are not escaped.
  StompFrame connect{"CONNECT", {{"accept-version", "1.2"}, {"host", "/"}, {"login", "a:b"}}, ""};
  EXPECT_EQ(EncodeFrame(connect), std::string("CONNECT\naccept-version:1.2\nhost:/\nlogin:a:b\n\n\0", 46));
  // As CONNECT goes out unescaped, a line feed in a password would end its header and begin
  // another, and a NUL would end the frame.
  EXPECT_FALSE(SafeHeaderValue("pass\nreceipt:x"));
  EXPECT_FALSE(SafeHeaderValue(std::string("a\0b", 3)));
  EXPECT_TRUE(SafeHeaderValue("p@ss:word"));
}

TEST(StompFrame, DecodesAcrossReadsAndHeartBeats) {
  FrameDecoder d;
  const std::string wire = std::string("\n\nRECEIPT\nreceipt-id:r-1\n\n\0\n", 28) +
                           std::string("ERROR\nmessage:bad\\cthing\ncontent-length:5\n\nab\0cd\0\r\n", 50) +
                           std::string("MESSAGE\r\nk:v\r\n\r\nbody\0", 21);
  std::vector<StompFrame> got;
  for (char c : wire) {  // one byte at a time: every split point
    d.Feed(std::string_view(&c, 1));
    // Next gives an error, a frame, or an empty value when it needs more bytes; looping until
    // empty takes every frame the last byte completed.
    for (;;) {
      auto f = d.Next();
      ASSERT_TRUE(f) << f.error().Text();
      if (!*f) break;
      got.push_back(std::move(**f));
    }
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].command, "RECEIPT");
  EXPECT_EQ(*got[0].Header("receipt-id"), "r-1");
  EXPECT_EQ(got[1].command, "ERROR");
  EXPECT_EQ(*got[1].Header("message"), "bad:thing");
  // content-length:5 makes the NUL after "ab" part of the body; the frames without that header end
  // at their first NUL.
  EXPECT_EQ(got[1].body, std::string("ab\0cd", 5));
  EXPECT_EQ(got[2].command, "MESSAGE");
  EXPECT_EQ(*got[2].Header("k"), "v");
  EXPECT_EQ(got[2].body, "body");

  FrameDecoder bad;
  bad.Feed(std::string("RECEIPT\nreceipt-id:\\x\n\n\0", 25));
  // \x is not a STOMP escape, so the frame is an error, not a wait for more bytes.
  EXPECT_FALSE(bad.Next());
}

// The message header and the body read once each: joined only when they say
// different things (ActiveMQ repeats the message as the body).
TEST(StompFrame, ErrorTextJoinsMessageAndBodyOnlyWhenTheyDiffer) {
  struct Case {
    StompFrame frame;
    std::string want;
  } cases[] = {
      {{"ERROR", {{"message", "User name [corvane] or password is invalid."}},
        "User name [corvane] or password is invalid.\n"},
       "User name [corvane] or password is invalid."},
      {{"ERROR", {{"message", "not_found"}}, "no exchange 'x' in vhost '/'"}, "not_found: no exchange 'x' in vhost '/'"},
      {{"ERROR", {{"message", "access refused"}}, ""}, "access refused"},
      {{"ERROR", {}, "only a body\r\n"}, "only a body"},
      {{"ERROR", {}, ""}, "ERROR"},
  };
  // A line break ending the body does not count as a difference, so the first case reads once.
  for (const auto& c : cases) EXPECT_EQ(ErrorFrameText(c.frame, "ERROR"), c.want) << c.frame.body;
}

TEST(StompURL, AcceptedFormsAndErrors) {
  struct Case {
    std::string text;
    std::string scheme, host, port;  // empty scheme: an error
  } cases[] = {
      {"127.0.0.1:61613", "stomp", "127.0.0.1", "61613"},
      {"broker.example:61613", "stomp", "broker.example", "61613"},
      {"[::1]:61614", "stomp", "[::1]", "61614"},
      {"stomp://broker.example:61613", "stomp", "broker.example", "61613"},
      {"stomp+ssl://broker.example:61614", "stomp+ssl", "broker.example", "61614"},
      {"stomp://broker.example", "stomp", "broker.example", "61613"},
      {"::1:61613", "", "", ""},
      {"broker.example", "", "", ""},
      {"broker.example:0", "", "", ""},
      {"broker.example:99999", "", "", ""},
      {"tcp://broker.example:61613", "tcp", "broker.example", "61613"},
      {"stomp://user:secret@:61613", "", "", ""},
  };
  for (const auto& c : cases) {
    auto u = config::parseStompURL(c.text);
    if (c.scheme.empty()) {
      ASSERT_FALSE(u) << c.text;
      // The error may reach a log, so it must not repeat the password in the URL.
      EXPECT_EQ(u.error().Text().find("secret"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(u) << c.text << ": " << u.error().Text();
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
  }
}

TEST(StompTopic, TopicRule) {
  EXPECT_EQ(stompTopic("xrootd.corvane"), "/topic/xrootd.corvane");
  EXPECT_EQ(stompTopic("/topic/x"), "/topic/x");
  // Only a leading /topic/ is kept as it is; /queue/x still becomes a topic.
  EXPECT_EQ(stompTopic("/queue/x"), "/topic//queue/x");
  EXPECT_EQ(stompTopic("monitoring"), "/topic/monitoring");
}

}  // namespace
}  // namespace corvane::stomp
