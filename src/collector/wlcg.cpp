#include "collector/wlcg.h"

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "collector/address.h"
#include "collector/record_encoder.h"
#include "common/text.h"

namespace corvane::collector {

namespace {

std::string lowerTrimmed(std::string_view s) {
  std::string out(common::TrimSpace(s));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool equalsLowerTrimmed(std::string_view entry, std::string_view lowerValue) {
  entry = common::TrimSpace(entry);
  if (entry.size() != lowerValue.size()) return false;
  for (size_t i = 0; i < entry.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(entry[i])) != lowerValue[i]) return false;
  }
  return true;
}

bool anyPrefix(std::string_view name, const std::vector<std::string>& prefixes) {
  for (const auto& p : prefixes) {
    std::string_view t = common::TrimSpace(p);
    if (t.empty()) continue;
    if (name.starts_with(t)) return true;
  }
  return false;
}

// xoshiro256**: unique identifiers at a fraction of the cost of asking the
// kernel for every one. One generator is seeded from the kernel; each thread
// takes its state and moves it on by 2^128 steps, so the threads' streams
// never overlap and no thread needs the kernel after start-up.
struct UUIDSource {
  uint64_t s[4] = {0, 0, 0, 0};

  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t next() {
    const uint64_t result = rotl(s[1] * 5, 7) * 9;
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
  }
  // Equivalent to 2^128 calls of next().
  void jump() {
    static constexpr uint64_t kJump[] = {0x180ec6d33cfd0aba, 0xd5a61266f0c9392c,
                                         0xa9582618e03fc9aa, 0x39abdc4529b1661c};
    uint64_t t[4] = {0, 0, 0, 0};
    for (uint64_t word : kJump) {
      for (int b = 0; b < 64; ++b) {
        if (word & (uint64_t{1} << b)) {
          for (int i = 0; i < 4; ++i) t[i] ^= s[i];
        }
        next();
      }
    }
    std::memcpy(s, t, sizeof(s));
  }
};

std::mutex seedMu;
bool seeded = false;
UUIDSource origin;  // guarded by seedMu

Status seedLocked() {
  if (seeded) return Ok();
  size_t got = 0;
  auto* p = reinterpret_cast<unsigned char*>(origin.s);
  while (got < sizeof(origin.s)) {
    ssize_t n = getrandom(p + got, sizeof(origin.s) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(fmt::format("failed to read random bytes for UUID: {}", std::strerror(errno)));
    }
    got += static_cast<size_t>(n);
  }
  if ((origin.s[0] | origin.s[1] | origin.s[2] | origin.s[3]) == 0) origin.s[0] = 1;
  seeded = true;
  return Ok();
}

// The calling thread's generator, made from the seeded one on first use.
Result<UUIDSource*> threadSource() {
  thread_local UUIDSource src;
  thread_local bool ready = false;
  if (!ready) {
    std::lock_guard lock(seedMu);
    if (Status s = seedLocked(); !s) return s.error();
    src = origin;
    origin.jump();
    ready = true;
  }
  return &src;
}

}  // namespace

std::pair<bool, std::string_view> shouldDropWithRules(
    const CollectorRecord& record, const std::vector<std::string>& dropVOs,
    const std::vector<std::string>& dropPathPrefixes) {
  if (!dropVOs.empty()) {
    const std::string vo = lowerTrimmed(record.VO);
    if (!vo.empty()) {
      for (const auto& e : dropVOs) {
        if (e.empty()) continue;
        if (equalsLowerTrimmed(e, vo)) return {true, "vo"};
      }
    }
  }
  if (!dropPathPrefixes.empty() && anyPrefix(common::TrimSpace(record.Filename), dropPathPrefixes)) {
    return {true, "path_prefix"};
  }
  return {false, ""};
}

bool matchesWLCGWithRules(const CollectorRecord& record, const std::vector<std::string>& vos,
                          const std::vector<std::string>& pathPrefixes) {
  if (!vos.empty()) {
    const std::string vo = lowerTrimmed(record.VO);
    if (!vo.empty()) {
      for (const auto& e : vos) {
        if (equalsLowerTrimmed(e, vo)) return true;
      }
    }
  }
  return anyPrefix(common::TrimSpace(record.Filename), pathPrefixes);
}

