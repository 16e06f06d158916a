// The built-in values of the settings that more than one layer fills in: the
// configuration for a key that is not set, and the correlator and the
// g-stream workers for a value that is not positive (or a list that is
// absent) when their settings are built by hand. Kept here once so that the
// layers cannot drift apart.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace corvane::config {

inline constexpr int64_t kDefaultEntryTTLSeconds = 300;
inline constexpr int64_t kDefaultDNSCacheTTLSeconds = 3600;
inline constexpr int64_t kDefaultDNSTimeoutSeconds = 2;
inline constexpr int64_t kDefaultEnrichmentWorkers = 5;
inline constexpr int64_t kDefaultEnrichmentQueueSize = 1000000;
inline constexpr int64_t kDefaultGStreamWorkers = 4;
inline constexpr int64_t kDefaultGStreamQueueSize = 20000;
// The most unconfirmed messages of one AMQP publish worker, and of STOMP
// SENDs awaiting their receipts.
inline constexpr int64_t kDefaultConfirmWindow = 4096;
inline constexpr int64_t kDefaultStompMaxInFlight = 512;

// The correlation shards a setting asks for: the setting when positive, else
// half the machine's cores, rounded up (1 on two cores, 8 on fifteen, at most
// 16), which leaves the rest to the listener, enrichment, the publisher and
// the g-stream workers.
inline size_t CorrelationShardCount(int64_t configured) {
  if (configured > 0) return static_cast<size_t>(configured);
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<size_t>((cores + 1) / 2, 1, 16);
}

inline std::vector<std::string> DefaultWLCGVOs() { return {"cms"}; }
inline std::vector<std::string> DefaultWLCGPathPrefixes() { return {"/store", "/user/dteam"}; }

}  // namespace corvane::config
