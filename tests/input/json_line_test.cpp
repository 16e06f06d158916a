// The quick read of an envelope's sender: the router sends a line to a shard
// by it before the line is decoded, so whenever it answers, the decoded
// sender must be the same.
#include "input/json_line.h"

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

}  // namespace
}  // namespace corvane::input
