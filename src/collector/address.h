// Reading the host and address texts the correlator meets: a sender's
// host:port, a client's host from its identity, and the names reverse DNS
// gives back.
#pragma once

#include <string>
#include <string_view>

namespace corvane::collector {

// Host texts starting with a digit, '.', ':', '[' or 'f' are taken for
// addresses (so a name such as fileserver is, too).
bool isAddressLike(std::string_view host);

// The bare address of a host text: brackets and zone removed, IPv4 (also
// IPv4-mapped IPv6) in dotted form; anything that is not an address as is.
std::string extractIPFromHost(std::string_view host);

// The host part of a sender address such as 192.0.2.1:9930 or [::1]:9930.
std::string extractHostFromRemoteAddr(std::string_view address);

// The last two dot-separated labels, or empty when the name has no dot.
std::string extractDomainFromHostname(std::string_view name);
// The same, as a part of `name`.
std::string_view hostnameDomain(std::string_view name);

// True for an IPv4 address in dotted form or an IPv6 address, nothing
// around it.
bool isIPText(std::string_view text);

}  // namespace corvane::collector
