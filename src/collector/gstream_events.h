// G-stream events (cache, third-party-copy and TCP monitor reports): the
// renaming of their terse member names, the WLCG relevance checks, the WLCG
// wrapping with its metadata, and the encoder the emitters use. Events are
// JSON objects; every operation returns a new object and leaves its input
// alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace corvane::collector {

// The events of one g-stream packet, stamped with their server's identity,
// and the packet's stream type byte ('C' cache, 'P' TPC, 'T' TCP).
struct GStreamEvents {
  std::vector<nlohmann::json> Events;
  uint8_t Type = 0;
};

// The metadata of a WLCG-form g-stream event. A record, so its members are
// written in this order, not in name order.
struct GStreamMetadata {
  std::string Producer;
  std::string Type;       // "tpc" or "metric"
  int64_t Timestamp = 0;  // milliseconds since the Unix epoch
  std::string TypePrefix = "raw";
  std::string Host;
  std::string ID;  // fresh v4 UUID

  nlohmann::json ToJSONValue() const;
};

// Cache event: member names made descriptive, plus "bytes_read_by_remote"
// and "bytes_explicit_remote_read" (non-numbers count as 0).
nlohmann::json TransformCacheEvent(const nlohmann::json& event);

// TPC event: member names made descriptive, "Xeq" becomes "xeq" when it is
// an object and disappears otherwise.
nlohmann::json TransformTPCEvent(const nlohmann::json& event);

// A cache file path under /store or /user/dteam (after trimming).
bool CachePathCheckWLCG(std::string_view path);

// A TPC URL whose path, without its leading slashes, starts with store or
// user/dteam. Unparsable texts are not relevant.
bool TPCPathCheckWLCG(std::string_view url);

// The event with a fresh "metadata" member. `producer` and `type` are
// accepted for symmetry with the record conversion and not used. Fails only
// when the UUID generator cannot be seeded.
Result<nlohmann::json> ConvertGStreamToWLCG(const nlohmann::json& event, bool isTPC,
                                    std::string_view producer, std::string_view type,
                                    std::string_view gstreamProducer);

// One event as a compact JSON object: members in name order, except that a
// top-level "metadata" object of the WLCG form keeps its field order.
// Non-finite numbers fail with "json: unsupported value: +Inf" (or NaN,
// -Inf).
Result<std::string> EncodeGStreamEvent(const nlohmann::json& event);

}  // namespace corvane::collector
