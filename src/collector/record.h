// CollectorRecord: the one JSON document emitted per completed file access,
// and the text helpers that fill it (directory summaries, VO names, host and
// address forms).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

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
  // The same document written into `w` (which the caller may reuse).
  Status WriteJSON(common::JsonWriter& w) const;

 private:
  // The document in a per-thread buffer, valid until the thread's next
  // encoding.
  Result<std::string_view> encode() const;
};

// A heap request above 1000 bytes lands in glibc's large bins (see above).
static_assert(sizeof(CollectorRecord) <= 1000, "CollectorRecord outgrew the small bins");

// dirname1, dirname2 and the logical dirname of a file path.
struct Dirnames {
  std::string Dirname1;
  std::string Dirname2;
  std::string LogicalDirname;
};
Dirnames extractDirnames(std::string_view path);

// Words of `text` with case-insensitive repeats removed, joined by one space.
std::string normalizeVO(std::string_view text);

// The bare address of a host text: brackets and zone removed, IPv4 (also
// IPv4-mapped IPv6) in dotted form; anything that is not an address as is.
std::string extractIPFromHost(std::string_view host);

// The host part of a sender address such as 192.0.2.1:9930 or [::1]:9930.
std::string extractHostFromRemoteAddr(std::string_view address);

// The last two dot-separated labels, or empty when the name has no dot.
std::string extractDomainFromHostname(std::string_view name);

// Host texts starting with a digit, '.', ':', '[' or 'f' are taken for
// addresses (so a name such as fileserver is, too).
bool isAddressLike(std::string_view host);

// Trims ASCII white space at both ends.
std::string_view trimSpace(std::string_view s);

// RFC 3339 in the process's local zone, up to nine fraction digits, trailing
// zeros dropped; "Z" for a zero offset. Appended with its quotes.
void appendRFC3339Local(std::string& out, std::chrono::system_clock::time_point t);

}  // namespace corvane::collector
