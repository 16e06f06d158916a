// What an enrichment worker does for each record once it has it (DNS off):
// the drop filter, the WLCG selection, then the WLCG conversion and its
// encoding or the record's own encoding, ending in the payload text the
// publisher gets. Beside it, a plain writer of the same bytes: one string
// reserved per record, members appended in order, strings escaped byte by
// byte, numbers by std::to_chars. Set-up checks that both give the same
// bytes for every record, so the two rows compare the same work.
//
// The records come from the stream generator's default mix, correlated by a
// real Correlator, so their texts (DNs, paths, application names) have the
// lengths and contents a replay has. Each run cycles over a few thousand of
// them, more than the caches hold, as a worker meets records another core
// built.
#include <benchmark/benchmark.h>

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "collector/address.h"
#include "collector/correlator.h"
#include "common/text.h"
#include "common/utf8.h"
#include "ops/log.h"
#include "parser/packet.h"
#include "stream_generator.h"

namespace corvane::collector {
namespace {

// Drop lists that match nothing in the generated mix: a site's filter is
// configured, so the worker tests every record against it.
CorrelatorConfig workerSettings() {
  CorrelatorConfig cfg;
  cfg.EnrichmentWorkers = 1;
  // The padding and capital in " Test " matter to the plain filter: lowered() trims and
  // lower-cases both sides, so this entry is compared as "test".
  cfg.DropVOs = {"dteam", " Test "};
  cfg.DropPathPrefixes = {"/store/test/", "/pnfs/scratch"};
  cfg.WLCGMetadata = {"corvane", "wlcg-io", "corvane-gstream"};
  ops::Log().SetLevel(ops::Level::Warning);  // warnings and worse only
  return cfg;
}

// The pipeline whose rules and metadata the workers below apply.
std::unique_ptr<EnrichmentPipeline> workerPipeline() {
  auto p = std::make_unique<EnrichmentPipeline>(workerSettings());
  // A pipeline that does not start ends the process here, so callers use the returned pointer
  // without checking it.
  if (!p->Start()) std::abort();
  return p;
}

// Every record lands in exactly one of the two sets, by the answer of matchesWLCG. compareWorkers
// walks both, while runWorker times one of them, chosen by its flag.
struct RecordSets {
  std::vector<CollectorRecord> wlcg;   // converted to the WLCG form
  std::vector<CollectorRecord> plain;  // published in their own form
};

// Built on the first call and kept for the life of the process, so all benchmarks read the same
// records in the same order. Generated packets are parsed and correlated one by one; those that
// fail to parse and g-stream packets add nothing to either set.
const RecordSets& generatedRecords() {
  static const RecordSets sets = [] {
    RecordSets s;
    auto rules = workerPipeline();
    CorrelatorConfig cfg = workerSettings();
    // The configuration takes a raw pointer, so the pipeline must outlive the correlator. It is
    // therefore created first and stopped last.
    cfg.Pipeline = rules.get();
    auto c = NewCorrelatorWithConfig(std::move(cfg));
    tools::StreamGenOptions o;
    o.accesses = 16384;
    tools::StreamGenerator gen(o);
    tools::GeneratedPacket p;
    while (gen.Next(p)) {
      // The packet p is filled again on each turn of the loop, so its bytes are copied into a
      // vector that ParsePacket can take over.
      auto parsed = parser::ParsePacket(std::vector<uint8_t>(p.data.begin(), p.data.end()));
      if (!parsed || parsed->GStreamRecord) continue;
      parsed->RemoteAddr = gen.RemoteAddr(p.server);
      // The set is chosen before the record is moved from, so matchesWLCG still sees all its
      // fields. Swapping the two steps would test an emptied record.
      for (auto& r : c->ProcessPacket(*parsed)) {
        (rules->matchesWLCG(*r) ? s.wlcg : s.plain).push_back(std::move(*r));
      }
    }
    // The correlator stops first because its configuration points at the pipeline in rules.
    c->Stop();
    rules->Stop();
    return s;
  }();
  return sets;
}

// ---- the plain writer ----

void plainString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Plain char may be signed, in which case bytes from 0x80 up would be negative and miss the
  // range tests below. Reading them as unsigned keeps both the comparisons and the kHex indexes
  // right.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = p[i];
    if (c >= 0x80) {
      const size_t len = common::Utf8SequenceLength(p + i, s.size() - i);
      if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
        out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      } else if (len == 0) {
        // A length of 0 marks a byte that starts no valid sequence. Only that one byte is replaced
        // and skipped, so two such bytes in a row give the escape twice, and decoding resumes at
        // the very next byte.
        out += "\\ufffd";
        ++i;
        continue;
      } else {
        out.append(s.data() + i, len);
      }
      i += len;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

// Appends members to a string it does not own. The caller writes the braces itself, and the string
// must outlive the writer. The flag first holds back the comma before the first member of an
// object.
struct PlainWriter {
  std::string& out;
  bool first = true;

