/*
 * Turns a collector record into a WLCG record or its JSON document, and tests records against
 * lists of VOs and path prefixes. A conversion draws a version 4 UUID from the calling thread's
 * generator, reads the clock once, and builds either an owning record or one made of string views.
 * The encoder writes either form into a per-thread buffer, from which callers get a copy. Threads
 * share only the seeded generator, guarded by a mutex and visited until a thread has its own
 * state; host name and encode buffer are kept per thread.
 */
#include "collector/wlcg.h"

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <bit>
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

// ASCII lower-casing, as the configuration and the stream spell VO names;
// other bytes compare as they are.
constexpr std::array<unsigned char, 256> makeLower() {
  std::array<unsigned char, 256> t{};
  // The table is built at compile time and does not depend on the locale; 'A' (65) maps to 'a'
  // (97).
  for (int c = 0; c < 256; ++c) t[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return t;
}
constexpr std::array<unsigned char, 256> kLower = makeLower();

// `entry` trimmed equals `value` (already trimmed) without regard to ASCII
// case. Nothing is copied: every record meets every list entry.
bool equalsIgnoringCase(std::string_view entry, std::string_view value) {
  entry = common::TrimSpace(entry);
  if (entry.size() != value.size()) return false;
  // Read as unsigned so that bytes from 0x80 up index the table at 128 to 255 and not at a
  // negative position.
  const auto* a = reinterpret_cast<const unsigned char*>(entry.data());
  const auto* b = reinterpret_cast<const unsigned char*>(value.data());
  for (size_t i = 0; i < entry.size(); ++i) {
    if (kLower[a[i]] != kLower[b[i]]) return false;
  }
  return true;
}

bool listsVO(std::string_view vo, const std::vector<std::string>& entries) {
  vo = common::TrimSpace(vo);
  // A record without a VO matches nothing, even when the list holds a blank entry that would trim
  // to the same empty text.
  if (vo.empty()) return false;
  for (const auto& e : entries) {
    if (equalsIgnoringCase(e, vo)) return true;
  }
  return false;
}

// A plain, case-sensitive text prefix with no regard to path components: "/store" also matches
// "/storefront/x". Only the list entries are trimmed here, so callers pass the name already
// trimmed.
bool anyPrefix(std::string_view name, const std::vector<std::string>& prefixes) {
  for (const auto& p : prefixes) {
    std::string_view t = common::TrimSpace(p);
    // Every text starts with the empty one, so a blank entry would otherwise match all records.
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

  // k must lie between 1 and 63, since a shift by 64 is undefined; the callers use 7 and 45.
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t next() {
    // The result and t both come from s[1] as it was before this step, so they must be computed
    // ahead of the XORs below, whose order matters too.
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
    // The state update is linear under XOR, so a distant state can be had by XORing together
    // chosen states among the next 256. Each set bit of these words chooses one.
    static constexpr uint64_t kJump[] = {0x180ec6d33cfd0aba, 0xd5a61266f0c9392c,
                                         0xa9582618e03fc9aa, 0x39abdc4529b1661c};
    uint64_t t[4] = {0, 0, 0, 0};
    for (uint64_t word : kJump) {
      for (int b = 0; b < 64; ++b) {
        if (word & (uint64_t{1} << b)) {
          for (int i = 0; i < 4; ++i) t[i] ^= s[i];
        }
        // Steps for clear bits as well, because the bit's position has to match the number of
        // steps taken.
        next();
      }
    }
    std::memcpy(s, t, sizeof(s));
  }
};

// Guards both the flag and the generator below; each is read and written only with it held.
std::mutex seedMu;
bool seeded = false;
UUIDSource origin;  // guarded by seedMu

// The caller holds seedMu. After the first success this does nothing; after a failure the flag
// stays false, so a later call starts over and fills the whole state again.
Status seedLocked() {
  if (seeded) return Ok();
  size_t got = 0;
  auto* p = reinterpret_cast<unsigned char*>(origin.s);
  while (got < sizeof(origin.s)) {
    // The kernel may deliver fewer bytes than asked for, so each round continues at the first
    // unfilled byte. An interrupting signal is no failure and only repeats the call.
    ssize_t n = getrandom(p + got, sizeof(origin.s) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(fmt::format("failed to read random bytes for UUID: {}", std::strerror(errno)));
    }
    got += static_cast<size_t>(n);
  }
  // An all-zero state maps to itself and would yield zero for ever, so one bit is forced on.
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
    // Copy first, then jump: this thread keeps the stretch of 2^128 values starting here and the
    // shared generator moves past it for the next thread. Both steps need the lock, or two threads
    // could take the same stretch.
    src = origin;
    origin.jump();
    ready = true;
  }
  return &src;
}

}  // namespace

