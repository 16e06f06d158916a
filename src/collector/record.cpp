/*
 * Writes a record as one JSON object in a single forward pass over a scratch buffer that each
 * thread reuses. The space is worked out before the first byte, because the encoder only advances
 * a pointer and checks no capacity. The one value that can be refused is also tested up front, so
 * an error never follows partial output. ToJSON then copies the finished text out of the scratch
 * buffer, which the thread's next encoding overwrites.
 */
#include "collector/record.h"

#include <cmath>

#include "collector/record_encoder.h"
#include "collector/timestamp.h"

namespace corvane::collector {

// The size sum and the member list below must stay in step: a string written without its strBound
// in the sum could run past the reserved space. Optional strings are counted too, since they may
// be present.
Result<std::string_view> CollectorRecord::encode() const {
  // Sized once: the strings' worst case plus room for everything else.
  const size_t bound = kRecordFixedBound + strBound(ServerID) + strBound(ServerHostname) +
                       strBound(Server) + strBound(ServerIP) + strBound(Site) + strBound(User) +
                       strBound(UserDN) + strBound(UserDomain) + strBound(VO) + strBound(Host) +
                       strBound(TokenSubject) + strBound(TokenUsername) + strBound(TokenOrg) +
                       strBound(TokenRole) + strBound(TokenGroups) + strBound(Experiment) +
                       strBound(Activity) + strBound(Filename) + strBound(Dirname1) +
                       strBound(Dirname2) + strBound(LogicalDirname) + strBound(Protocol) +
                       strBound(AppInfo);
  // This is the record's only floating-point member, and JSON has no form for NaN or infinity. The
  // encoder's dbl relies on this test having passed.
  if (!std::isfinite(ReadVectorCountAverage)) return nonFiniteError(ReadVectorCountAverage);
  // One buffer per thread lets several threads encode at once without a lock.
  thread_local EncodeBuffer buf;
  // Reserve may move the storage when it grows, so it is called once, before the encoder takes its
  // pointer.
  RecordEncoder e(buf.Reserve(bound));
  e.begin();
  // The callback writes straight into the buffer and returns the new end. Its length is covered by
  // the fixed allowance, not by a strBound term.
  e.custom(CORVANE_JSON_KEY("@timestamp"), [&](char* w) { return writeRFC3339Local(w, Timestamp); });
  e.num(CORVANE_JSON_KEY("start_time"), StartTime);
  e.num(CORVANE_JSON_KEY("end_time"), EndTime);
  e.num(CORVANE_JSON_KEY("operation_time"), OperationTime);
  e.str(CORVANE_JSON_KEY("serverID"), ServerID);
  e.str(CORVANE_JSON_KEY("server_hostname"), ServerHostname);
  e.str(CORVANE_JSON_KEY("server"), Server);
  e.str(CORVANE_JSON_KEY("server_ip"), ServerIP);
  e.str(CORVANE_JSON_KEY("site"), Site);
  e.str(CORVANE_JSON_KEY("user"), User);
  e.str(CORVANE_JSON_KEY("user_dn"), UserDN);
  // An empty optional string drops the whole member, name and comma included, whereas an empty
  // site above is still written as an empty string.
  e.optStr(CORVANE_JSON_KEY("user_domain"), UserDomain);
  e.optStr(CORVANE_JSON_KEY("vo"), VO);
  e.str(CORVANE_JSON_KEY("host"), Host);
  e.optStr(CORVANE_JSON_KEY("token_subject"), TokenSubject);
  e.optStr(CORVANE_JSON_KEY("token_username"), TokenUsername);
  e.optStr(CORVANE_JSON_KEY("token_org"), TokenOrg);
  e.optStr(CORVANE_JSON_KEY("token_role"), TokenRole);
  e.optStr(CORVANE_JSON_KEY("token_groups"), TokenGroups);
  e.optStr(CORVANE_JSON_KEY("experiment"), Experiment);
  e.optStr(CORVANE_JSON_KEY("activity"), Activity);
  e.str(CORVANE_JSON_KEY("filename"), Filename);
  e.str(CORVANE_JSON_KEY("dirname1"), Dirname1);
  e.str(CORVANE_JSON_KEY("dirname2"), Dirname2);
  e.str(CORVANE_JSON_KEY("logical_dirname"), LogicalDirname);
  e.str(CORVANE_JSON_KEY("protocol"), Protocol);
  e.str(CORVANE_JSON_KEY("appinfo"), AppInfo);
  e.boolean(CORVANE_JSON_KEY("ipv6"), IPv6);
  // The 16-bit and 32-bit counters below widen to int64_t without loss, so one integer form serves
  // them all.
  e.num(CORVANE_JSON_KEY("filesize"), Filesize);
  e.num(CORVANE_JSON_KEY("read_operations"), ReadOperations);
  e.num(CORVANE_JSON_KEY("read_single_operations"), ReadSingleOperations);
  e.num(CORVANE_JSON_KEY("read_vector_operations"), ReadVectorOperations);
  e.num(CORVANE_JSON_KEY("write_operations"), WriteOperations);
  e.num(CORVANE_JSON_KEY("read"), Read);
  e.num(CORVANE_JSON_KEY("read_single_bytes"), ReadSingleBytes);
  e.num(CORVANE_JSON_KEY("readv"), Readv);
  e.num(CORVANE_JSON_KEY("write"), Write);
  e.num(CORVANE_JSON_KEY("read_min"), ReadMin);
  e.num(CORVANE_JSON_KEY("read_max"), ReadMax);
  e.num(CORVANE_JSON_KEY("read_average"), ReadAverage);
  e.num(CORVANE_JSON_KEY("read_single_min"), ReadSingleMin);
  e.num(CORVANE_JSON_KEY("read_single_max"), ReadSingleMax);
  e.num(CORVANE_JSON_KEY("read_single_average"), ReadSingleAverage);
  e.num(CORVANE_JSON_KEY("read_vector_min"), ReadVectorMin);
  e.num(CORVANE_JSON_KEY("read_vector_max"), ReadVectorMax);
  e.num(CORVANE_JSON_KEY("read_vector_average"), ReadVectorAverage);
  e.num(CORVANE_JSON_KEY("write_min"), WriteMin);
  e.num(CORVANE_JSON_KEY("write_max"), WriteMax);
  e.num(CORVANE_JSON_KEY("write_average"), WriteAverage);
  e.num(CORVANE_JSON_KEY("read_vector_count_min"), ReadVectorCountMin);
  e.num(CORVANE_JSON_KEY("read_vector_count_max"), ReadVectorCountMax);
  e.dbl(CORVANE_JSON_KEY("read_vector_count_average"), ReadVectorCountAverage);
  e.num(CORVANE_JSON_KEY("read_bytes_at_close"), ReadBytesAtClose);
  e.num(CORVANE_JSON_KEY("write_bytes_at_close"), WriteBytesAtClose);
  // Written as a number, 1 by default, unlike ipv6, which is a JSON boolean.
  e.num(CORVANE_JSON_KEY("HasFileCloseMsg"), HasFileCloseMsg);
  e.end();
  // The position now lies just past the closing brace, so the view covers exactly the bytes
  // written and not the larger reserved space.
  return buf.View(e.pos());
}

Result<std::string> CollectorRecord::ToJSON() const {
  // The scratch buffer keeps its grown capacity; the result is one
  // exact-size copy.
  auto doc = encode();
  // A refused average is passed on as the error, with no text produced.
  if (!doc) return doc.error();
  // The copy gives the caller a string of its own, which stays valid after this thread encodes
  // another record.
  return std::string(*doc);
}

}  // namespace corvane::collector