  // The name is copied without escaping, so it must be plain text that needs none, as the literals
  // passed below are.
  void key(std::string_view k) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += k;
    out += "\":";
  }
  void str(std::string_view k, std::string_view v) {
    key(k);
    plainString(out, v);
  }
  void optStr(std::string_view k, std::string_view v) {
    // The test comes before key(), so a member left out leaves no name and no stray comma behind.
    if (!v.empty()) str(k, v);
  }
  void num(std::string_view k, int64_t v) {
    key(k);
    // The longest int64_t, the minimum value with its sign, takes 20 characters, so to_chars
    // cannot run out of room. It writes no terminating null; the returned ptr marks the end.
    char b[24];
    out.append(b, std::to_chars(b, b + sizeof b, v).ptr);
  }
  void optNum(std::string_view k, int64_t v) {
    if (v != 0) num(k, v);
  }
  void boolean(std::string_view k, bool v) {
    key(k);
    out += v ? "true" : "false";
  }
  // Averages of counts: the shortest form is the plain decimal one here.
  void dbl(std::string_view k, double v) {
    key(k);
    // The shortest form that reads back as the same double needs at most 24 characters. A whole
    // value has no decimal point: 3.0 is written as 3, and 2.5 as 2.5.
    char b[32];
    out.append(b, std::to_chars(b, b + sizeof b, v).ptr);
  }
};

// RFC 3339 in the local zone, the calendar part worked out once a second.
void plainTimestamp(std::string& out, std::chrono::system_clock::time_point t) {
  // These three belong together: calendar and zone are the texts for the moment in second and are
  // replaced whenever it changes. Being per thread, they need no lock.
  thread_local int64_t second = -1;
  thread_local char calendar[32];
  thread_local char zone[16];
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (ns / 1000000000 != second) {
    second = ns / 1000000000;
    const time_t tt = static_cast<time_t>(second);
    struct tm tm;
    localtime_r(&tt, &tm);
    std::strftime(calendar, sizeof calendar, "%Y-%m-%dT%H:%M:%S", &tm);
    // The offset is in seconds east of UTC, and its sign is split off so that the divisions work
    // on a positive number. 19800 gives 5 hours and 1800 / 60 = 30 minutes, so +05:30; -12600
    // gives -03:30.
    const long off = tm.tm_gmtoff;
    if (off == 0) {
      std::strcpy(zone, "Z");
    } else {
      const long a = off < 0 ? -off : off;
      std::snprintf(zone, sizeof zone, "%c%02d:%02d", off < 0 ? '-' : '+', static_cast<int>(a / 3600 % 100), static_cast<int>(a % 3600 / 60));
    }
  }
  out += '"';
  out += calendar;
  // A time on a whole second gets no fraction at all, not even a point.
  if (const int64_t frac = ns % 1000000000; frac != 0) {
    char b[16];
    std::snprintf(b, sizeof b, ".%09lld", static_cast<long long>(frac));
    // The buffer holds the point and nine digits, ten characters, from which trailing zeros are
    // cut: 120000000 ns becomes .120000000 and then .12. As frac is not zero, a nonzero digit
    // stops the loop before it reaches the point.
    size_t n = 10;
    while (b[n - 1] == '0') --n;
    out.append(b, n);
  }
  out += zone;
  out += '"';
}

// Both the order of members and the choice between str and optStr are part of the result, since
// compareWorkers compares whole documents. An empty vo is left out, for instance, while an empty
// user_dn is written as "". A change to the record's ToJSON has to be mirrored here.
std::string plainRecord(const CollectorRecord& r) {
  std::string out;
  // One allocation covers a document of up to 2048 bytes; a longer one still comes out right, at
  // the cost of growing the string.
  out.reserve(2048);
  PlainWriter w{out};
  out += '{';
  w.key("@timestamp");
  plainTimestamp(out, r.Timestamp);
  w.num("start_time", r.StartTime);
  w.num("end_time", r.EndTime);
  w.num("operation_time", r.OperationTime);
  w.str("serverID", r.ServerID);
  w.str("server_hostname", r.ServerHostname);
  w.str("server", r.Server);
  w.str("server_ip", r.ServerIP);
  w.str("site", r.Site);
  w.str("user", r.User);
  w.str("user_dn", r.UserDN);
  w.optStr("user_domain", r.UserDomain);
  w.optStr("vo", r.VO);
  w.str("host", r.Host);
  w.optStr("token_subject", r.TokenSubject);
  w.optStr("token_username", r.TokenUsername);
  w.optStr("token_org", r.TokenOrg);
  w.optStr("token_role", r.TokenRole);
  w.optStr("token_groups", r.TokenGroups);
  w.optStr("experiment", r.Experiment);
  w.optStr("activity", r.Activity);
  w.str("filename", r.Filename);
  w.str("dirname1", r.Dirname1);
  w.str("dirname2", r.Dirname2);
  w.str("logical_dirname", r.LogicalDirname);
  w.str("protocol", r.Protocol);
  w.str("appinfo", r.AppInfo);
  w.boolean("ipv6", r.IPv6);
  w.num("filesize", r.Filesize);
  w.num("read_operations", r.ReadOperations);
  w.num("read_single_operations", r.ReadSingleOperations);
  w.num("read_vector_operations", r.ReadVectorOperations);
  w.num("write_operations", r.WriteOperations);
  w.num("read", r.Read);
  w.num("read_single_bytes", r.ReadSingleBytes);
  w.num("readv", r.Readv);
  w.num("write", r.Write);
  w.num("read_min", r.ReadMin);
  w.num("read_max", r.ReadMax);
  w.num("read_average", r.ReadAverage);
  w.num("read_single_min", r.ReadSingleMin);
  w.num("read_single_max", r.ReadSingleMax);
  w.num("read_single_average", r.ReadSingleAverage);
  w.num("read_vector_min", r.ReadVectorMin);
  w.num("read_vector_max", r.ReadVectorMax);
  w.num("read_vector_average", r.ReadVectorAverage);
  w.num("write_min", r.WriteMin);
  w.num("write_max", r.WriteMax);
  w.num("write_average", r.WriteAverage);
  w.num("read_vector_count_min", r.ReadVectorCountMin);
  w.num("read_vector_count_max", r.ReadVectorCountMax);
  w.dbl("read_vector_count_average", r.ReadVectorCountAverage);
  w.num("read_bytes_at_close", r.ReadBytesAtClose);
  w.num("write_bytes_at_close", r.WriteBytesAtClose);
  w.num("HasFileCloseMsg", r.HasFileCloseMsg);
  out += '}';
  return out;
}

// The WLCG form written straight from the record, with the identifier,
// clock reading and host name given.
std::string plainWLCG(const CollectorRecord& r, const WLCGMetadata& md, std::string_view uuid,
                      int64_t millis, std::string_view host) {
  std::string_view user;
  // The user is what follows the last "CN=", so /DC=x/CN=a/CN=b 7 gives "b 7". Without any "CN="
  // the view stays empty and the member is left out below. It points into r.UserDN, so nothing is
  // copied.
  if (auto pos = r.UserDN.rfind("CN="); pos != std::string::npos) {
    user = std::string_view(r.UserDN).substr(pos + 3);
  }
  std::string_view crabId, crabRetry, crabWorkflow;
  if (auto u1 = r.AppInfo.find('_'); u1 != std::string::npos) {
    auto u2 = r.AppInfo.find('_', u1 + 1);
    // Only a text with exactly two underscores is split; with fewer or more, all three members are
    // left out. From 12_a/b/task_3 come the identifier 12, the middle part a/b/task and the retry
    // 3.
    if (u2 != std::string::npos && r.AppInfo.find('_', u2 + 1) == std::string::npos) {
      std::string_view a = r.AppInfo;
      crabId = a.substr(0, u1);
      std::string_view mid = a.substr(u1 + 1, u2 - u1 - 1);
      // Keeps what follows the last slash, so a/b/task gives task. Without a slash rfind returns
      // npos, and adding 1 wraps to 0, which keeps the whole part.
      crabWorkflow = mid.substr(mid.rfind('/') + 1);
      crabRetry = a.substr(u2 + 1);
    }
  }
  std::string out;
  out.reserve(2048);
  PlainWriter w{out};
  out += '{';
  w.str("site_name", r.Site);
  w.boolean("fallback", true);
  w.str("user_dn", r.UserDN);
  w.optStr("user", user);
  w.str("client_host", r.Host);
  w.str("client_domain", r.UserDomain);
  w.str("server_host", r.ServerHostname);
  w.str("server_domain", r.ServerHostname.empty() ? std::string() : extractDomainFromHostname(r.ServerHostname));
  w.str("server_ip", r.ServerIP);
  w.str("unique_id", uuid);
  w.str("file_lfn", r.Filename);
  w.num("file_size", r.Filesize);
  // The total is the sum of the two members after it: Read 100 and Readv 50 give 150, 100 and 50.
  // The single figure is r.Read here, whereas plainRecord fills its member of that name from
  // r.ReadSingleBytes.
  w.num("read_bytes", r.Read + r.Readv);
  w.num("read_single_bytes", r.Read);
  w.num("read_vector_bytes", r.Readv);
  w.boolean("ipv6", r.IPv6);
  w.num("start_time", r.StartTime);
  w.num("end_time", r.EndTime);
  w.num("operation_time", r.OperationTime);
  // Reading is tested first, so a file both read and written counts as "read". "unknown" remains
  // for one with no bytes moved either way.
  w.str("operation", r.Read > 0 || r.Readv > 0 ? "read" : r.Write > 0 ? "write" : "unknown");
  w.str("server_site", r.Site);
  w.optStr("user_protocol", r.Protocol);
  w.optStr("vo", r.VO);
  w.num("write_bytes", r.Write);
  // From here on a zero counter is left out, whereas plainRecord writes its zeros. The double
  // needs its own test because optNum takes an integer.
  w.optNum("read_average", r.ReadAverage);
  w.optNum("read_bytes_at_close", r.ReadBytesAtClose);
  w.optNum("read_max", r.ReadMax);
  w.optNum("read_min", r.ReadMin);
  w.optNum("read_operations", r.ReadOperations);
  w.optNum("read_single_average", r.ReadSingleAverage);
  w.optNum("read_single_max", r.ReadSingleMax);
  w.optNum("read_single_min", r.ReadSingleMin);
  w.optNum("read_single_operations", r.ReadSingleOperations);
  w.optNum("read_vector_average", r.ReadVectorAverage);
  if (r.ReadVectorCountAverage != 0) w.dbl("read_vector_count_average", r.ReadVectorCountAverage);
  w.optNum("read_vector_count_max", r.ReadVectorCountMax);
  w.optNum("read_vector_count_min", r.ReadVectorCountMin);
  w.optNum("read_vector_max", r.ReadVectorMax);
  w.optNum("read_vector_min", r.ReadVectorMin);
  w.optNum("read_vector_operations", r.ReadVectorOperations);
  w.optNum("write_average", r.WriteAverage);
  w.optNum("write_bytes_at_close", r.WriteBytesAtClose);
  w.optNum("write_max", r.WriteMax);
  w.optNum("write_min", r.WriteMin);
  w.optNum("write_operations", r.WriteOperations);
  w.optStr("experiment", r.Experiment);
  w.optStr("activity", r.Activity);
  w.optStr("CRAB_Id", crabId);
  w.optStr("CRAB_Retry", crabRetry);
  w.optStr("CRAB_Workflow", crabWorkflow);
  w.key("metadata");
  out += '{';
  // The nested object starts without a comma, so the flag is set again. It need not be restored
  // afterwards, as nothing follows metadata in the outer object and both are closed together.
  w.first = true;
  w.str("_id", uuid);
  w.str("host", host);
  w.str("producer", md.Producer);
  w.num("timestamp", millis);
  w.str("type", md.Type);
  w.str("type_prefix", "raw");
  out += "}}";
  return out;
}

// The plain filter and selection: trimmed, lower-cased copies compared.
std::string lowered(std::string_view s) {
  std::string out(common::TrimSpace(s));
  // Only ASCII letters change, independent of the locale; bytes of longer UTF-8 sequences stay as
  // they are.
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return out;
}

// Compares whole names without regard to case or surrounding blanks. An empty or blank name is
// never listed, which also means that a blank list entry can match nothing.
bool plainListed(std::string_view vo, const std::vector<std::string>& list) {
  const std::string v = lowered(vo);
  if (v.empty()) return false;
  for (const auto& e : list) {
    if (lowered(e) == v) return true;
  }
  return false;
}

bool plainPrefixed(std::string_view name, const std::vector<std::string>& list) {
  name = common::TrimSpace(name);
  for (const auto& e : list) {
    std::string_view t = common::TrimSpace(e);
    // A blank entry has to be skipped, since every name starts with the empty string. The match is
    // case-sensitive and does not stop at a slash: /pnfs/scratch also covers /pnfs/scratch2/f.
    if (!t.empty() && name.starts_with(t)) return true;
  }
  return false;
}

// A version-4 identifier from a per-thread xorshift generator.
void plainUUID(char (&out)[36]) {
  // A xorshift state of zero would stay zero for good. The process number changes only the low
  // bits of the constant, so the seed cannot become zero.
  thread_local uint64_t s = 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(getpid());
  auto next = [] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  // The masks clear the bits that the format fixes, then set them: the third group starts with 4
  // for the version, and the top two bits of lo become 10, so the fourth group starts with 8, 9, a
  // or b.
  uint64_t hi = (next() & 0xFFFFFFFFFFFF0FFFull) | 0x4000ull;
  uint64_t lo = (next() & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;
  char text[37];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>(hi >> 16 & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFull));
  // The text has 32 hex digits and 4 hyphens, and snprintf adds a null. The null is not copied, so
  // the result must be used with its length of 36, as plainPayload does.
  std::memcpy(out, text, 36);
}

std::string plainHost() {
  // The buffer is zeroed and its last byte kept from gethostname, so the name is terminated even
  // if it is cut short. On failure the host is an empty string.
  char b[256] = {};
  return gethostname(b, sizeof b - 1) == 0 ? std::string(b) : std::string();
}

// ---- the two workers ----

// The collector's own calls, in the order its enrichment workers make them:
// the WLCG form through a WLCGRecord, or (Direct) straight from the record.
template <bool Direct>
bool ourPayload(const EnrichmentPipeline& c, const CollectorRecord& r, std::string& payload) {
  // A dropped record returns false before any conversion and leaves payload untouched, as does a
  // failed encoding further down.
  if (c.shouldDrop(r).first) return false;
  const WLCGMetadata& md = c.wlcgMetadata();
  Result<std::string> doc{std::string()};
  if (c.matchesWLCG(r)) {
    if constexpr (Direct) {
      doc = ConvertToWLCGJSON(r, md.Producer, md.Type, md.GStreamProducer);
    } else {
      Result<WLCGRecord> w = ConvertToWLCG(r, md.Producer, md.Type, md.GStreamProducer);
      // A failed conversion is passed on as the error of doc, so the single check below covers all
      // three ways of encoding.
      doc = w ? w->ToJSON() : Result<std::string>(w.error());
    }
  } else {
    doc = r.ToJSON();
  }
  if (!doc) return false;
  payload = std::move(*doc);
  return true;
}

bool plainPayload(const EnrichmentPipeline& c, const CollectorRecord& r, std::string& payload) {
  if (plainListed(r.VO, c.dropVOs()) || plainPrefixed(r.Filename, c.dropPathPrefixes())) return false;
  if (plainListed(r.VO, c.wlcgVOs()) || plainPrefixed(r.Filename, c.wlcgPathPrefixes())) {
    // The name is looked up once per process; the identifier and the clock reading are made anew
    // for each record.
    static const std::string host = plainHost();
    char uuid[36];
    plainUUID(uuid);
    const int64_t millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    payload = plainWLCG(r, c.wlcgMetadata(), std::string_view(uuid, 36), millis, host);
  } else {
    payload = plainRecord(r);
  }
  return true;
}

// The text after `"name":` in a document, up to the next comma or brace.
std::string_view memberText(std::string_view doc, std::string_view name) {
  // Finds the first member of that name at any depth. Text values keep their quotes, and a value
  // containing a comma or brace would be cut short, so this suits only simple ones such as
  // identifiers and numbers.
  const std::string needle = "\"" + std::string(name) + "\":";
  const auto at = doc.find(needle);
  if (at == std::string_view::npos) return {};
  const auto from = at + needle.size();
  return doc.substr(from, doc.find_first_of(",}", from) - from);
}

// Empty when both workers give the same bytes for every record; else the
// first difference.
std::string compareWorkers(const EnrichmentPipeline& c, const RecordSets& sets) {
  static const std::string host = plainHost();
  for (const auto* set : {&sets.wlcg, &sets.plain}) {
    for (const auto& r : *set) {
      std::string ours, direct, plain;
      if (!ourPayload<false>(c, r, ours) || !ourPayload<true>(c, r, direct)) {
        return "record dropped or not encoded: " + r.Filename;
      }
      if (set == &sets.wlcg) {
        // The identifier and the clock reading differ with every call, so they are taken from our
        // document and handed to the plain writer. All other bytes then have to agree. A length of
        // 38 is the 36 characters plus two quotes.
        std::string_view id = memberText(ours, "unique_id");
        if (id.size() != 38) return "no unique_id in " + ours;
        id = id.substr(1, 36);
        const std::string_view ts = memberText(ours, "timestamp");
        int64_t millis = 0;
        std::from_chars(ts.data(), ts.data() + ts.size(), millis);
        plain = plainWLCG(r, c.wlcgMetadata(), id, millis, host);
      } else {
        // The result needs no check: if the plain filter dropped the record, plain would stay
        // empty and the comparison below would report it.
        plainPayload(c, r, plain);
      }
      if (ours != plain) return "ours:  " + ours + "\nplain: " + plain;
      const std::string_view ts = memberText(direct, "timestamp");
      // The direct document carries its own identifier, so plain is written again with it. If the
      // length is off or the timestamp missing, plain keeps the earlier identifier and the
      // comparison fails, which reports the record.
      if (set == &sets.wlcg && direct.size() == ours.size() && !ts.empty()) {
        // Same bytes but for the identifier and the clock reading.
        std::string_view id = memberText(direct, "unique_id").substr(1, 36);
        int64_t millis = 0;
        std::from_chars(ts.data(), ts.data() + ts.size(), millis);
        plain = plainWLCG(r, c.wlcgMetadata(), id, millis, host);
      }
      if (direct != plain) return "direct: " + direct + "\nplain:  " + plain;
    }
  }
  return {};
}

// User-space instructions retired by this thread, for a figure that a busy
// machine does not blur; -1 when the kernel does not allow counting.
class InstructionCounter {
 public:
  InstructionCounter() {
    perf_event_attr a{};
    a.type = PERF_TYPE_HARDWARE;
    a.size = sizeof a;
    a.config = PERF_COUNT_HW_INSTRUCTIONS;
    a.exclude_kernel = 1;
    a.exclude_hv = 1;
    // The arguments 0 and -1 select the calling thread on whichever CPU it runs. Counting begins
    // at once and is never reset, so a caller takes the difference of two readings. A failed call
    // leaves fd_ negative, which Read and the destructor check.
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &a, 0, -1, -1, 0));
  }
  ~InstructionCounter() {
    if (fd_ >= 0) close(fd_);
  }
  int64_t Read() const {
    int64_t v = -1;
    if (fd_ < 0 || read(fd_, &v, sizeof v) != sizeof v) return -1;
    return v;
  }

 private:
  int fd_ = -1;
};

