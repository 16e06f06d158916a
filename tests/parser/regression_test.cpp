// Inputs found by fuzzing or in the field (fixtures/regression/*.bin): each
// must decode to the packet or the error recorded for it here, without
// crashing. A new fixture needs its line in the table.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "parser/fixtures.h"
#include "parser/packet.h"

namespace corvane::parser {
namespace {

using namespace testing;

struct Expected {
  std::string error;       // the whole error text; empty when the bytes decode
  std::string requestID;   // of the decoded packet
  size_t fileRecords = 0;  // of the decoded packet
};

TEST(RegressionTest, StoredInputsDecodeAsRecorded) {
  const std::map<std::string, Expected> expected = {
      {"deep-json.bin",
       {"failed to parse gstream record: failed to parse gstream event JSON: event nested deeper "
        "than 256 levels",
        "", 0}},
      // The leading time record claims more bytes than the packet holds: no records.
      {"leading-time-past-end.bin", {"", "unknown-1", 0}},
      // An open whose user id flag is set but whose id is cut short.
      {"open-flag-short-uid.bin", {"", "open-1-0", 1}},
      {"user-all-separators.bin",
       {"failed to parse user record: failed to parse user info: missing : in user info: ", "", 0}},
  };
  const std::vector<Fixture> fixtures = loadFixtures("regression");
  ASSERT_FALSE(fixtures.empty()) << "no fixtures under " << PARSER_FIXTURES << "/regression";
  std::set<std::string> seen;
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.name);
    seen.insert(f.name);
    auto want = expected.find(f.name);
    ASSERT_NE(want, expected.end()) << "fixture without a recorded outcome";
    auto r = ParsePacket(f.bytes);
    if (r) {
      EXPECT_EQ(want->second.error, "") << "decoded where an error was recorded";
      EXPECT_EQ(r->RawData.size(), f.bytes.size());
      EXPECT_EQ(r->GetRequestID(), want->second.requestID);
      EXPECT_EQ(r->FileRecords.size(), want->second.fileRecords);
    } else {
      EXPECT_FALSE(r.error().Text().empty());
      EXPECT_EQ(r.error().Text(), want->second.error);
    }
  }
  for (const auto& [name, _] : expected) EXPECT_TRUE(seen.count(name)) << name << " is missing";
}

}  // namespace
}  // namespace corvane::parser
