/*
 * Pins the exact text of the collector's keys, then exercises the pool of builders, first on one
 * thread and then on four. A builder is acquired, written, read and released in that order, and
 * its text is compared before the release.
 */
#include "collector/key_builder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <vector>

namespace corvane::collector {
namespace {

TEST(KeyBuilderTest, KeyTexts) {
  const std::string sid = BuildServerID(777, "192.0.2.1:9930");
  parser::UserInfo jdoe{"xrootd", "jdoe", 1234, 56, "node1"};
  parser::UserInfo noProto{"", "u.x", -1, 0, "h@x"};
  struct Case {
    std::string got;
    std::string want;
  };
  // Server ids print as signed 32-bit numbers, so 4294967291 becomes -5, while dictionary ids stay
  // unsigned. User hex is a sign and a magnitude: 4294967295 is -1, and 2147483648 is -80000000,
  // whose magnitude does not fit in an int32_t. An empty protocol keeps its slash.
  const Case cases[] = {
      {sid, "777#192.0.2.1:9930"},
      {BuildServerID(static_cast<int32_t>(4294967291u), "192.0.2.1:9930"), "-5#192.0.2.1:9930"},
      {BuildServerID(0, ""), "0#"},
      {BuildDictKey(sid, 42), "777#192.0.2.1:9930-dict-42"},
      {BuildDictIDKey(sid, 42), "777#192.0.2.1:9930-dictid-42"},
      {BuildFileKey(sid, 42), "777#192.0.2.1:9930-file-42"},
      {BuildDictKey(sid, 4294967295u), "777#192.0.2.1:9930-dict-4294967295"},
      {BuildUserInfoKey(sid, jdoe), "777#192.0.2.1:9930-userinfo-xrootd/jdoe.1234:56@node1"},
      {BuildUserInfoKey(sid, noProto), "777#192.0.2.1:9930-userinfo-/u.x.-1:0@h@x"},
      {BuildUserHex(255), "ff"},
      {BuildUserHex(0), "0"},
      {BuildUserHex(4294967295u), "-1"},
      {BuildUserHex(2147483648u), "-80000000"},
      {BuildUserHex(0x7fffffff), "7fffffff"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(KeyBuilderTest, PooledBuildersComeBackEmptyAndWorkAcrossThreads) {
  KeyBuilder* b = KeyBuilder::Acquire();
  b->WriteString("left over");
  b->Release();
  KeyBuilder* again = KeyBuilder::Acquire();
  EXPECT_EQ(again->View(), "");
  again->WriteByte('x');
  again->WriteUint32(4294967295u);
  again->WriteInt64(-9223372036854775807LL - 1);
  again->WriteInt32Hex(-255);
  EXPECT_EQ(again->String(), "x4294967295-9223372036854775808-ff");
  again->Release();

  // The pool is what the threads share the code of: each thread takes two
  // builders at once, fills them with its own texts, and goes through
  // BuildUserHex, the key function that leases one; a builder handed to two
  // callers or returned dirty shows as a wrong text.
  auto hex = [](uint32_t v) {
    char tmp[16];
    std::snprintf(tmp, sizeof tmp, "%x", v);
    return std::string(tmp);
  };
  std::vector<std::thread> ts;
  // Each thread writes its own element and the vector is never resized, so no lock is needed; the
  // counts are read after the joins.
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([t, &bad, &hex] {
      for (uint32_t i = 0; i < 2000; ++i) {
        KeyBuilder* a = KeyBuilder::Acquire();
        KeyBuilder* c = KeyBuilder::Acquire();
        if (a == c || !a->View().empty() || !c->View().empty()) ++bad[t];
        a->WriteUint32(static_cast<uint32_t>(t));
        c->WriteUint32(i);
        if (BuildUserHex(i) != hex(i)) ++bad[t];
        // As a signed number ~i is -(i + 1), so i = 0 gives -1 and i = 255 gives -100. Both hex
        // calls run while a and c are still leased, so a builder handed out twice would spoil
        // their texts.
        if (BuildUserHex(~i) != "-" + hex(i + 1)) ++bad[t];
        if (a->View() != std::to_string(t) || c->View() != std::to_string(i)) ++bad[t];
        c->Release();
        a->Release();
        if (BuildFileKey("s", i) != "s-file-" + std::to_string(i)) ++bad[t];
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace corvane::collector
