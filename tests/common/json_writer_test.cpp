/*
 * Checks the exact bytes of JSON produced in two ways: by streaming calls on a JsonWriter, and by
 * EncodeJson from a whole nlohmann value. Escaping, number format, member order and the absence of
 * spaces are all compared literally, so any change in them fails here. The writer places commas
 * itself, which is why the structure tests only open, fill and close containers. Doubles that JSON
 * cannot express come back as errors.
 */
#include "common/json_writer.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvane::common {
namespace {

std::string encodeString(std::string_view s) {
  JsonWriter w;
  w.String(s);
  // Copies the text out, so the result does not depend on the writer, which ends with this call.
  return std::string(w.View());
}

TEST(JsonWriterTest, StringEscaping) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "abc/def", R"("abc/def")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"html characters", "<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"named controls", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"delete is not escaped", "\x7f", "\"\x7f\""},
      {"valid two-byte", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"valid three-byte", "\xe2\x82\xac", "\"\xe2\x82\xac\""},
      {"valid four-byte", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", R"("a\u2028b\u2029c")"},
      {"lone continuation byte", "a\x80" "b", R"("a\ufffdb")"},
      {"invalid lead byte", "\xff", R"("\ufffd")"},
      {"truncated sequence replaces each byte", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"truncated sequence then ascii", "\xe2\x82x", R"("\ufffd\ufffdx")"},
      {"overlong encoding", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"overlong three-byte", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"surrogate half", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"highest code point", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
      {"invalid between valid", "\xc3\xa9\xfe\xc3\xa9", "\"\xc3\xa9\\ufffd\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeString(c.in), c.want) << c.name;
  }
}

// Escapes must be found wherever they sit relative to the writer's block
// scanning, in short and long strings alike, and the buffer must grow
// across many members.
TEST(JsonWriterTest, EscapeAtEveryPosition) {
  struct Special {
    std::string in;
    std::string out;
  };
  const Special specials[] = {
      {"<", "\\u003c"}, {"\"", "\\\""}, {"\n", "\\n"}, {"\x01", "\\u0001"},
      {"\xff", "\\ufffd"}, {"\xc3\xa9", "\xc3\xa9"}, {"\xe2\x80\xa9", "\\u2029"},
  };
  for (const auto& sp : specials) {
    for (size_t len = 0; len <= 40; ++len) {
      // The last round, where pos equals len, changes nothing and so checks the plain string of
      // that length.
      for (size_t pos = 0; pos <= len; ++pos) {
        std::string in(len, 'x');
        std::string want = "\"" + std::string(len, 'x') + "\"";
        if (pos < len) {
          in.replace(pos, 1, sp.in);
          want.replace(pos + 1, 1, sp.out);
        }
        ASSERT_EQ(encodeString(in), want) << "len " << len << " pos " << pos << " special " << sp.out;
      }
    }
  }

  JsonWriter w;
  std::string want = "[";
  w.BeginArray();
  // Each member takes 14 bytes with its quotes, so with 1999 commas and two brackets the document
  // reaches 30001 bytes.
  for (int i = 0; i < 2000; ++i) {
    w.String("member&");
    want += i == 0 ? "" : ",";
    want += "\"member\\u0026\"";
  }
  w.EndArray();
  want += "]";
  EXPECT_EQ(w.View(), want);
}

TEST(JsonWriterTest, Doubles) {
  struct Case {
    double in;
    const char* want;
  };
  // Plain digits are used from 1e-6 up to but not including 1e21, and an exponent outside that
  // range, signed but without leading zeros: 1e+21, 1e-7. Negative zero keeps its sign. The last
  // input is 2^53 + 1, which a double cannot hold, so the literal itself already rounds to the
  // even neighbour ending in 992.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-1.0, "-1"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {3.0, "3"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-10, "-2.5e-10"},
      {123456789.125, "123456789.125"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    Status st = w.Double(c.in);
    ASSERT_TRUE(st) << c.want << ": " << st.error().Text();
    EXPECT_EQ(w.View(), c.want);
  }
}

// Digit counts change at every power of ten; each side of the boundaries
// where the writer switches strategy, and both ends of the ranges.
TEST(JsonWriterTest, Integers) {
  struct Case {
    int64_t in;
    const char* want;
  };
  // The minimum needs care in any digit loop, since its magnitude, 9223372036854775808, does not
  // fit in int64_t.
  const Case cases[] = {
      {0, "0"},
      {9, "9"},
      {10, "10"},
      {99, "99"},
      {100, "100"},
      {999, "999"},
      {1000, "1000"},
      {9999, "9999"},
      {10000, "10000"},
      {100001, "100001"},
      {1700000000, "1700000000"},
      {999999999999, "999999999999"},
      {1000000000000, "1000000000000"},
      {-1, "-1"},
      {-10, "-10"},
      {-10000, "-10000"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    w.Int(c.in);
    EXPECT_EQ(w.View(), c.want);
  }
  // These values exceed the int64_t maximum, so they would come out wrong if passed through a
  // signed type. The first two straddle the step from 19 to 20 digits.
  const std::pair<uint64_t, const char*> unsignedCases[] = {
      {9999999999999999999ull, "9999999999999999999"},
      {10000000000000000000ull, "10000000000000000000"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
  };
  for (const auto& [in, want] : unsignedCases) {
    JsonWriter w;
    w.Uint(in);
    EXPECT_EQ(w.View(), want);
  }
}

TEST(JsonWriterTest, NonFiniteDoublesAreRefused) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    // An element is written first so that a comma is due when the refused value arrives.
    w.BeginArray();
    w.Int(1);
    Status st = w.Double(c.in);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().Text(), c.want);
    // Nothing of the refused value (not even its comma) reaches the buffer.
    EXPECT_EQ(w.View(), "[1");
  }
}

