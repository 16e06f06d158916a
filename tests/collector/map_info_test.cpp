#include "collector/map_info.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "parser/readers.h"

namespace corvane::collector {
namespace {

// The two readers of protocol/username.pid:sid@host side by side: the login
// record's (parser::parseUserInfo), which is strict about its numbers, and
// the map records' (parseMapUserInfo), which splits at the first "@" and
// reads a number that is not whole as 0. Where they agree, a login and a
// map record of the same client find the same user state.
TEST(IdentityReaders, LoginAndMapRecordForms) {
  struct Reading {
    std::string err;  // empty: success with `want`
    parser::UserInfo want;
  };
  struct Case {
    const char* in;
    Reading login;
    Reading map;
  };
  const Case cases[] = {
      {"xrootd/jdoe.1234:56@node1",
       {"", {"xrootd", "jdoe", 1234, 56, "node1"}},
       {"", {"xrootd", "jdoe", 1234, 56, "node1"}}},
      // The name ends at the last dot before the ":", for both.
      {"a.b.c.1:2@h", {"", {"", "a.b.c", 1, 2, "h"}}, {"", {"", "a.b.c", 1, 2, "h"}}},
      {"xrootd/first.last.12:34@node1",
       {"", {"xrootd", "first.last", 12, 34, "node1"}},
       {"", {"xrootd", "first.last", 12, 34, "node1"}}},
      {"xroot/root.3445:140223509106346@[::ffff:127.0.0.1]",
       {"", {"xroot", "root", 3445, 140223509106346, "[::ffff:127.0.0.1]"}},
       {"", {"xroot", "root", 3445, 140223509106346, "[::ffff:127.0.0.1]"}}},
      {"p/u.+9223372036854775807:-9223372036854775808@h",
       {"", {"p", "u", INT64_MAX, INT64_MIN, "h"}},
       {"", {"p", "u", INT64_MAX, INT64_MIN, "h"}}},
      // The login splits at the last "@", the map record at the first.
      {"p/u.1:2@x@y", {"", {"p", "u", 1, 2, "y"}}, {"", {"p", "u", 1, 2, "x@y"}}},
      {"a@b/u.1:2@h", {"", {"a@b", "u", 1, 2, "h"}}, {"missing . in user info: a", {}}},
      // The login's first "/" of the whole text counts, even inside the
      // host: the rest "host/x" then has no "@".
      {"u.1:2@host/x", {"missing @ in user info: x", {}}, {"", {"", "u", 1, 2, "host/x"}}},
      // Empty name and host; the login reads leading digits, the map record
      // whole numbers only.
      {"p/.12ab: -3x@", {"", {"p", "", 12, -3, ""}}, {"", {"p", "", 0, 0, ""}}},
      {"p/u.12ab:-7@h", {"", {"p", "u", 12, -7, "h"}}, {"", {"p", "u", 0, -7, "h"}}},
      // Numbers the login refuses, the map record reads as 0 or clamps.
      {"p/u.x:2@h", {"invalid pid: x", {}}, {"", {"p", "u", 0, 2, "h"}}},
      {"p/u.:2@h", {"invalid pid: ", {}}, {"", {"p", "u", 0, 2, "h"}}},
      {"p/u.1:y@h", {"invalid sid: y", {}}, {"", {"p", "u", 1, 0, "h"}}},
      {"p/u.1:+-2@h", {"invalid sid: +-2", {}}, {"", {"p", "u", 1, 0, "h"}}},
      {"p/u.9223372036854775808:1@h",
       {"invalid pid: 9223372036854775808", {}},
       {"", {"p", "u", INT64_MAX, 1, "h"}}},
      {"p/u.99999999999999999999:+3@h",
       {"invalid pid: 99999999999999999999", {}},
       {"", {"p", "u", INT64_MAX, 3, "h"}}},
      // Without ":" the map record takes the last dot and no numbers.
      {"p/u.1@h", {"missing : in user info: u.1", {}}, {"", {"p", "u", 0, 0, "h"}}},
      {"p/u.7@h", {"missing : in user info: u.7", {}}, {"", {"p", "u", 0, 0, "h"}}},
      {"p/a.b.7@h", {"missing : in user info: a.b.7", {}}, {"", {"p", "a.b", 0, 0, "h"}}},
      // A dot after the ":" is not the name's.
      {"p/u:1.2@h", {"missing . in user info: u", {}}, {"missing . in user info: u:1.2", {}}},
      {"p/u1:2@h", {"missing . in user info: u1", {}}, {"missing . in user info: u1:2", {}}},
      {"p/u.1:2", {"missing @ in user info: u.1:2", {}}, {"missing @ in user info: p/u.1:2", {}}},
      {"/store/file",
       {"missing @ in user info: store/file", {}},
       {"missing @ in user info: /store/file", {}}},
      {"", {"empty user info", {}}, {"missing @ in user info: ", {}}},
  };
  auto check = [](const char* reader, const Result<parser::UserInfo>& got, const Reading& want) {
    SCOPED_TRACE(reader);
    if (want.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, want.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), want.err);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    check("login", parser::parseUserInfo(c.in), c.login);
    check("map", parseMapUserInfo(c.in), c.map);
  }
}

TEST(IdentityReaders, ExperimentAndActivityList) {
  struct EACase {
    const char* text;
    uint32_t id;
    const char* exp;
    const char* act;
  };
  const EACase ea[] = {
      {"&Uc=7&Ec=e&Ac=a", 7, "e", "a"},
      {"Uc=4294967295", 4294967295u, "", ""},
      {"Uc=4294967296&Uc=x", 0, "", ""},
      {"Uc=5&Uc=6&Ec=&Ec=late", 6, "late", ""},
      {"Ucc=5&U=5&&=&Ac", 0, "", ""},
  };
  for (const auto& c : ea) {
    EAInfo got = parseEAInfo(c.text);
    EXPECT_EQ(got.UserID, c.id) << c.text;
    EXPECT_EQ(got.Experiment, c.exp) << c.text;
    EXPECT_EQ(got.Activity, c.act) << c.text;
  }
}

}  // namespace
}  // namespace corvane::collector
