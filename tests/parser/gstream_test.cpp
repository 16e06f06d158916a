/*
 * Checks how 'g' packets are read: a 16-byte prefix, then text holding one JSON event per line.
 * Most tests go through ParsePacket and look at GStreamRecord or at the error text. The last one
 * calls the two event readers directly on single lines and holds them to the same results.
 * Together they show that bad bytes inside a string are replaced and the event kept, while a line
 * that is not a JSON object or null rejects the packet with all its events.
 */
#include <gtest/gtest.h>

#include "testing/packet_bytes.h"
#include "parser/packet.h"
#include "parser/readers.h"

namespace corvane::parser {
namespace {

using namespace corvane::testing;
using nlohmann::json;

// Builds the prefix from two 32-bit words and a 64-bit one, then appends the text as it stands.
// The type goes into the top byte of the last word, so type 0xff gives 0xff00000000abcdef.
Buf gPacket(std::string_view text, uint8_t type = 'C') {
  Buf b;
  be32(b, 0x11223344);
  be32(b, 0xfffffffe);
  be64(b, (uint64_t(type) << 56) | 0x0000000000abcdefull);
  put(b, text);
  return packet('g', b);
}

// The shortest accepted body: 4 + 4 + 8 bytes and no event text.
TEST(GStreamTest, Prefix) {
  Buf body;
  be32(body, 1);
  be32(body, 2);
  // The type byte is pushed first and seven zeros complete the big-endian 64-bit word, so Ident is
  // 0x43 shifted up by 56 bits and includes the type.
  body.push_back(0x43);
  zeros(body, 7);
  auto r = ParsePacket(packet('g', body));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_TRUE(r->GStreamRecord);
  EXPECT_EQ(r->GStreamRecord->Begin, 1u);
  EXPECT_EQ(r->GStreamRecord->End, 2u);
  EXPECT_EQ(r->GStreamRecord->StreamType, 0x43);
  EXPECT_EQ(r->GStreamRecord->Ident, uint64_t(0x43) << 56);
  EXPECT_TRUE(r->GStreamRecord->Events.empty());

  // High bits set in End and in the type catch a signed read: StreamType must come out as 0xff,
  // not as a negative number.
  auto full = ParsePacket(gPacket("", 0xff));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->GStreamRecord->Begin, 0x11223344u);
  EXPECT_EQ(full->GStreamRecord->End, 0xfffffffeu);
  EXPECT_EQ(full->GStreamRecord->Ident, 0xff00000000abcdefull);
  EXPECT_EQ(full->GStreamRecord->StreamType, 0xff);
}

TEST(GStreamTest, Events) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<json> want;
  };
  // Lines made of blanks or NULs give no event, yet a line holding null gives an empty object.
  // Strings with NULs are built with an explicit length, since a plain literal would be cut at the
  // first one; 67 covers 66 bytes of text and line ends plus one NUL. In the last row the bad
  // sequences have 2, 3 and 2 bytes and become 2, 3 and 2 replacement characters, not one per
  // sequence.
  const Case cases[] = {
      {"prefix only", "", {}},
      {"only NULs", std::string(40, '\0'), {}},
      {"only blank lines", "\n  \r\n\t\n", {}},
      {"two events, line feed and NUL padding",
       std::string("{\"event\":\"file_close\",\"b\":5}\r\n{\"lfn\":\"/a\",\"n\":[1,-2.5,true,null]}\n\0\0\0", 67),
       {json{{"event", "file_close"}, {"b", 5.0}}, json{{"lfn", "/a"}, {"n", {1.0, -2.5, true, nullptr}}}}},
      {"null is an empty event", "null\n {} ", {json::object(), json::object()}},
      {"big and negative numbers become doubles", "{\"u\":18446744073709551615,\"i\":-3,\"o\":{\"x\":0}}",
       {json{{"u", 18446744073709551615.0}, {"i", -3.0}, {"o", {{"x", 0.0}}}}}},
      // File names are bytes to the server: each byte that is not UTF-8
      // becomes U+FFFD, and the event and its neighbours are kept.
      {"a Latin-1 file name among good events",
       "{\"lfn\":\"/a\"}\n{\"lfn\":\"/store/caf\xe9.root\",\"k\xff\":1}\n{\"lfn\":\"/b\"}",
       {json{{"lfn", "/a"}},
        json{{"lfn", "/store/caf\xef\xbf\xbd.root"}, {"k\xef\xbf\xbd", 1.0}},
        json{{"lfn", "/b"}}}},
      {"overlong form, encoded surrogate and a cut-off sequence, byte by byte",
       "{\"s\":\"\xc0\xaf|\xed\xa0\x80|\xe2\x82\"}",
       {json{{"s", "\xef\xbf\xbd\xef\xbf\xbd|\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd|\xef\xbf\xbd\xef\xbf\xbd"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParsePacket(gPacket(c.text));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    const auto& events = r->GStreamRecord->Events;
    // Stops before the loop indexes want with a position it may not have.
    ASSERT_EQ(events.size(), c.want.size());
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i], c.want[i]) << events[i].dump();
    }
  }
  // Numbers are stored as doubles, not as integers that compare equal.
  auto r = ParsePacket(gPacket("{\"size\":5}"));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->GStreamRecord->Events[0]["size"].is_number_float());
  EXPECT_EQ(r->GStreamRecord->Events[0]["size"].get<double>(), 5.0);
}