namespace {

// Each byte's two lower-case hex digits.
constexpr std::array<char, 512> makeHexPairs() {
  std::array<char, 512> t{};
  constexpr char kHex[] = "0123456789abcdef";
  for (int b = 0; b < 256; ++b) {
    t[2 * b] = kHex[b >> 4];
    t[2 * b + 1] = kHex[b & 0xF];
  }
  return t;
}
constexpr std::array<char, 512> kHexPairs = makeHexPairs();

// Writes the 16 bytes of hi:lo (most significant first) in the 8-4-4-4-12
// form at w.
void writeUUID(char* w, uint64_t hi, uint64_t lo) {
  // Where each byte's two digits go; the dashes sit between them.
  static constexpr uint8_t kAt[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 8; ++i) {
    std::memcpy(w + kAt[i], &kHexPairs[2 * ((hi >> (56 - 8 * i)) & 0xFF)], 2);
    std::memcpy(w + kAt[8 + i], &kHexPairs[2 * ((lo >> (56 - 8 * i)) & 0xFF)], 2);
  }
  w[8] = w[13] = w[18] = w[23] = '-';
}

}  // namespace

namespace {

Status writeNewUUIDv4(char* w) {
  Result<UUIDSource*> src = threadSource();
  if (!src) return src.error();
  uint64_t hi = (*src)->next();
  uint64_t lo = (*src)->next();
  hi = (hi & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;  // version 4
  lo = (lo & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;  // RFC 4122 variant
  writeUUID(w, hi, lo);
  return Ok();
}

// Asking the kernel costs as much as the rest of a conversion; a name
// re-read every second still follows a renamed host. Conversions pass the
// wall-clock time they read anyway; a clock stepped back also re-reads.
const std::string& cachedHostname(std::chrono::system_clock::time_point now) {
  thread_local std::string cached;
  thread_local std::chrono::system_clock::time_point readAt;
  thread_local bool valid = false;
  if (!valid || now < readAt || now - readAt >= std::chrono::seconds(1)) {
    char buf[256];
    if (gethostname(buf, sizeof(buf)) != 0) {
      cached.clear();
    } else {
      buf[sizeof(buf) - 1] = '\0';
      cached = buf;
    }
    readAt = now;
    valid = true;
  }
  return cached;
}

}  // namespace

Status SeedUUIDGenerator() {
  std::lock_guard lock(seedMu);
  return seedLocked();
}

Result<std::string> NewUUIDv4() {
  char uuid[36];
  if (Status s = writeNewUUIDv4(uuid); !s) return s.error();
  return std::string(uuid, sizeof(uuid));
}

std::string localHostname() { return cachedHostname(std::chrono::system_clock::now()); }

namespace {

// The conversion proper. Result takes it through this converter so the
// record is built straight in the result's storage: moving a finished
// record's 28 texts cost a tenth of a conversion.
struct WLCGConversion {
  const CollectorRecord& r;
  std::string_view producer;
  std::string_view type;
  const char (&uuid)[36];
  operator WLCGRecord() const;
};

WLCGConversion::operator WLCGRecord() const {
  std::string_view user;
  if (!r.UserDN.empty()) {
    auto pos = r.UserDN.rfind("CN=");
    if (pos != std::string::npos) user = std::string_view(r.UserDN).substr(pos + 3);
  }
  std::string_view operation = "unknown";
  if (r.Read > 0 || r.Readv > 0) {
    operation = "read";
  } else if (r.Write > 0) {
    operation = "write";
  }
  std::string_view crabId, crabRetry, crabWorkflow;
  if (!r.AppInfo.empty()) {
    std::string_view a = r.AppInfo;
    auto u1 = a.find('_');
    auto u2 = u1 == std::string_view::npos ? u1 : a.find('_', u1 + 1);
    bool three = u2 != std::string_view::npos && a.find('_', u2 + 1) == std::string_view::npos;
    if (three) {
      crabId = a.substr(0, u1);
      std::string_view mid = a.substr(u1 + 1, u2 - u1 - 1);
      auto slash = mid.rfind('/');
      crabWorkflow = slash == std::string_view::npos ? mid : mid.substr(slash + 1);
      crabRetry = a.substr(u2 + 1);
    }
  }
  const std::string_view id(uuid, sizeof(uuid));
  const auto now = std::chrono::system_clock::now();
  // Every member is constructed once from its source, in declaration order,
  // rather than defaulted and then assigned.
  return WLCGRecord{
      .SiteName = r.Site,
      .Fallback = true,
      .UserDN = r.UserDN,
      .User = std::string(user),
      .ClientHost = r.Host,
      .ClientDomain = r.UserDomain,
      .ServerHost = r.ServerHostname,
      .ServerDomain = r.ServerHostname.empty() ? std::string() : extractDomainFromHostname(r.ServerHostname),
      .ServerIP = r.ServerIP,
      .UniqueID = std::string(id),
      .FileLFN = r.Filename,
      .FileSize = r.Filesize,
      .ReadBytes = r.Read + r.Readv,
      .ReadSingleBytes = r.Read,
      .ReadVectorBytes = r.Readv,
      .IPv6 = r.IPv6,
      .StartTime = r.StartTime,
      .EndTime = r.EndTime,
      .OperationTime = r.OperationTime,
      .Operation = std::string(operation),
      .ServerSite = r.Site,
      .UserProtocol = r.Protocol,
      .VO = r.VO,
      .WriteBytes = r.Write,
      .ReadAverage = r.ReadAverage,
      .ReadBytesAtClose = r.ReadBytesAtClose,
      .ReadMax = r.ReadMax,
      .ReadMin = r.ReadMin,
      .ReadOperations = r.ReadOperations,
      .ReadSingleAverage = r.ReadSingleAverage,
      .ReadSingleMax = r.ReadSingleMax,
      .ReadSingleMin = r.ReadSingleMin,
      .ReadSingleOperations = r.ReadSingleOperations,
      .ReadVectorAverage = r.ReadVectorAverage,
      .ReadVectorCountAverage = r.ReadVectorCountAverage,
      .ReadVectorCountMax = r.ReadVectorCountMax,
      .ReadVectorCountMin = r.ReadVectorCountMin,
      .ReadVectorMax = r.ReadVectorMax,
      .ReadVectorMin = r.ReadVectorMin,
      .ReadVectorOperations = r.ReadVectorOperations,
      .WriteAverage = r.WriteAverage,
      .WriteBytesAtClose = r.WriteBytesAtClose,
      .WriteMax = r.WriteMax,
      .WriteMin = r.WriteMin,
      .WriteOperations = r.WriteOperations,
      .Experiment = r.Experiment,
      .Activity = r.Activity,
      .CRABId = std::string(crabId),
      .CRABRetry = std::string(crabRetry),
      .CRABWorkflow = std::string(crabWorkflow),
      .Metadata =
          WLCGRecordMetadata{
              .ID = std::string(id),
              .Host = cachedHostname(now),
              .Producer = std::string(producer),
              .Timestamp =
                  std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count(),
              .Type = std::string(type),
          },
  };
}

}  // namespace

Result<WLCGRecord> ConvertToWLCG(const CollectorRecord& r, std::string_view producer,
                                 std::string_view type, std::string_view /*gstreamProducer*/) {
  char uuid[36];
  if (Status s = writeNewUUIDv4(uuid); !s) return s.error();
  return WLCGConversion{r, producer, type, uuid};
}

Result<std::string_view> WLCGRecord::encode() const {
  // Sized once: the strings' worst case plus room for everything else.
  const size_t bound = kRecordFixedBound + strBound(SiteName) + strBound(UserDN) + strBound(User) +
                       strBound(ClientHost) + strBound(ClientDomain) + strBound(ServerHost) +
                       strBound(ServerDomain) + strBound(ServerIP) + strBound(UniqueID) +
                       strBound(FileLFN) + strBound(Operation) + strBound(ServerSite) +
                       strBound(UserProtocol) + strBound(VO) + strBound(Experiment) +
                       strBound(Activity) + strBound(CRABId) + strBound(CRABRetry) +
                       strBound(CRABWorkflow) + strBound(Metadata.ID) + strBound(Metadata.Host) +
                       strBound(Metadata.Producer) + strBound(Metadata.Type) +
                       strBound(Metadata.TypePrefix);
  if (!std::isfinite(ReadVectorCountAverage)) return nonFiniteError(ReadVectorCountAverage);
  thread_local EncodeBuffer buf;
  RecordEncoder e(buf.Reserve(bound));
  e.begin();
  e.str(CORVANE_JSON_KEY("site_name"), SiteName);
  e.boolean(CORVANE_JSON_KEY("fallback"), Fallback);
  e.str(CORVANE_JSON_KEY("user_dn"), UserDN);
  e.optStr(CORVANE_JSON_KEY("user"), User);
  e.str(CORVANE_JSON_KEY("client_host"), ClientHost);
  e.str(CORVANE_JSON_KEY("client_domain"), ClientDomain);
  e.str(CORVANE_JSON_KEY("server_host"), ServerHost);
  e.str(CORVANE_JSON_KEY("server_domain"), ServerDomain);
  e.str(CORVANE_JSON_KEY("server_ip"), ServerIP);
  e.str(CORVANE_JSON_KEY("unique_id"), UniqueID);
  e.str(CORVANE_JSON_KEY("file_lfn"), FileLFN);
  e.num(CORVANE_JSON_KEY("file_size"), FileSize);
  e.num(CORVANE_JSON_KEY("read_bytes"), ReadBytes);
  e.num(CORVANE_JSON_KEY("read_single_bytes"), ReadSingleBytes);
  e.num(CORVANE_JSON_KEY("read_vector_bytes"), ReadVectorBytes);
  e.boolean(CORVANE_JSON_KEY("ipv6"), IPv6);
  e.num(CORVANE_JSON_KEY("start_time"), StartTime);
  e.num(CORVANE_JSON_KEY("end_time"), EndTime);
  e.num(CORVANE_JSON_KEY("operation_time"), OperationTime);
  e.str(CORVANE_JSON_KEY("operation"), Operation);
  e.str(CORVANE_JSON_KEY("server_site"), ServerSite);
  e.optStr(CORVANE_JSON_KEY("user_protocol"), UserProtocol);
  e.optStr(CORVANE_JSON_KEY("vo"), VO);
  e.num(CORVANE_JSON_KEY("write_bytes"), WriteBytes);
  e.optNum(CORVANE_JSON_KEY("read_average"), ReadAverage);
  e.optNum(CORVANE_JSON_KEY("read_bytes_at_close"), ReadBytesAtClose);
  e.optNum(CORVANE_JSON_KEY("read_max"), ReadMax);
  e.optNum(CORVANE_JSON_KEY("read_min"), ReadMin);
  e.optNum(CORVANE_JSON_KEY("read_operations"), ReadOperations);
  e.optNum(CORVANE_JSON_KEY("read_sigma"), ReadSigma);
  e.optNum(CORVANE_JSON_KEY("read_single_average"), ReadSingleAverage);
  e.optNum(CORVANE_JSON_KEY("read_single_max"), ReadSingleMax);
  e.optNum(CORVANE_JSON_KEY("read_single_min"), ReadSingleMin);
  e.optNum(CORVANE_JSON_KEY("read_single_operations"), ReadSingleOperations);
  e.optNum(CORVANE_JSON_KEY("read_single_sigma"), ReadSingleSigma);
  e.optNum(CORVANE_JSON_KEY("read_vector_average"), ReadVectorAverage);
  if (ReadVectorCountAverage != 0) {
    e.dbl(CORVANE_JSON_KEY("read_vector_count_average"), ReadVectorCountAverage);
  }
  e.optNum(CORVANE_JSON_KEY("read_vector_count_max"), ReadVectorCountMax);
  e.optNum(CORVANE_JSON_KEY("read_vector_count_min"), ReadVectorCountMin);
  e.optNum(CORVANE_JSON_KEY("read_vector_count_sigma"), ReadVectorCountSigma);
  e.optNum(CORVANE_JSON_KEY("read_vector_max"), ReadVectorMax);
  e.optNum(CORVANE_JSON_KEY("read_vector_min"), ReadVectorMin);
  e.optNum(CORVANE_JSON_KEY("read_vector_operations"), ReadVectorOperations);
  e.optNum(CORVANE_JSON_KEY("read_vector_sigma"), ReadVectorSigma);
  e.optNum(CORVANE_JSON_KEY("write_average"), WriteAverage);
  e.optNum(CORVANE_JSON_KEY("write_bytes_at_close"), WriteBytesAtClose);
  e.optNum(CORVANE_JSON_KEY("write_max"), WriteMax);
  e.optNum(CORVANE_JSON_KEY("write_min"), WriteMin);
  e.optNum(CORVANE_JSON_KEY("write_operations"), WriteOperations);
  e.optNum(CORVANE_JSON_KEY("write_sigma"), WriteSigma);
  e.optStr(CORVANE_JSON_KEY("experiment"), Experiment);
  e.optStr(CORVANE_JSON_KEY("activity"), Activity);
  e.optStr(CORVANE_JSON_KEY("CRAB_Id"), CRABId);
  e.optStr(CORVANE_JSON_KEY("CRAB_Retry"), CRABRetry);
  e.optStr(CORVANE_JSON_KEY("CRAB_Workflow"), CRABWorkflow);
  e.key(CORVANE_JSON_KEY("metadata"));
  e.begin();
  e.str(CORVANE_JSON_KEY("_id"), Metadata.ID);
  e.str(CORVANE_JSON_KEY("host"), Metadata.Host);
  e.str(CORVANE_JSON_KEY("producer"), Metadata.Producer);
  e.num(CORVANE_JSON_KEY("timestamp"), Metadata.Timestamp);
  e.str(CORVANE_JSON_KEY("type"), Metadata.Type);
  e.str(CORVANE_JSON_KEY("type_prefix"), Metadata.TypePrefix);
  e.end();
  e.end();
  return buf.View(e.pos());
}

Status WLCGRecord::WriteJSON(common::JsonWriter& w) const {
  auto doc = encode();
  if (!doc) return doc.error();
  w.Raw(*doc);
  return Ok();
}

Result<std::string> WLCGRecord::ToJSON() const {
  auto doc = encode();
  if (!doc) return doc.error();
  return std::string(*doc);
}

}  // namespace corvane::collector
