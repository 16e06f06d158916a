// The drop filter, the WLCG selection and the conversion of a CollectorRecord
// into the flatter WLCG monitoring form. All pure functions of their inputs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collector/record.h"
#include "common/error.h"
#include "common/json_writer.h"

namespace corvane::collector {

struct WLCGMetadata {
  std::string Producer;
  std::string Type;
  std::string GStreamProducer;
};

// The six members of a WLCG record's "metadata" object, written in name
// order: "_id", "host", "producer", "timestamp", "type", "type_prefix".
template <typename Text>
struct BasicWLCGRecordMetadata {
  Text ID;
  Text Host;
  Text Producer;
  int64_t Timestamp = 0;  // milliseconds since the Unix epoch
  Text Type;
  Text TypePrefix = "raw";
};

// The WLCG form of a record over its text type: WLCGRecord owns its texts;
// the encoder also uses a form that borrows them from the record being
// converted (ConvertToWLCGJSON).
template <typename Text>
struct BasicWLCGRecord {
  Text SiteName;
  bool Fallback = true;
  Text UserDN;
  Text User;  // omitted when empty
  Text ClientHost;
  Text ClientDomain;
  Text ServerHost;
  Text ServerDomain;
  Text ServerIP;
  Text UniqueID;
  Text FileLFN;
  int64_t FileSize = 0;
  int64_t ReadBytes = 0;
  int64_t ReadSingleBytes = 0;
  int64_t ReadVectorBytes = 0;
  bool IPv6 = false;
  int64_t StartTime = 0;
  int64_t EndTime = 0;
  int64_t OperationTime = 0;
  Text Operation;
  Text ServerSite;
  Text UserProtocol;  // omitted when empty
  Text VO;            // omitted when empty
  int64_t WriteBytes = 0;
  // Omitted when zero, from here to CRABWorkflow (when empty).
  int64_t ReadAverage = 0;
  int64_t ReadBytesAtClose = 0;
  int32_t ReadMax = 0;
  int32_t ReadMin = 0;
  int32_t ReadOperations = 0;
  int32_t ReadSigma = 0;
  int64_t ReadSingleAverage = 0;
  int32_t ReadSingleMax = 0;
  int32_t ReadSingleMin = 0;
  int32_t ReadSingleOperations = 0;
  int32_t ReadSingleSigma = 0;
  int64_t ReadVectorAverage = 0;
  double ReadVectorCountAverage = 0;
  int16_t ReadVectorCountMax = 0;
  int16_t ReadVectorCountMin = 0;
  int16_t ReadVectorCountSigma = 0;
  int32_t ReadVectorMax = 0;
  int32_t ReadVectorMin = 0;
  int32_t ReadVectorOperations = 0;
  int32_t ReadVectorSigma = 0;
  int64_t WriteAverage = 0;
  int64_t WriteBytesAtClose = 0;
  int32_t WriteMax = 0;
  int32_t WriteMin = 0;
  int32_t WriteOperations = 0;
  int32_t WriteSigma = 0;
  Text Experiment;
  Text Activity;
  Text CRABId;
  Text CRABRetry;
  Text CRABWorkflow;
  BasicWLCGRecordMetadata<Text> Metadata;

  Result<std::string> ToJSON() const;
};

using WLCGRecordMetadata = BasicWLCGRecordMetadata<std::string>;
using WLCGRecord = BasicWLCGRecord<std::string>;
extern template struct BasicWLCGRecord<std::string>;

// The drop decision: {true, "vo"} or {true, "path_prefix"}, else {false, ""}.
std::pair<bool, std::string_view> shouldDropWithRules(const CollectorRecord& record,
                                                      const std::vector<std::string>& dropVOs,
                                                      const std::vector<std::string>& dropPathPrefixes);

// True when the record's VO is listed or its file name has a listed prefix.
bool matchesWLCGWithRules(const CollectorRecord& record, const std::vector<std::string>& vos,
                          const std::vector<std::string>& pathPrefixes);

// A fresh WLCGRecord for `record` with a new random UUID; the g-stream
// producer is accepted for symmetry with the g-stream conversion and unused.
// Fails only when the UUID generator cannot be seeded.
Result<WLCGRecord> ConvertToWLCG(const CollectorRecord& record, std::string_view producer,
                                 std::string_view type, std::string_view gstreamProducer);

// The bytes ConvertToWLCG(...)->ToJSON() gives (with a UUID and clock
// reading of its own), written straight from `record`: no text is copied
// into an intermediate record, so it costs about as much as encoding the
// record in its own form.
Result<std::string> ConvertToWLCGJSON(const CollectorRecord& record, std::string_view producer,
                                      std::string_view type, std::string_view gstreamProducer);

// Seeds the generator behind the UUIDs from the kernel's random source;
// later calls do nothing. Start-up calls it once, so that a machine that
// cannot give random bytes is found before any record is converted (the
// caller decides what then); until then the first UUID seeds it.
Status SeedUUIDGenerator();

// A random version-4 UUID in its canonical 36-character lower-case form;
// an error when the generator cannot be seeded.
Result<std::string> NewUUIDv4();

// The machine's host name, or empty when the system cannot tell.
std::string localHostname();

}  // namespace corvane::collector