// The VO is tested first, so a record that meets both rules is reported as "vo". The reason views
// a string literal and stays valid for the whole run.
std::pair<bool, std::string_view> shouldDropWithRules(
    const CollectorRecord& record, const std::vector<std::string>& dropVOs,
    const std::vector<std::string>& dropPathPrefixes) {
  // An empty entry can never equal a non-empty VO, so it needs no test of
  // its own.
  if (listsVO(record.VO, dropVOs)) return {true, "vo"};
  if (!dropPathPrefixes.empty() && anyPrefix(common::TrimSpace(record.Filename), dropPathPrefixes)) {
    return {true, "path_prefix"};
  }
  return {false, ""};
}

// Either rule is enough. With both lists empty nothing matches, so an empty configuration does not
// mean "everything".
bool matchesWLCGWithRules(const CollectorRecord& record, const std::vector<std::string>& vos,
                          const std::vector<std::string>& pathPrefixes) {
  return listsVO(record.VO, vos) || anyPrefix(common::TrimSpace(record.Filename), pathPrefixes);
}

namespace {

// The eight lower-case hex digits of v, most significant first, as the bytes
// of one word in memory order: each nibble spread into a byte of its own,
// then '0' or 'a' - 10 added to all eight at once.
inline uint64_t hexDigits(uint32_t v) {
  // With v = 0x1234abcd the next three steps give 0x000012340000abcd, 0x0012003400ab00cd and
  // 0x010203040a0b0c0d: halves, bytes and then nibbles are moved apart.
  uint64_t x = v;
  x = ((x & 0xFFFF0000ull) << 16) | (x & 0x0000FFFFull);
  x = ((x & 0x0000FF000000FF00ull) << 8) | (x & 0x000000FF000000FFull);
  x = ((x & 0x00F000F000F000F0ull) << 4) | (x & 0x000F000F000F000Full);
  // Adding 6 carries nibbles 10 to 15 into bit 4 of their byte (10 + 6 = 16) but leaves 9 at 15.
  // After the shift each byte holds 1 for a letter and 0 for a digit.
  const uint64_t letters = ((x + 0x0606060606060606ull) >> 4) & 0x0101010101010101ull;
  // The multiplier is 39, so nibble 10 becomes 10 + 48 + 39 = 97, 'a'. The largest byte is 102,
  // 'f', so no byte carries into its neighbour.
  x += 0x3030303030303030ull + letters * ('a' - '0' - 10);
  // The least significant nibble is in the lowest byte now.
  if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap64(x);
  return x;
}

// Writes the 16 bytes of hi:lo (most significant first) in the 8-4-4-4-12
// form at w.
void writeUUID(char* w, uint64_t hi, uint64_t lo) {
  // Each word holds its eight digits in memory order, so the four together read as one run of 32
  // characters. The copies below cut that run into groups; w receives exactly 36 bytes and no
  // terminator.
  const uint64_t d[4] = {hexDigits(static_cast<uint32_t>(hi >> 32)), hexDigits(static_cast<uint32_t>(hi)),
                         hexDigits(static_cast<uint32_t>(lo >> 32)), hexDigits(static_cast<uint32_t>(lo))};
  const auto* digits = reinterpret_cast<const char*>(d);
  std::memcpy(w, digits, 8);
  w[8] = '-';
  std::memcpy(w + 9, digits + 8, 4);
  w[13] = '-';
  std::memcpy(w + 14, digits + 12, 4);
  w[18] = '-';
  std::memcpy(w + 19, digits + 16, 4);
  w[23] = '-';
  // The last group crosses a word boundary: digits 20 to 23 end the third word and 24 to 31 are
  // the fourth.
  std::memcpy(w + 24, digits + 20, 12);
}

}  // namespace

