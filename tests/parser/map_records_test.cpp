/*
 * Covers the text carried by user and token packets, from small pieces up to whole packets. First
 * come the integer readers, then the two key=value list parsers, which are called directly and
 * compared as whole structs. The last test sends complete 'u' and 'T' packets through ParsePacket
 * to show how the text is split between identity and list.
 */
#include <gtest/gtest.h>

#include "testing/packet_bytes.h"
#include "parser/packet.h"
#include "parser/readers.h"

namespace corvane::parser {
namespace {

using namespace corvane::testing;

// Both readers skip leading blanks and stop at the first character that is not a digit. The
// unsigned one refuses a sign, even a plus. A value out of range gives no result instead of a
// clamped one: 4294967296 is one past the uint32 limit, so just the signed reader returns it.
TEST(LeadingIntegerTest, SignedAndUnsigned) {
  struct Case {
    std::string in;
    std::optional<int64_t> s;
    std::optional<uint32_t> u;
  };
  const Case cases[] = {
      {"12ab", 12, 12u},
      {" \t7", 7, 7u},
      {"-5", -5, std::nullopt},
      {"+5", 5, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"x1", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"4294967295", 4294967295, 4294967295u},
      {"4294967296", 4294967296, std::nullopt},
      {"9223372036854775807", INT64_MAX, std::nullopt},
      {"-9223372036854775809", std::nullopt, std::nullopt},
      {"99999999999999999999", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(readLeadingInt(c.in), c.s);
    EXPECT_EQ(readLeadingUint32(c.in), c.u);
  }
}

// Entries are split at '&' and each at its first '=', so "o=cms=x" keeps "cms=x". The last of
// several equal keys wins, case matters, and unknown keys, empty keys and entries without '=' are
// ignored.
TEST(KeyValueListTest, AuthInfo) {
  const struct {
    std::string in;
    AuthInfo want;
  } cases[] = {
      {"", {}},
      {"&p=gsi&n=&o=cms=x&&I=6", {"gsi", "", "", "cms=x", "", "", "", "", "", "6"}},
      {"&p=a&n=b&h=c&o=d&r=e&g=f&m=g&x=h&y=i&I=j",
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}},
      {"p=first&p=second&i=lower&P=upper&pp=x&=v&novalue&", {"second", "", "", "", "", "", "", "", "", ""}},
      {"&n=/DC=org/CN=Jane Doe\nline&x=xrdcp", {"", "/DC=org/CN=Jane Doe\nline", "", "", "", "", "", "xrdcp", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parseAuthInfo(c.in), c.want);
  }
}

// The id goes through the same kind of leading-digits rule: "9x" gives 9, while 4294967296 does
// not fit and leaves 0.
TEST(KeyValueListTest, TokenInfo) {
  const struct {
    std::string in;
    TokenInfo want;
  } cases[] = {
      {"&Uc=abc&s=sub", {0, "sub", "", "", "", ""}},
      {"&Uc=17", {17, "", "", "", "", ""}},
      {"&Uc=4294967296", {}},
      {"&Uc=5&Uc=bad", {5, "", "", "", "", ""}},  // an unreadable id keeps the earlier one
      {"&Uc=9x&s=a&n=b&o=c&r=d&g=e&uc=3&h=z", {9, "a", "b", "c", "d", "e"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parseTokenInfo(c.in), c.want);
  }
}

// The first line feed separates the identity from the list. A 'u' packet fills AuthInfo and a 'T'
// packet TokenInfo; the other struct stays at its defaults.
TEST(UserRecordTest, LoginAndTokenPackets) {
  {
    auto r = ParsePacket(mapPacket(
        'u', 0x01020304,
        "xroot/root.3445:140223509106346@[::ffff:127.0.0.1]\n&p=unix&n=root&h=[::ffff:127.0.0.1]&x=xrdcp\nmore&I=4"));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_TRUE(r->UserRecord);
    const UserRecord& u = *r->UserRecord;
    EXPECT_EQ(u.DictId, 0x01020304u);
    EXPECT_EQ(u.Header.Code, 'u');
    EXPECT_EQ(u.UserInfo, (UserInfo{"xroot", "root", 3445, 140223509106346, "[::ffff:127.0.0.1]"}));
    // Later line feeds stay inside the auth text.
    EXPECT_EQ(u.AuthInfo, (AuthInfo{"unix", "root", "[::ffff:127.0.0.1]", "", "", "", "", "xrdcp\nmore", "", "4"}));
    EXPECT_EQ(u.TokenInfo, TokenInfo{});
    EXPECT_FALSE(r->MapRecord);
  }
  {
    auto r = ParsePacket(mapPacket('T', 9, "https/.7:8@h\n&Uc=3&s=abc&n=jdoe&o=https://issuer&g=/cms"));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_TRUE(r->UserRecord);
    // Nothing between '/' and '.' is accepted and gives an empty string.
    EXPECT_EQ(r->UserRecord->UserInfo, (UserInfo{"https", "", 7, 8, "h"}));
    EXPECT_EQ(r->UserRecord->TokenInfo, (TokenInfo{3, "abc", "jdoe", "https://issuer", "", "/cms"}));
    EXPECT_EQ(r->UserRecord->AuthInfo, AuthInfo{});
  }
  {
    // No line feed after the identity: empty token info.
    auto r = ParsePacket(mapPacket('T', 9, "https/u.7:8@h&Uc=3"));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    // Without a line feed the identity runs to the end of the text, so all that follows '@' lands
    // in Host.
    EXPECT_EQ(r->UserRecord->UserInfo.Host, "h&Uc=3");
    EXPECT_EQ(r->UserRecord->TokenInfo, TokenInfo{});
  }
}

}  // namespace
}  // namespace corvane::parser
