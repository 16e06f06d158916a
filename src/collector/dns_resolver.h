// Reverse name resolution behind the DNS enrichment: an interface so tests
// can answer lookups themselves, and the c-ares resolver used in production,
// which gives up on its own when a deadline passes or a stop is requested.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace corvane::collector {

class DNSResolver {
 public:
  virtual ~DNSResolver() = default;
  // Reverse lookup of an IPv4/IPv6 address text; gives up when `deadline`
  // passes or `stop` is requested.
  virtual Result<std::vector<std::string>> LookupAddr(
      std::stop_token stop, std::string_view address,
      std::chrono::steady_clock::time_point deadline) = 0;
};

// The c-ares resolver. With `servers` empty it uses the system's resolver
// configuration (hosts file, then DNS); otherwise only the listed name
// servers ("127.0.0.1:5353", comma-separated), as tests need.
std::shared_ptr<DNSResolver> NewCaresResolver(std::string servers = "");

}  // namespace corvane::collector