namespace {

// w must have room for 36 characters, and no terminator is added. When the generator cannot be
// seeded the error is passed on and w is left untouched.
Status writeNewUUIDv4(char* w) {
  Result<UUIDSource*> src = threadSource();
  if (!src) return src.error();
  uint64_t hi = (*src)->next();
  uint64_t lo = (*src)->next();
  // The version replaces the first digit of the third group, which is then "4". The variant fixes
  // the top two bits of lo, so the fourth group starts with 8, 9, a or b; the other 122 bits stay
  // random.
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
      // A failed lookup gives an empty name, and that too is kept for a second before the kernel
      // is asked again.
      cached.clear();
    } else {
      // A name too long for the buffer may come back without a terminator, which the assignment
      // below relies on.
      buf[sizeof(buf) - 1] = '\0';
      cached = buf;
    }
    readAt = now;
    valid = true;
  }
  return cached;
}

}  // namespace

// Calling this first is optional, since a thread's first UUID seeds the generator on demand.
// Called early, it brings a seeding failure to light before any record is converted.
Status SeedUUIDGenerator() {
  std::lock_guard lock(seedMu);
  return seedLocked();
}

Result<std::string> NewUUIDv4() {
  char uuid[36];
  if (Status s = writeNewUUIDv4(uuid); !s) return s.error();
  // The array has no terminator, so the length must be passed.
  return std::string(uuid, sizeof(uuid));
}

std::string localHostname() { return cachedHostname(std::chrono::system_clock::now()); }

namespace {

using WLCGRecordView = BasicWLCGRecord<std::string_view>;

// The conversion proper, into owned or borrowed texts. Result takes the
// owning form through this converter so the record is built straight in the
// result's storage: moving a finished record's 28 texts cost a tenth of a
// conversion.
struct WLCGConversion {
  // The record and the UUID are held by reference and the texts as views, so a conversion must not
  // outlive what it was made from. Both functions that create one use it up before they return.
  const CollectorRecord& r;
  std::string_view producer;
  std::string_view type;
  // A reference to the array, not a pointer, so that sizeof in build() yields 36.
  const char (&uuid)[36];
  std::chrono::system_clock::time_point now;

