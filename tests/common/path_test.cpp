#include "common/path.h"

#include <gtest/gtest.h>

namespace corvane::common {
namespace {

// The queue's directory and the records' directory names both clean paths
// here, so the cases are the ones either of them meets: doubled and trailing
// slashes, "." and ".." at the root, in the middle and leading a relative
// path.
TEST(CleanPath, LexicalCleaning) {
  struct Case {
    const char* in;
    const char* want;
    bool clean;  // IsCleanPath(in)
  };
  const Case cases[] = {
      {"", ".", false},
      {"/", "/", true},
      {".", ".", false},
      {"/store/mc/f.root", "/store/mc/f.root", true},
      {"store/mc", "store/mc", true},
      {"//store//mc/", "/store/mc", false},
      {"/store/./mc/.", "/store/mc", false},
      {"/store/x/../mc", "/store/mc", false},
      {"/../store", "/store", false},
      {"/store/..", "/", false},
      {"a/../..", "..", false},
      {"../a/../../b", "../../b", false},
      {"/.hidden/..dots/a..", "/.hidden/..dots/a..", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
    EXPECT_EQ(IsCleanPath(c.in), c.clean) << c.in;
  }
}

}  // namespace
}  // namespace corvane::common
