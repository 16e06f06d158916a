// Inputs found by fuzzing or in the field (fixtures/regression/*.bin): each
// must decode to a packet or an error without crashing.
#include <gtest/gtest.h>

#include "parser/fixtures.h"
#include "parser/packet.h"

namespace corvane::parser {
namespace {

using namespace testing;

TEST(RegressionTest, StoredInputsDoNotCrash) {
  for (const Fixture& f : loadFixtures("regression")) {
    SCOPED_TRACE(f.name);
    auto r = ParsePacket(f.bytes);
    if (r) {
      EXPECT_EQ(r->RawData.size(), f.bytes.size());
      (void)r->GetRequestID();
    } else {
      EXPECT_FALSE(r.error().Text().empty());
    }
  }
}

}  // namespace
}  // namespace corvane::parser
