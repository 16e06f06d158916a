// A set of IP networks written as CIDR blocks ("192.0.2.0/24",
// "2001:db8::/32", or a bare address for one host), parsed once and then
// matched against socket addresses. IPv4 senders that arrive on a
// dual-stack socket as IPv4-mapped IPv6 addresses match the IPv4 blocks.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace corvane::common {

class NetworkSet {
 public:
  // Adds one block; host bits beyond the prefix are ignored. The error
  // names the text and what a block looks like.
  Status Add(std::string_view cidr);

  bool Empty() const { return v4_.empty() && v6_.empty(); }

  // Whether the address lies in one of the blocks. An address of another
  // family, or none at all, lies in none.
  bool Contains(const sockaddr* sa, socklen_t len) const;

 private:
  struct Net4 {
    uint32_t net, mask;  // host byte order
  };
  struct Net6 {
    uint64_t hi, lo, maskHi, maskLo;
  };
  bool contains4(uint32_t a) const;
  bool contains6(uint64_t hi, uint64_t lo) const;

  std::vector<Net4> v4_;
  std::vector<Net6> v6_;
};

// Every block of `cidrs`; the first that does not parse is the error.
Result<NetworkSet> ParseNetworks(const std::vector<std::string>& cidrs);

// Whether `text` names an address to listen on exactly as written: empty
// (every local address), an IPv4 literal in dotted decimal, or an IPv6
// literal, with a zone ("fe80::1%eth0", "fe80::1%2") only when link-local,
// the one kind of address a zone selects anything for. A host name, a blank
// around the address or a zone on any other address is an error, never the
// wildcard: that would open the port on networks the operator meant to keep
// it from. Whether a zone names an interface of this machine is for the bind
// to say. The error quotes the text.
Status CheckListenAddress(std::string_view text);

// Whether `host`, as a URL holds it (an IPv6 literal in brackets), can be
// dialled as written: a host name, an IPv4 literal or a bracketed IPv6
// literal (a zone as for CheckListenAddress). A host made of numbers only is
// meant as IPv4 and must be one in dotted decimal: the resolver reads "10.1"
// as 10.0.0.1 and looks "256.1.1.1" up as a name. Empty is for the caller.
Status CheckDialHost(std::string_view host);

}  // namespace corvane::common
