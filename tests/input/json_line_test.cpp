// The quick read of an envelope's sender: the router sends a line to a shard
// by it before the line is decoded, so whenever it answers, the decoded
// sender must be the same.
#include "input/json_line.h"

#include <array>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace corvane::input {
namespace {

TEST(JsonLine, PeekedSenderIsTheDecodedOne) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<std::string> want;  // nullopt: the line needs a full decode
  };
  const Case cases[] = {
      {"capture line", R"({"remote":"192.0.2.7:9993","version":"1","data":"AQID"})",
       "192.0.2.7:9993"},
      {"IPv6 sender", R"({"data":"AQID","remote":"[2001:db8::5%eth0]:1094"})",
       "[2001:db8::5%eth0]:1094"},
      {"white space around everything", " \t{ \"remote\" : \"h:1\" ,\r\n\"data\":\"AQID\" } ", "h:1"},
      {"no remote", R"({"data":"AQID"})", ""},
      {"empty object", "{}", ""},
      {"name in another case", R"({"Remote":"h:2","data":"AQID"})", "h:2"},
      {"last match wins", R"({"remote":"h:1","REMOTE":"h:2","remote_x":"h:3"})", "h:2"},
      {"escaped quote in data", R"({"data":"a\"b\\","remote":"h:4"})", "h:4"},
      {"escaped backslashes before the data's end", R"({"data":"a\\\\","remote":"h:5"})", "h:5"},
      {"escape in the remote", R"({"remote":"h\u003a1","data":"AQID"})", std::nullopt},
      {"escape in a name", R"({"rem\u006fte":"h:9","data":"AQID"})", std::nullopt},
      {"non-ASCII remote", "{\"remote\":\"h\xc3\xa9:1\"}", std::nullopt},
      {"invalid UTF-8 in the remote", "{\"remote\":\"h\xff:1\"}", std::nullopt},
      {"null remote", R"({"remote":null,"data":"AQID"})", std::nullopt},
      {"number member", R"({"remote":"h:1","n":5})", std::nullopt},
      {"nested member", R"({"x":{"remote":"h:8"},"remote":"h:1"})", std::nullopt},
      {"trailing text", R"({"remote":"h:1"} x)", std::nullopt},
      {"unterminated data", R"({"remote":"h:1","data":"AQ)", std::nullopt},
      {"not an object", R"(["remote","h:1"])", std::nullopt},
      {"empty line", "", std::nullopt},
  };
  JsonLineDecoder decoder;
  for (const auto& c : cases) {
    const auto peeked = PeekEnvelopeRemote(c.line);
    EXPECT_EQ(peeked, c.want) << c.name;
    auto decoded = decoder.Decode(c.line);
    if (peeked && decoded) {
      EXPECT_EQ(decoded->Remote, *peeked) << c.name;
    }
  }
}

// Plain lines are read without the JSON parser; lines in any other form go
// to it. A member whose name is escaped makes a line take the parser without
// changing what it holds, so each line must decode the same both ways.
TEST(JsonLine, PlainLinesDecodeAsTheParserDecodesThem) {
  const std::string cases[] = {
      R"({"remote":"192.0.2.7:9993","version":"streamgen","data":"AQID"})",
      R"({"data":"","remote":"","version":""})",
      " \t{ \"remote\" : \"h:1\" ,\r\n\"data\" :\"AQID\" }\r ",
      R"({"Remote":"h:1","DATA":"AQ==","Version":"2"})",
      R"({"remote":"h:1","remote":"h:2","data":"a","data":"b"})",
      R"({"remote":"h:1","other":"x","remote_x":"h:3"})",
      "{\"remote\":\"h:1\",\"data\":\"del \x7f and ~ and space\"}",
      R"({"remote":"h:1","data":"0123456789abcdef0123456789abcdef0123456789/+="})",
      "{\"remote\":\"h:1\",\"data\":\"a tab\there\"}",  // invalid: raw control byte
      "{\"remote\":\"h:1\",\"data\":\"AQ\rID\"}",        // invalid: raw CR
      "{\"remote\":\"h\xc3\xa9:1\",\"data\":\"AQID\"}",
      "{\"remote\":\"h:1\",\"data\":\"AQ\xff\"}",
      R"({"remote":"h\"1","data":"AQID"})",
      R"({"remote":"h:1","data":null})",
      R"({"remote":"h:1","data":5})",
      R"({"remote":"h:1","n":{"data":"x"}})",
      R"({"remote":"h:1","data":"AQID"} x)",
      R"({"remote":"h:1","data":"AQID",})",
      R"({"remote":"h:1" "data":"AQID"})",
      R"({"remote":"h:1","data":"AQID")",
      R"({"remote":"h:1","data":"AQ)",
      R"({"remote")",
      "{}",
      " { } ",
  };
  JsonLineDecoder decoder;
  for (const auto& line : cases) {
    SCOPED_TRACE(line);
    const size_t open = line.find('{');
    ASSERT_NE(open, std::string::npos);
    const bool empty = line.find_first_not_of(" \t\r\n", open + 1) == line.find('}', open);
    std::string parsed = line;
    parsed.insert(open + 1, empty ? R"("\u0078":0)" : R"("\u0078":0,)");
    auto viaParser = decoder.Decode(parsed);
    std::optional<std::array<std::string, 3>> want;
    if (viaParser) want = {std::string(viaParser->Remote), std::string(viaParser->Version), std::string(viaParser->Data)};
    auto got = decoder.Decode(line);
    ASSERT_EQ(bool(got), want.has_value()) << (got ? "" : got.error().Text());
    if (!got) continue;
    EXPECT_EQ(got->Remote, (*want)[0]);
    EXPECT_EQ(got->Version, (*want)[1]);
    EXPECT_EQ(got->Data, (*want)[2]);
  }
}

}  // namespace
}  // namespace corvane::input
