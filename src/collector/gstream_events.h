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
#include "common/json_writer.h"
#include "parser/packet.h"

namespace corvane::collector {

class EnrichmentPipeline;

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

// The identity ProcessGStreamPacket stamps on every event of a packet:
// "sid", "server_ip", "server_hostname" and "from". No transform reads or
// makes a member of these names, so a stamp can as well be added when the
// event is written (WriteGStreamEvent) as before it is transformed.
struct GStreamStamp {
  std::string ServerID;
  std::string ServerIP;
  std::string ServerHostname;
  std::string From;
};

// The events of a packet the caller owns, moved out of it rather than
// copied (a g-stream worker is done with the packet once it has them), and
// their stamp, to be written with each instead of inserted into each.
struct UnstampedGStreamEvents {
  std::vector<nlohmann::json> Events;
  uint8_t Type = 0;
  GStreamStamp Stamp;
};
// The server's host name comes from the pipeline's DNS lookups.
UnstampedGStreamEvents TakeGStreamEvents(EnrichmentPipeline& pipeline, parser::Packet& packet);

// Cache event: member names made descriptive, plus "bytes_read_by_remote"
// and "bytes_explicit_remote_read" (non-numbers count as 0). The rvalue
// forms reuse the event's own storage instead of copying it.
nlohmann::json TransformCacheEvent(const nlohmann::json& event);
nlohmann::json TransformCacheEvent(nlohmann::json&& event);

// TPC event: member names made descriptive, "Xeq" becomes "xeq" when it is
// an object and disappears otherwise.
nlohmann::json TransformTPCEvent(const nlohmann::json& event);
nlohmann::json TransformTPCEvent(nlohmann::json&& event);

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

// The metadata of one WLCG conversion: the clock read, the host name asked
// and a UUID made now. Fails only when the UUID generator cannot be seeded.
Result<GStreamMetadata> NewGStreamMetadata(bool isTPC, std::string_view gstreamProducer);

// One event as a compact JSON object: members in name order, except that a
// top-level "metadata" object of the WLCG form keeps its field order.
// Non-finite numbers fail with "json: unsupported value: +Inf" (or NaN,
// -Inf).
Result<std::string> EncodeGStreamEvent(const nlohmann::json& event);

// Writes the event as EncodeGStreamEvent does into `w`, with the members of
// `stamp` and, with `metadata`, in its WLCG form: the same bytes as encoding
// the event once stamped and passed through ConvertGStreamToWLCG with that
// metadata, without building either copy. On failure the writer holds an
// incomplete document.
Status WriteGStreamEvent(common::JsonWriter& w, const nlohmann::json& event,
                         const GStreamStamp* stamp = nullptr,
                         const GStreamMetadata* metadata = nullptr);

}  // namespace corvane::collector