  template <typename Text>
  BasicWLCGRecord<Text> build() const;
  operator WLCGRecord() const { return build<std::string>(); }
};

// With string_view as Text the result merely borrows from the record, the arguments, the UUID
// array and the thread's cached host name. It has to be encoded before any of these changes.
template <typename Text>
BasicWLCGRecord<Text> WLCGConversion::build() const {
  std::string_view user;
  if (!r.UserDN.empty()) {
    // The last "CN=" counts, and everything after it is taken: "/DC=org/CN=users/CN=jdoe" gives
    // "jdoe". Without one the user stays empty.
    auto pos = r.UserDN.rfind("CN=");
    if (pos != std::string::npos) user = std::string_view(r.UserDN).substr(pos + 3);
  }
  std::string_view operation = "unknown";
  // Reads take precedence: 10 bytes read and 500 written is still a "read". A record with neither
  // remains "unknown".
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
    // Exactly two underscores are required; with any other number all three CRAB texts stay empty.
    // The npos checks keep a failed search from being used as a start position, where npos + 1
    // would wrap to 0.
    bool three = u2 != std::string_view::npos && a.find('_', u2 + 1) == std::string_view::npos;
    if (three) {
      crabId = a.substr(0, u1);
      std::string_view mid = a.substr(u1 + 1, u2 - u1 - 1);
      auto slash = mid.rfind('/');
      crabWorkflow = slash == std::string_view::npos ? mid : mid.substr(slash + 1);
      crabRetry = a.substr(u2 + 1);
    }
  }
  // One UUID serves as both the record's UniqueID and the metadata ID, so the two always agree
  // within a conversion.
  const std::string_view id(uuid, sizeof(uuid));
  // Every member is constructed once from its source, in declaration order,
  // rather than defaulted and then assigned.
  return BasicWLCGRecord<Text>{
      .SiteName = Text(r.Site),
      .Fallback = true,
      .UserDN = Text(r.UserDN),
      .User = Text(user),
      .ClientHost = Text(r.Host),
      .ClientDomain = Text(r.UserDomain),
      .ServerHost = Text(r.ServerHostname),
      .ServerDomain = Text(hostnameDomain(r.ServerHostname)),
      .ServerIP = Text(r.ServerIP),
      .UniqueID = Text(id),
      .FileLFN = Text(r.Filename),
      .FileSize = r.Filesize,
      .ReadBytes = r.Read + r.Readv,
      .ReadSingleBytes = r.Read,
      .ReadVectorBytes = r.Readv,
      .IPv6 = r.IPv6,
      .StartTime = r.StartTime,
      .EndTime = r.EndTime,
      .OperationTime = r.OperationTime,
      .Operation = Text(operation),
      .ServerSite = Text(r.Site),
      .UserProtocol = Text(r.Protocol),
      .VO = Text(r.VO),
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
      .Experiment = Text(r.Experiment),
      .Activity = Text(r.Activity),
      .CRABId = Text(crabId),
      .CRABRetry = Text(crabRetry),
      .CRABWorkflow = Text(crabWorkflow),
      .Metadata =
          BasicWLCGRecordMetadata<Text>{
              .ID = Text(id),
              .Host = Text(cachedHostname(now)),
              .Producer = Text(producer),
              .Timestamp =
                  std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count(),
              .Type = Text(type),
          },
  };
}

