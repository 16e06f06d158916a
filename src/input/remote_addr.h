// Text form of a datagram sender's address, as the correlator keys servers by
// it: "192.0.2.7:9993", "[2001:db8::5]:1094", "[fe80::1%eth0]:1094".
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <sys/socket.h>

namespace corvane::input {

// IPv4 senders, including IPv4-mapped senders seen on a dual-stack socket,
// are written in dotted decimal; IPv6 hosts in brackets (RFC 5952 form, zone
// after '%'). An empty or unknown address gives "unknown:0".
std::string FormatRemoteAddr(const sockaddr* addr, socklen_t len);

// FormatRemoteAddr with a memory of the last senders seen: a server sends
// thousands of datagrams from one address, and its text (for a zoned sender
// an interface-name lookup in the kernel too) is the same every time. A
// fixed number of slots, each address in one of them, so a flood of forged
// addresses costs a formatting each and never memory. One per reading task:
// not safe for concurrent use.
class RemoteAddrCache {
 public:
  const std::string& Format(const sockaddr* addr, socklen_t len);

 private:
  // The binary address: family, port, scope and the address bytes.
  struct Key {
    uint8_t addr[16];
    uint32_t scope;
    uint16_t port;
    uint16_t family;  // 0: an unused slot
    bool operator==(const Key&) const = default;
  };
  struct Slot {
    Key key{};
    std::string text;
  };
  static constexpr size_t kSlots = 1024;

  std::array<Slot, kSlots> slots_{};
  std::string uncached_;  // the text of an address that has no key
};

}  // namespace corvane::input
