/*
 * Checks that normalizeVO splits at blanks, drops repeats that differ only in case, and keeps the
 * first spelling and the order.
 */
#include "collector/vo.h"

#include <gtest/gtest.h>

namespace corvane::collector {
namespace {

TEST(VONames, VONormalising) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"cms CMS atlas", "cms atlas"},
      {"  CMS\t cms  ", "CMS"},
      {"   ", ""},
      {"Atlas cms ATLAS CMS dteam", "Atlas cms dteam"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeVO(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace corvane::collector
