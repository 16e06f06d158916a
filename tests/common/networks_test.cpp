#include "common/networks.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::common {
namespace {

// The socket address of a textual IP, as recvmmsg would fill it in.
sockaddr_storage addressOf(const std::string& ip, socklen_t& len) {
  sockaddr_storage ss{};
  if (ip.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr), 1) << ip;
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &a->sin_addr), 1) << ip;
    len = sizeof(sockaddr_in);
  }
  return ss;
}

TEST(NetworkSet, MatchesSendersAgainstTheBlocks) {
  const std::vector<std::string> blocks = {"192.0.2.0/24", "198.51.100.7", "10.1.2.3/8",
                                           "2001:db8:a::/48", "::1"};
  auto set = ParseNetworks(blocks);
  ASSERT_TRUE(set) << set.error().Text();
  const struct {
    const char* ip;
    bool in;
  } cases[] = {
      {"192.0.2.0", true},          {"192.0.2.255", true},
      {"192.0.3.0", false},         {"198.51.100.7", true},
      {"198.51.100.8", false},      {"10.200.0.1", true},  // host bits of the block ignored
      {"11.0.0.1", false},          {"::ffff:192.0.2.9", true},  // IPv4 on a dual-stack socket
      {"::ffff:192.0.3.9", false},  {"2001:db8:a:ffff::1", true},
      {"2001:db8:b::1", false},     {"::1", true},
      {"::2", false},               {"127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    socklen_t len = 0;
    sockaddr_storage ss = addressOf(c.ip, len);
    EXPECT_EQ(set->Contains(reinterpret_cast<const sockaddr*>(&ss), len), c.in);
  }
  EXPECT_FALSE(set->Contains(nullptr, 0));

  // /0 blocks take every address of their family only.
  auto all4 = ParseNetworks({"0.0.0.0/0"});
  ASSERT_TRUE(all4);
  socklen_t len = 0;
  sockaddr_storage v4 = addressOf("203.0.113.1", len);
  EXPECT_TRUE(all4->Contains(reinterpret_cast<const sockaddr*>(&v4), len));
  sockaddr_storage v6 = addressOf("2001:db8::1", len);
  EXPECT_FALSE(all4->Contains(reinterpret_cast<const sockaddr*>(&v6), len));
  auto all6 = ParseNetworks({"::/0"});
  ASSERT_TRUE(all6);
  EXPECT_TRUE(all6->Contains(reinterpret_cast<const sockaddr*>(&v6), len));
}

TEST(NetworkSet, RefusesWhatIsNoBlock) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"192.0.2.0/33", "\"192.0.2.0/33\" has no prefix length of 0 to 32 after the \"/\""},
      {"2001:db8::/129", "\"2001:db8::/129\" has no prefix length of 0 to 128 after the \"/\""},
      {"192.0.2.0/", "\"192.0.2.0/\" has no prefix length of 0 to 32 after the \"/\""},
      {"192.0.2.0/2x", "\"192.0.2.0/2x\" has no prefix length of 0 to 32 after the \"/\""},
      {"192.0.2.0/-1", "\"192.0.2.0/-1\" has no prefix length of 0 to 32 after the \"/\""},
      {"192.0.2/24", "\"192.0.2/24\" is not an IPv4 or IPv6 network (such as 192.0.2.0/24)"},
      {"example.org", "\"example.org\" is not an IPv4 or IPv6 network (such as 192.0.2.0/24)"},
      {"", "\"\" is not an IPv4 or IPv6 network (such as 192.0.2.0/24)"},
      {"2001:db8::g/32", "\"2001:db8::g/32\" is not an IPv6 network (such as 2001:db8::/32)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto set = ParseNetworks({"192.0.2.0/24", c.text});
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().Text(), c.error);
  }
}

// An address to listen on is taken only as written: anything that is no IP
// literal, a blank around one or a zone where none belongs would otherwise
// have bound every address.
TEST(ListenAddressCheck, OnlyLiteralsAsWritten) {
  const std::string notAddress = " is not an IPv4 or IPv6 address (empty: every address)";
  const std::string misplaced =
      " has a zone, which only a link-local IPv6 address (such as fe80::1%eth0) can have";
  const struct {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {"", ""},  // every address
      {"0.0.0.0", ""},
      {"127.0.0.1", ""},
      {"::1", ""},
      {"fe80::1%lo", ""},
      {"ff02::1%2", ""},  // link-local multicast, interface by number
      {"::ffff:192.0.2.1", ""},
      {"localhost", "\"localhost\"" + notAddress},
      {"not an ip", "\"not an ip\"" + notAddress},
      {"127.0.0.1 ", "\"127.0.0.1 \"" + notAddress},
      {" 127.0.0.1", "\" 127.0.0.1\"" + notAddress},
      {"256.1.1.1", "\"256.1.1.1\"" + notAddress},
      {"10.1", "\"10.1\"" + notAddress},
      {"[::1]", "\"[::1]\"" + notAddress},
      {std::string("127.0.0.1\0x", 11), "\"127.0.0.1\\x00x\"" + notAddress},
      {"127.0.0.1%lo", "\"127.0.0.1%lo\"" + misplaced},
      {"::1%lo", "\"::1%lo\"" + misplaced},
      {"2001:db8::1%eth0", "\"2001:db8::1%eth0\"" + misplaced},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Status st = CheckListenAddress(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
}

// A broker host may be any host name; only what is meant as an IP literal
// and is none, or what no resolver takes as a name, is refused.
TEST(DialHostCheck, NamesAndLiteralsAsWritten) {
  const struct {
    std::string host;  // as a URL holds it
    std::string error;
  } cases[] = {
      {"broker.example.org", ""},
      {"localhost", ""},
      {"mq-1.site_a.example.", ""},
      {"192.0.2.1", ""},
      {"[2001:db8::1]", ""},
      {"[fe80::1%eth0]", ""},
      {"256.1.1.1", "host \"256.1.1.1\" is not an IPv4 address in dotted decimal (such as 192.0.2.1)"},
      {"10.1", "host \"10.1\" is not an IPv4 address in dotted decimal (such as 192.0.2.1)"},
      {"0x7f.0.0.1",
       "host \"0x7f.0.0.1\" is not an IPv4 address in dotted decimal (such as 192.0.2.1)"},
      {"[::1%lo]",
       "host \"[::1%lo]\" has a zone, which only a link-local IPv6 address (such as fe80::1%eth0) "
       "can have"},
      {"[2001:db8::g]", "host \"[2001:db8::g]\" is not an IPv6 address"},
      {"broker .example.org", "host \"broker .example.org\" is neither a host name nor an IP address"},
      {"-broker.example.org", "host \"-broker.example.org\" is neither a host name nor an IP address"},
      {"broker..example.org", "host \"broker..example.org\" is neither a host name nor an IP address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    Status st = CheckDialHost(c.host);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace corvane::common
