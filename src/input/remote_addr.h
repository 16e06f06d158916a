// Text form of a datagram sender's address, as the correlator keys servers by
// it: "192.0.2.7:9993", "[2001:db8::5]:1094", "[fe80::1%eth0]:1094".
#pragma once

#include <string>

#include <sys/socket.h>

namespace corvane::input {

// IPv4 senders, including IPv4-mapped senders seen on a dual-stack socket,
// are written in dotted decimal; IPv6 hosts in brackets (RFC 5952 form, zone
// after '%'). An empty or unknown address gives "unknown:0".
std::string FormatRemoteAddr(const sockaddr* addr, socklen_t len);

}  // namespace corvane::input