template <bool (*Work)(const EnrichmentPipeline&, const CollectorRecord&, std::string&)>
void runWorker(benchmark::State& state, bool wlcg) {
  // Statics in a template exist once per instantiation, so each of the three workers has its own
  // pipeline and runs the comparison once, while the records are shared. All of this happens
  // before the timed loop.
  static const auto c = workerPipeline();
  const RecordSets& sets = generatedRecords();
  static const std::string mismatch = compareWorkers(*c, sets);
  if (!mismatch.empty()) {
    // One differing record stops the benchmark from being measured, and the first difference is
    // shown as the error.
    state.SkipWithError(mismatch.c_str());
    return;
  }
  const std::vector<CollectorRecord>& records = wlcg ? sets.wlcg : sets.plain;
  size_t i = 0, bytes = 0;
  std::string payload;
  // The counter follows the thread that opened it, so each benchmark thread needs its own.
  thread_local InstructionCounter counter;
  const int64_t before = counter.Read();
  for (auto _ : state) {
    // The same payload string is passed on every turn. DoNotOptimize keeps the compiler from
    // discarding the work on it.
    if (Work(*c, records[i], payload)) bytes += payload.size();
    benchmark::DoNotOptimize(payload.data());
    if (++i == records.size()) i = 0;
  }
  // A reading of -1 means counting is not available; the figure is then left out instead of shown
  // as zero. Otherwise kAvgIterations divides by the iterations, giving instructions per record.
  if (const int64_t after = counter.Read(); before >= 0 && after >= before) {
    state.counters["instructions"] =
        benchmark::Counter(static_cast<double>(after - before), benchmark::Counter::kAvgIterations);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["records"] = static_cast<double>(records.size());
}

void BM_WorkerRecord(benchmark::State& state) { runWorker<ourPayload<false>>(state, state.range(0) != 0); }
void BM_WorkerRecordDirect(benchmark::State& state) {
  runWorker<ourPayload<true>>(state, state.range(0) != 0);
}
void BM_WorkerRecordPlainWriter(benchmark::State& state) {
  runWorker<plainPayload>(state, state.range(0) != 0);
}
// Arg 1: WLCG form; 0: the record's own form.
BENCHMARK(BM_WorkerRecord)->ArgName("wlcg")->Arg(1)->Arg(0);
// Only the WLCG form is registered, because Direct changes nothing in ourPayload for a record
// published in its own form: that row would repeat BM_WorkerRecord.
BENCHMARK(BM_WorkerRecordDirect)->ArgName("wlcg")->Arg(1);
BENCHMARK(BM_WorkerRecordPlainWriter)->ArgName("wlcg")->Arg(1)->Arg(0);

}  // namespace
}  // namespace corvane::collector
