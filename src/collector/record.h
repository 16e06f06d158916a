// CollectorRecord: the one JSON document emitted per completed file access,
// and its encoding. The helpers that fill its fields live beside it:
// dirnames.h, vo.h, address.h, timestamp.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_writer.h"

namespace corvane::collector {

struct CollectorRecord {
  std::chrono::system_clock::time_point Timestamp;
  int64_t StartTime = 0;
  int64_t EndTime = 0;
  int64_t OperationTime = 0;
  std::string ServerID;
  std::string ServerHostname;
  std::string Server;
  std::string ServerIP;
  std::string Site;
  std::string User;
  std::string UserDN;
  std::string UserDomain;  // omitted when empty
  std::string VO;          // omitted when empty
  std::string Host;
  std::string TokenSubject;   // omitted when empty
  std::string TokenUsername;  // omitted when empty
  std::string TokenOrg;       // omitted when empty
  std::string TokenRole;      // omitted when empty
  std::string TokenGroups;    // omitted when empty
  std::string Experiment;     // omitted when empty
  std::string Activity;       // omitted when empty
  std::string Filename;
  std::string Dirname1;
  std::string Dirname2;
  std::string LogicalDirname;
  std::string Protocol;
  std::string AppInfo;
  bool IPv6 = false;
  // Never encoded: the lookups still owed to this record by DNS enrichment
  // (the texts below). The flags share IPv6's padding, and HasFileCloseMsg
  // sits with the 16-bit counts: at 1008 bytes a record was one byte class
  // too large for the allocator's small bins, and every record cost a
  // consolidation of its free lists.
  bool needsDNSEnrichment = false;
  bool needsServerDNS = false;
  int64_t Filesize = 0;
  int32_t ReadOperations = 0;
  int32_t ReadSingleOperations = 0;
  int32_t ReadVectorOperations = 0;
  int32_t WriteOperations = 0;
  int64_t Read = 0;
  int64_t ReadSingleBytes = 0;
  int64_t Readv = 0;
  int64_t Write = 0;
  int32_t ReadMin = 0;
  int32_t ReadMax = 0;
  int64_t ReadAverage = 0;
  int32_t ReadSingleMin = 0;
  int32_t ReadSingleMax = 0;
  int64_t ReadSingleAverage = 0;
  int32_t ReadVectorMin = 0;
  int32_t ReadVectorMax = 0;
  int64_t ReadVectorAverage = 0;
  int32_t WriteMin = 0;
  int32_t WriteMax = 0;
  int64_t WriteAverage = 0;
  int16_t ReadVectorCountMin = 0;
  int16_t ReadVectorCountMax = 0;
  int HasFileCloseMsg = 1;
  double ReadVectorCountAverage = 0;
  int64_t ReadBytesAtClose = 0;
  int64_t WriteBytesAtClose = 0;

  std::string enrichmentIP;
  std::string serverEnrichmentIP;

  bool NeedsEnrichment() const { return needsDNSEnrichment || needsServerDNS; }
  bool NeedsDNSEnrichment() const { return needsDNSEnrichment || needsServerDNS; }

  // The compact JSON object, members in field order.
  Result<std::string> ToJSON() const;

 private:
  // The document in a per-thread buffer, valid until the thread's next
  // encoding.
  Result<std::string_view> encode() const;
};

// A heap request above 1000 bytes lands in glibc's large bins (see above).
static_assert(sizeof(CollectorRecord) <= 1000, "CollectorRecord outgrew the small bins");

// The records of one packet, each in its own heap block: the packet loop
// hands them to the enrichment workers as they are, so a record of about a
// kilobyte with two dozen texts is built once and never moved.
using RecordList = std::vector<std::unique_ptr<CollectorRecord>>;

}  // namespace corvane::collector
