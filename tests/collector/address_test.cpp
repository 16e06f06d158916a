/*
 * Runs the collector's host and address text helpers on literal strings. One test compares the
 * results of three extraction helpers with expected text, the other checks which hosts
 * isAddressLike accepts, and no row depends on another.
 */
#include "collector/address.h"

#include <gtest/gtest.h>

namespace corvane::collector {
namespace {

TEST(AddressText, TextNormalisers) {
  struct Case {
    const char* fn;
    std::string got;
    // Compared with a std::string, so EXPECT_EQ looks at the characters; with two const char* it
    // would compare pointers.
    const char* want;
  };
  // A port is dropped only where it can be told from the address: "[2001:db8::1]:9930" loses it,
  // while "2001:db8::1:9930" stays whole because 9930 could be a last group. The domain is the
  // last two labels by text alone, hence "2.1" for 192.0.2.1.
  const Case cases[] = {
      {"ip", extractIPFromHost("[2001:db8::1]"), "2001:db8::1"},
      {"ip", extractIPFromHost("::ffff:192.0.2.1"), "192.0.2.1"},
      {"ip", extractIPFromHost("[::ffff:127.0.0.1]"), "127.0.0.1"},
      {"ip", extractIPFromHost("fe80::1%eth0"), "fe80::1"},
      {"ip", extractIPFromHost("node1"), "node1"},
      {"ip", extractIPFromHost(""), ""},
      {"ip", extractIPFromHost("192.0.2.7"), "192.0.2.7"},
      {"ip", extractIPFromHost("64:ff9b::192.0.2.1"), "192.0.2.1"},
      {"ip", extractIPFromHost("2001:DB8:0::1"), "2001:DB8:0::1"},  // kept as written
      {"host", extractHostFromRemoteAddr("192.0.2.1:9930"), "192.0.2.1"},
      {"host", extractHostFromRemoteAddr("[2001:db8::1]:9930"), "2001:db8::1"},
      {"host", extractHostFromRemoteAddr("192.0.2.1"), "192.0.2.1"},
      {"host", extractHostFromRemoteAddr("node1"), "node1"},
      {"host", extractHostFromRemoteAddr("node1:1094"), "node1"},
      {"host", extractHostFromRemoteAddr("2001:db8::1"), "2001:db8::1"},
      // The zone is cut at its "%", so what follows it, port included, goes with it.
      {"host", extractHostFromRemoteAddr("fe80::1%eth0:9930"), "fe80::1%eth0:9930"},
      {"host", extractHostFromRemoteAddr("[fe80::1%eth0]:9930"), "fe80::1%eth0"},
      {"host", extractHostFromRemoteAddr("2001:db8::1:9930"), "2001:db8::1:9930"},
      {"host", extractHostFromRemoteAddr("a:b:c"), "a:b:c"},
      {"host", extractHostFromRemoteAddr(""), ""},
      {"domain", extractDomainFromHostname("node1.site.lab"), "site.lab"},
      {"domain", extractDomainFromHostname("site.lab"), "site.lab"},
      {"domain", extractDomainFromHostname("node1"), ""},
      {"domain", extractDomainFromHostname("192.0.2.1"), "2.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.fn;
}

TEST(AddressText, AddressLikeHosts) {
  for (const char* h : {"192.0.2.1", ".x", "::1", "[::1]", "fileserver.site.lab"})
    EXPECT_TRUE(isAddressLike(h)) << h;
  // A single inner dot is not enough: "xrootd.lab" is refused although "fileserver.site.lab"
  // passes.
  for (const char* h : {"", "node1", "Fileserver", "xrootd.lab"}) EXPECT_FALSE(isAddressLike(h)) << h;
}

}  // namespace
}  // namespace corvane::collector