// Good lines before or after the bad one do not save the packet: there is no partial result, just
// the error.
TEST(GStreamTest, OneBadLineRejectsThePacket) {
  // Two layers of context, the record's and the event's, come before the decoder's own words.
  const char* prefix = "failed to parse gstream record: failed to parse gstream event JSON: ";
  struct Case {
    const char* name;
    std::string text;
    std::string inner;  // the decoder's part of the message, after the prefix
  };
  const Case cases[] = {
      {"array", "{\"a\":1}\n[1,2]\n", "event is a JSON array, not an object"},
      {"string", "\"x\"", "event is a JSON string, not an object"},
      {"number", "{}\n5", "event is a JSON number, not an object"},
      {"not JSON", "{\"a\":1}\nhello\n",
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
       "invalid literal; last read: 'h'"},
      {"two values on a line", "{} {}",
       "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing value - "
       "unexpected '{'; expected end of input"},
      {"too deep", std::string(300, '[') + std::string(300, ']'), "event nested deeper than 256 levels"},
      {"a byte that is not UTF-8 outside any string", "{\"a\":1}\n{\"b\":\xff}",
       "[json.exception.parse_error.101] parse error at line 1, column 6: syntax error while parsing value - "
       "invalid literal; last read: '\"b\":\xff'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParsePacket(gPacket(c.text));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), prefix + c.inner);
  }
}


// The fast event reader must never decide differently from the exact one:
// where it takes a line, the exact reader takes it too and builds the same
// event (compared as values and as text, so -0 and 0 differ); where the
// exact reader refuses, the fast one must decline.
TEST(GStreamTest, FastReaderAgreesWithTheExactOne) {
  struct Case {
    const char* name;
    std::string line;
    // False means the fast reader declines, which is not a verdict on the line: ParsePacket still
    // accepts null and strings with invalid UTF-8, as the Events test shows.
    bool fastTakes;
  };
  const std::string deep256 = "{\"a\":" + std::string(254, '[') + std::string(254, ']') + "}";
  std::string many = "{";
  // Counting down from 40 modulo 37 gives m3, m2, m1, m0, then m36 down to m1, so names come
  // unsorted and three repeat. With the member added after the loop, m1 occurs three times (38, 1,
  // "last") and must end as "last".
  for (int i = 40; i > 0; --i) many += "\"m" + std::to_string(i % 37) + "\":" + std::to_string(i) + ",";
  many += "\"m1\":\"last\"}";
  // One object and 256 arrays make 257 levels.
  const std::string deep257 = "{\"a\":" + std::string(256, '[') + std::string(256, ']') + "}";
  const Case cases[] = {
      {"cache event", R"({"event":"file_close","lfn":"/store/a.root","size":2147483648,"b_hit":1.5e3,)"
                      R"("remotes":["[::1]:1094"],"ok":true,"x":null})", true},
      {"empty object", "{}", true},
      {"repeated name keeps the last value", R"({"a":1,"b":2,"a":"three"})", true},
      {"objects within objects and arrays, names repeated inside",
       R"({"b":{"y":1,"x":{"q":2,"p":3,"q":5},"y":4},"a":[{"d":1,"c":2},{"z":{"k":0}}],"B":0})", true},
      {"many members out of order, some repeated", many, true},
      {"negative zero and exponents", R"({"z":-0,"zf":-0.0,"e":1E-7,"f":12.5e+2})", true},
      {"integers past 64 bits", R"({"big":18446744073709551616,"neg":-9223372036854775809})", false},
      {"out of range exponent", R"({"inf":1e400})", false},
      {"underflow to zero keeps the sign", R"({"z":1E-400,"nz":-1e-400})", true},
      {"byte order mark before the object", "\xef\xbb\xbf{}", false},
      {"escapes and a surrogate pair", R"({"s":"\u00e9\ud83d\ude00\n\"\/\u0000"})", true},
      {"lone high surrogate", R"({"s":"\ud800"})", false},
      {"lone low surrogate", R"({"s":"\udc00x"})", false},
      {"invalid UTF-8 in a string", "{\"s\":\"\xff\"}", false},
      {"overlong UTF-8", "{\"s\":\"\xc0\xaf\"}", false},
      {"encoded surrogate", "{\"s\":\"\xed\xa0\x80\"}", false},
      {"control character in a string", "{\"s\":\"a\tb\"}", false},
      {"trailing text", "{} x", false},
      {"two values", "{} {}", false},
      {"leading zero", R"({"n":01})", false},
      {"nested 256 deep", deep256, true},
      {"nested 257 deep", deep257, false},
      {"array at the top", "[1]", false},
      {"null at the top", "null", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fast = readEventFast(c.line);
    auto exact = readEventExact(c.line);
    EXPECT_EQ(fast.has_value(), c.fastTakes);
    // When the fast reader declines, nothing is asked of the exact one, which may take or refuse
    // the line.
    if (fast) {
      ASSERT_TRUE(exact.has_value()) << exact.error().Text();
      EXPECT_EQ(*fast, *exact);
      EXPECT_EQ(fast->dump(), exact->dump());
    }
  }
}

}  // namespace
}  // namespace corvane::parser