// The document of either form in a per-thread buffer, valid until the
// thread's next encoding.
template <typename Text>
Result<std::string_view> encodeWLCG(const BasicWLCGRecord<Text>& w) {
  // Sized once: the strings' worst case plus room for everything else.
  const size_t bound = kRecordFixedBound + strBound(w.SiteName) + strBound(w.UserDN) + strBound(w.User) +
                       strBound(w.ClientHost) + strBound(w.ClientDomain) + strBound(w.ServerHost) +
                       strBound(w.ServerDomain) + strBound(w.ServerIP) + strBound(w.UniqueID) +
                       strBound(w.FileLFN) + strBound(w.Operation) + strBound(w.ServerSite) +
                       strBound(w.UserProtocol) + strBound(w.VO) + strBound(w.Experiment) +
                       strBound(w.Activity) + strBound(w.CRABId) + strBound(w.CRABRetry) +
                       strBound(w.CRABWorkflow) + strBound(w.Metadata.ID) + strBound(w.Metadata.Host) +
                       strBound(w.Metadata.Producer) + strBound(w.Metadata.Type) +
                       strBound(w.Metadata.TypePrefix);
  // JSON can express neither NaN nor infinity. This is the one value written through dbl(), and
  // testing it here returns the error before the buffer is touched.
  if (!std::isfinite(w.ReadVectorCountAverage)) return nonFiniteError(w.ReadVectorCountAverage);
  // Being local to a template, the buffer exists once per thread for each Text form.
  thread_local EncodeBuffer buf;
  // Space is reserved this once, ahead of all writing, so a string member added below also needs
  // its strBound term in the sum above.
  RecordEncoder e(buf.Reserve(bound));
  e.begin();
  e.str(CORVANE_JSON_KEY("site_name"), w.SiteName);
  e.boolean(CORVANE_JSON_KEY("fallback"), w.Fallback);
  e.str(CORVANE_JSON_KEY("user_dn"), w.UserDN);
  e.optStr(CORVANE_JSON_KEY("user"), w.User);
  e.str(CORVANE_JSON_KEY("client_host"), w.ClientHost);
  e.str(CORVANE_JSON_KEY("client_domain"), w.ClientDomain);
  e.str(CORVANE_JSON_KEY("server_host"), w.ServerHost);
  e.str(CORVANE_JSON_KEY("server_domain"), w.ServerDomain);
  e.str(CORVANE_JSON_KEY("server_ip"), w.ServerIP);
  e.str(CORVANE_JSON_KEY("unique_id"), w.UniqueID);
  e.str(CORVANE_JSON_KEY("file_lfn"), w.FileLFN);
  e.num(CORVANE_JSON_KEY("file_size"), w.FileSize);
  e.num(CORVANE_JSON_KEY("read_bytes"), w.ReadBytes);
  e.num(CORVANE_JSON_KEY("read_single_bytes"), w.ReadSingleBytes);
  e.num(CORVANE_JSON_KEY("read_vector_bytes"), w.ReadVectorBytes);
  e.boolean(CORVANE_JSON_KEY("ipv6"), w.IPv6);
  e.num(CORVANE_JSON_KEY("start_time"), w.StartTime);
  e.num(CORVANE_JSON_KEY("end_time"), w.EndTime);
  e.num(CORVANE_JSON_KEY("operation_time"), w.OperationTime);
  e.str(CORVANE_JSON_KEY("operation"), w.Operation);
  e.str(CORVANE_JSON_KEY("server_site"), w.ServerSite);
  e.optStr(CORVANE_JSON_KEY("user_protocol"), w.UserProtocol);
  e.optStr(CORVANE_JSON_KEY("vo"), w.VO);
  e.num(CORVANE_JSON_KEY("write_bytes"), w.WriteBytes);
  e.optNum(CORVANE_JSON_KEY("read_average"), w.ReadAverage);
  e.optNum(CORVANE_JSON_KEY("read_bytes_at_close"), w.ReadBytesAtClose);
  e.optNum(CORVANE_JSON_KEY("read_max"), w.ReadMax);
  e.optNum(CORVANE_JSON_KEY("read_min"), w.ReadMin);
  e.optNum(CORVANE_JSON_KEY("read_operations"), w.ReadOperations);
  // The conversion sets none of the sigma members, so there they keep their defaults; a record
  // filled in elsewhere may carry other values.
  e.optNum(CORVANE_JSON_KEY("read_sigma"), w.ReadSigma);
  e.optNum(CORVANE_JSON_KEY("read_single_average"), w.ReadSingleAverage);
  e.optNum(CORVANE_JSON_KEY("read_single_max"), w.ReadSingleMax);
  e.optNum(CORVANE_JSON_KEY("read_single_min"), w.ReadSingleMin);
  e.optNum(CORVANE_JSON_KEY("read_single_operations"), w.ReadSingleOperations);
  e.optNum(CORVANE_JSON_KEY("read_single_sigma"), w.ReadSingleSigma);
  e.optNum(CORVANE_JSON_KEY("read_vector_average"), w.ReadVectorAverage);
  // A zero average leaves the member out of the document altogether.
  if (w.ReadVectorCountAverage != 0) {
    e.dbl(CORVANE_JSON_KEY("read_vector_count_average"), w.ReadVectorCountAverage);
  }
  e.optNum(CORVANE_JSON_KEY("read_vector_count_max"), w.ReadVectorCountMax);
  e.optNum(CORVANE_JSON_KEY("read_vector_count_min"), w.ReadVectorCountMin);
  e.optNum(CORVANE_JSON_KEY("read_vector_count_sigma"), w.ReadVectorCountSigma);
  e.optNum(CORVANE_JSON_KEY("read_vector_max"), w.ReadVectorMax);
  e.optNum(CORVANE_JSON_KEY("read_vector_min"), w.ReadVectorMin);
  e.optNum(CORVANE_JSON_KEY("read_vector_operations"), w.ReadVectorOperations);
  e.optNum(CORVANE_JSON_KEY("read_vector_sigma"), w.ReadVectorSigma);
  e.optNum(CORVANE_JSON_KEY("write_average"), w.WriteAverage);
  e.optNum(CORVANE_JSON_KEY("write_bytes_at_close"), w.WriteBytesAtClose);
  e.optNum(CORVANE_JSON_KEY("write_max"), w.WriteMax);
  e.optNum(CORVANE_JSON_KEY("write_min"), w.WriteMin);
  e.optNum(CORVANE_JSON_KEY("write_operations"), w.WriteOperations);
  e.optNum(CORVANE_JSON_KEY("write_sigma"), w.WriteSigma);
  e.optStr(CORVANE_JSON_KEY("experiment"), w.Experiment);
  e.optStr(CORVANE_JSON_KEY("activity"), w.Activity);
  e.optStr(CORVANE_JSON_KEY("CRAB_Id"), w.CRABId);
  e.optStr(CORVANE_JSON_KEY("CRAB_Retry"), w.CRABRetry);
  e.optStr(CORVANE_JSON_KEY("CRAB_Workflow"), w.CRABWorkflow);
  // The metadata is a nested object: its key is followed by a second begin(), and of the two end()
  // calls below the first closes it and the second closes the document.
  e.key(CORVANE_JSON_KEY("metadata"));
  e.begin();
  e.str(CORVANE_JSON_KEY("_id"), w.Metadata.ID);
  e.str(CORVANE_JSON_KEY("host"), w.Metadata.Host);
  e.str(CORVANE_JSON_KEY("producer"), w.Metadata.Producer);
  e.num(CORVANE_JSON_KEY("timestamp"), w.Metadata.Timestamp);
  e.str(CORVANE_JSON_KEY("type"), w.Metadata.Type);
  e.str(CORVANE_JSON_KEY("type_prefix"), w.Metadata.TypePrefix);
  e.end();
  e.end();
  // The view covers just the bytes written, up to the encoder's final position, not the whole
  // reservation.
  return buf.View(e.pos());
}

}  // namespace