TEST(JsonWriterTest, DocumentStructure) {
  JsonWriter w;
  w.BeginObject();
  w.Key("a");
  // Written as a subtraction because the literal 9223372036854775808 does not fit in a signed
  // 64-bit type.
  w.Int(-9223372036854775807LL - 1);
  w.Key("b");
  w.Uint(18446744073709551615ULL);
  w.Key("c");
  w.BeginArray();
  w.Bool(true);
  w.Bool(false);
  w.Null();
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  // Raw text goes in unquoted and unescaped, but still gets the comma that separates it from the
  // element before.
  w.Raw(R"({"x":1})");
  w.EndArray();
  w.Key("k<");
  w.String("v");
  w.EndObject();
  EXPECT_EQ(w.View(),
            R"({"a":-9223372036854775808,"b":18446744073709551615,"c":[true,false,null,{},[],{"x":1}],"k\u003c":"v"})");

  // Clear starts a fresh document; Take hands it over and empties the writer.
  w.Clear();
  w.BeginArray();
  w.Int(0);
  w.EndArray();
  EXPECT_EQ(w.Take(), "[0]");
  EXPECT_EQ(w.View(), "");
  // No comma comes before the 7, so Take must reset the separator state along with the text.
  w.Int(7);
  EXPECT_EQ(w.View(), "7");
}

TEST(JsonWriterTest, EncodeValueTree) {
  struct Case {
    const char* name;
    nlohmann::json in;
    const char* want;
  };
  // Names are ordered by byte value, not alphabetically: "A" is 0x41, "_" is 0x5f and "b" is 0x62,
  // so "Alpha" comes before "_id" and "_id" before "beta". The first byte of "é" is 0xc3, which
  // puts it after "z".
  const Case cases[] = {
      {"members in byte order, nested",
       nlohmann::json{{"zeta", 1},
                      {"Alpha", nlohmann::json{{"b", 2.5}, {"a", nlohmann::json::array({1, "x", nullptr})}}},
                      {"_id", "i"},
                      {"beta", true}},
       R"({"Alpha":{"a":[1,"x",null],"b":2.5},"_id":"i","beta":true,"zeta":1})"},
      {"integral double has no fraction", nlohmann::json{{"n", 3.0}}, R"({"n":3})"},
      {"negative and unsigned integers",
       nlohmann::json{{"neg", -5}, {"big", 18446744073709551615ULL}},
       R"({"big":18446744073709551615,"neg":-5})"},
      {"escaping inside keys and values", nlohmann::json{{"<k>", "a&b\xff"}},
       R"({"\u003ck\u003e":"a\u0026b\ufffd"})"},
      {"non-ASCII names sort after ASCII", nlohmann::json{{"\xc3\xa9", 1}, {"z", 2}},
       "{\"z\":2,\"\xc3\xa9\":1}"},
      {"empty containers", nlohmann::json{{"o", nlohmann::json::object()}, {"a", nlohmann::json::array()}},
       R"({"a":[],"o":{}})"},
      {"scalar", nlohmann::json(1e-7), "1e-7"},
  };
  for (const auto& c : cases) {
    auto got = EncodeJson(c.in);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(JsonWriterTest, EncodeValueTreeRefusesNonFinite) {
  // The bad value lies inside an array inside an object, so the error has to travel up through
  // both levels. The library's own dump would write null here instead.
  nlohmann::json v{{"ok", 1}, {"nested", nlohmann::json::array({1.0, std::nan("")})}};
  auto got = EncodeJson(v);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "json: unsupported value: NaN");
}

}  // namespace
}  // namespace corvane::common
