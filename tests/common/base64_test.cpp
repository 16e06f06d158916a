/*
 * Checks the standard and URL-safe base64 codecs against small tables of known results, then
 * checks the decoders against one another on longer input. Failures are compared by their full
 * text, so a wrong byte position fails a test just as a wrong decoded byte does. The table tests
 * fix what counts as valid and where an error is reported. The later tests build inputs long
 * enough to leave and re-enter the block paths, and require Base64Decode and Base64DecodeInto to
 * agree.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

namespace corvane::common {
namespace {

TEST(Base64Test, RoundTripVectors) {
  struct Case {
    // Held as std::string because some inputs contain zero bytes. Those rows pass an explicit
    // length, since building from a bare literal would stop at the first zero.
    std::string data;
    const char* std;
    const char* url;
  };
  const Case cases[] = {
      // RFC 4648, section 10.
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      // The two alphabets differ in the last two characters.
      {"\xfb\xff", "+/8=", "-_8"},
      {std::string("\x00\x01\xfe\xff", 4), "AAH+/w==", "AAH-_w"},
      {std::string("\x01\x00\x01", 3), "AQAB", "AQAB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.data), c.std) << c.std;
    EXPECT_EQ(Base64URLEncode(c.data), c.url) << c.url;
    auto s = Base64Decode(c.std);
    // The assertion has to come before `*s`, which has no value after a failed decode. The
    // streamed error() is evaluated only when the assertion fails.
    ASSERT_TRUE(s) << c.std << ": " << s.error().Text();
    EXPECT_EQ(*s, c.data) << c.std;
    auto u = Base64URLDecode(c.url);
    ASSERT_TRUE(u) << c.url << ": " << u.error().Text();
    EXPECT_EQ(*u, c.data) << c.url;
  }
}

TEST(Base64Test, DecodeSkipsLineBreaks) {
  // The breaks fall between two groups and after the padding: "Zm9v" gives "foo" and "YmE=" gives
  // "ba".
  auto s = Base64Decode("Zm9v\r\nYmE=\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "fooba");
  auto u = Base64URLDecode("Zm9v\nYg");
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, "foob");
}

TEST(Base64Test, DecodeErrors) {
  struct Case {
    bool url;
    const char* in;
    const char* want;
  };
  // A character outside the alphabet is reported at its own index, but an unfinished last group at
  // the index where that group starts: "Zm9vZg" has a good group and then two characters, hence 4.
  // One missing "=" after another is reported at the end of the input, as "Zg=" gives 3. In the
  // URL form "=" is simply an illegal character, so "Zg==" fails at 2.
  const Case cases[] = {
      {false, "Zg", "illegal base64 data at input byte 0"},
      {false, "Zm9vZg", "illegal base64 data at input byte 4"},
      {false, "Zg=", "illegal base64 data at input byte 3"},
      {false, "Z===", "illegal base64 data at input byte 1"},
      {false, "====", "illegal base64 data at input byte 0"},
      {false, "Zm9v!", "illegal base64 data at input byte 4"},
      {false, "Zm 9v", "illegal base64 data at input byte 2"},
      {false, "Zg==Zg==", "illegal base64 data at input byte 4"},
      {false, "Zm8=x", "illegal base64 data at input byte 4"},
      {false, "Zg=x", "illegal base64 data at input byte 2"},
      {false, "-_8=", "illegal base64 data at input byte 0"},
      {true, "Zg==", "illegal base64 data at input byte 2"},
      {true, "Z", "illegal base64 data at input byte 0"},
      {true, "Zm9vY", "illegal base64 data at input byte 4"},
      {true, "+/8", "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto got = c.url ? Base64URLDecode(c.in) : Base64Decode(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().Text(), c.want) << c.in;
  }
}

// Long inputs go through the group-at-a-time path first; its hand-over to the
// careful path must not change a result or an error position.
TEST(Base64Test, DecodeIntoAgreesOnLongInputs) {
  std::string data;
  // Since 37 is odd, the products taken modulo 256 run through every byte value before repeating.
  // The 1000 bytes leave one over after 333 groups of three, so the encoding has 1336 characters
  // and ends in "==".
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>(i * 37));
  const std::string enc = Base64Encode(data);
  struct Case {
    std::string in;
    std::string wantErr;  // empty: decodes to `want`
    std::string want;
  };
  // The edits keep positions easy to check: replacing character 12 leaves the length alone, and
  // the line break at 40 falls between groups of four.
  const Case cases[] = {
      {enc, "", data},
      {enc.substr(0, 40) + "\r\n" + enc.substr(40), "", data},
      {enc.substr(0, 12) + "!" + enc.substr(13), "illegal base64 data at input byte 12", ""},
      {"Zm9vYmFyZm9vYmE=", "", "foobarfooba"},
      {"Zm9vYmFyZm9vYg==", "", "foobarfoob"},
      {"Zm9vYmFyZm9vYg", "illegal base64 data at input byte 12", ""},
      {"Zm9vYmFy====Zm9v", "illegal base64 data at input byte 8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 20));
    auto s = Base64Decode(c.in);
    // Starts with unrelated bytes so that leftovers show: a success must replace them, and a
    // failure must leave the vector empty.
    std::vector<uint8_t> v = {1, 2, 3};
    Status st = Base64DecodeInto(c.in, v);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(s) << s.error().Text();
      ASSERT_TRUE(st);
      EXPECT_EQ(*s, c.want);
      EXPECT_EQ(std::string(v.begin(), v.end()), c.want);
    } else {
      ASSERT_FALSE(s);
      ASSERT_FALSE(st);
      EXPECT_EQ(s.error().Text(), c.wantErr);
      EXPECT_EQ(st.error().Text(), c.wantErr);
      EXPECT_TRUE(v.empty());
    }
  }
}

// The block-at-a-time paths against the careful one: a line break after
// every character keeps the whole input on the careful path and changes
// nothing else, so any byte at any place, near and across the 32-character
// blocks, must give the same bytes, or the same error at twice the position.
TEST(Base64Test, FastPathsAgreeWithTheCarefulLoop) {
  std::string data;
  for (int i = 0; i < 150; ++i) data.push_back(static_cast<char>(i * 53 + 11));
  const std::string enc = Base64Encode(data);  // 200 characters
  // These sit at the edges of 4-character groups and 32-character blocks, such as 31, 32 and 33,
  // and at the end of the longest input.
  const size_t places[] = {0, 1, 3, 4, 31, 32, 33, 35, 36, 63, 64, 100, 160, 163, 164, 195, 196, 199};
  // Character i lands at index 2i with its line break at 2i + 1, so halving an error index,
  // rounding down, gives the position in the unspaced input. For example, 66 and 67 both map to
  // 33.
  auto careful = [](std::string_view in) {
    std::string out;
    for (char c : in) {
      out.push_back(c);
      out.push_back('\n');
    }
    return out;
  };
  // All are multiples of four, so each prefix is complete base64 before a byte is changed. 36 and
  // 68 leave one group after whole 32-character blocks, and 200 leaves two.
  for (size_t len : {size_t{0}, size_t{4}, size_t{36}, size_t{40}, size_t{68}, size_t{200}}) {
    for (size_t at : places) {
      // Skips places beyond the end, where `in[at]` would be out of range, yet still lets the
      // empty input through once.
      if (at >= len && !(len == 0 && at == 0)) continue;
      for (int b = 0; b < 256; ++b) {
        std::string in = enc.substr(0, len);
        if (len > 0) in[at] = static_cast<char>(b);
        SCOPED_TRACE(testing::Message() << "length " << len << ", byte " << b << " at " << at);
        auto fast = Base64Decode(in);
        auto slow = Base64Decode(careful(in));
        std::vector<uint8_t> into;
        Status st = Base64DecodeInto(in, into);
        ASSERT_EQ(bool(fast), bool(slow));
        ASSERT_EQ(bool(st), bool(slow));
        if (slow) {
          EXPECT_EQ(*fast, *slow);
          EXPECT_EQ(std::string(into.begin(), into.end()), *slow);
          continue;
        }
        const std::string prefix = "illegal base64 data at input byte ";
        const std::string slowText = slow.error().Text();
        // Searching only at index 0 makes this a starts-with test. It must pass before the number
        // is cut out, because stoul throws when no digits follow.
        ASSERT_EQ(slowText.rfind(prefix, 0), 0u) << slowText;
        const size_t slowAt = std::stoul(slowText.substr(prefix.size()));
        EXPECT_EQ(fast.error().Text(), prefix + std::to_string(slowAt / 2));
        EXPECT_EQ(st.error().Text(), fast.error().Text());
      }
    }
  }
}

}  // namespace
}  // namespace corvane::common