// The UUID is drawn first, so a seeding failure returns before anything is built. The last
// argument is accepted but has no effect on the record.
Result<WLCGRecord> ConvertToWLCG(const CollectorRecord& r, std::string_view producer,
                                 std::string_view type, std::string_view /*gstreamProducer*/) {
  char uuid[36];
  if (Status s = writeNewUUIDv4(uuid); !s) return s.error();
  return WLCGConversion{r, producer, type, uuid, std::chrono::system_clock::now()};
}

Result<std::string> ConvertToWLCGJSON(const CollectorRecord& r, std::string_view producer,
                                      std::string_view type, std::string_view /*gstreamProducer*/) {
  char uuid[36];
  if (Status s = writeNewUUIDv4(uuid); !s) return s.error();
  // The UUID array and this object live until the function returns, so the views built from them
  // hold throughout the encoding.
  const WLCGConversion conversion{r, producer, type, uuid, std::chrono::system_clock::now()};
  auto doc = encodeWLCG(conversion.build<std::string_view>());
  if (!doc) return doc.error();
  // Copied out, because the thread's next encoding of this form reuses the buffer.
  return std::string(*doc);
}

// Encodes the record as it stands: repeated calls give the same ID and timestamp, whereas each
// conversion from a collector record draws new ones.
template <typename Text>
Result<std::string> BasicWLCGRecord<Text>::ToJSON() const {
  auto doc = encodeWLCG(*this);
  if (!doc) return doc.error();
  return std::string(*doc);
}

// ToJSON is defined here, so the owning form is instantiated explicitly for other source files to
// link against.
template struct BasicWLCGRecord<std::string>;

}  // namespace corvane::collector
