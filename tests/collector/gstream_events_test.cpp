/*
 * Checks how g-stream events are reshaped, stamped and written as JSON. Fixture text is parsed
 * with its numbers turned into doubles, passed through a transform or conversion, and encoded, so
 * that most comparisons are of exact output text, covering member order and number format as well
 * as values. The later tests go through a correlator with a running enrichment pipeline and a
 * scripted resolver, which fixes the host names and counts the lookups. The fixture must start
 * that pipeline before it builds the correlator that points to it.
 */
#include "collector/gstream_events.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "collector/correlator.h"
#include "enrichment_test_util.h"
#include "testing/log_capture.h"

namespace corvane::collector {
namespace {

using json = nlohmann::json;
using testing::FakeResolver;

// Events arrive with every number as a double; parse the fixtures that way.
json asDoubles(json v) {
  // An integer fixture such as 5 becomes 5.0 here, yet the encoder writes it as 5 again, so the
  // expected texts can show plain integers. Integers beyond 2^53 could lose digits on the way.
  if (v.is_number()) return json(v.get<double>());
  if (v.is_object() || v.is_array()) {
    for (auto& e : v) e = asDoubles(e);
  }
  return v;
}
// Malformed fixture text makes json::parse throw, which fails the test at once instead of
// comparing against a half-read event.
json event(const char* text) { return asDoubles(json::parse(text)); }

// Canonical lower-case form with version 4 and the RFC 4122 variant.
bool isUUIDv4(std::string_view s) {
  // The length check must come first: the loop and the fixed positions 14 and 19 below index
  // without a bounds check.
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Comparing the two conditions rejects both a missing dash at a group boundary and a stray
    // dash inside a group.
    if (dash != (s[i] == '-')) return false;
    if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  // Position 14 opens the third group and holds the version digit. Position 19 opens the fourth,
  // whose top two bits must be 10, which leaves the hex digits 8, 9, a and b.
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

// A failed encoding is recorded as a non-fatal failure and yields "", so the caller's comparison
// still runs without reading a value that is not there.
std::string encoded(const json& v) {
  auto r = EncodeGStreamEvent(v);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? *r : std::string();
}

// Two members are derived even for an empty event: bytes_read_by_remote is b_bypass + b_todisk,
// and bytes_explicit_remote_read is that sum less b_prefetch. The first case gives 100 + 50 = 150
// and 150 - 30 = 120. A count that is not a number adds 0 to the sums but is itself passed on
// unchanged under its new name, so "50" stays text while the sum is 10 + 0. Nothing is clamped: 1
// - 2.5 gives -1.5.
TEST(GStreamTransforms, CacheEventRenamesAndDerivedCounts) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"byte counts", R"({"lfn":"/store/a","b_bypass":100,"b_todisk":50,"b_prefetch":30})",
       R"({"bytes_by_prefetch":30,"bytes_bypass_cache":100,"bytes_explicit_remote_read":120,"bytes_read_by_remote":150,"bytes_to_disk":50,"file_path":"/store/a"})"},
      {"no counts", R"({})", R"({"bytes_explicit_remote_read":0,"bytes_read_by_remote":0})"},
      {"text count is zero in sums", R"({"b_bypass":10,"b_todisk":"50","b_prefetch":3})",
       R"({"bytes_by_prefetch":3,"bytes_bypass_cache":10,"bytes_explicit_remote_read":7,"bytes_read_by_remote":10,"bytes_to_disk":"50"})"},
      {"null and bool count as zero", R"({"b_bypass":null,"b_todisk":true})",
       R"({"bytes_bypass_cache":null,"bytes_explicit_remote_read":0,"bytes_read_by_remote":0,"bytes_to_disk":true})"},
      {"lfn wins over file_path", R"({"lfn":"/a","file_path":"/b"})",
       R"({"bytes_explicit_remote_read":0,"bytes_read_by_remote":0,"file_path":"/a"})"},
      {"negative and fractional", R"({"b_bypass":1,"b_prefetch":2.5})",
       R"({"bytes_by_prefetch":2.5,"bytes_bypass_cache":1,"bytes_explicit_remote_read":-1.5,"bytes_read_by_remote":1})"},
      {"every other rename",
       R"({"blk_size":1,"n_blks":2,"n_blks_done":3,"access_cnt":4,"attach_t":5,"detach_t":6,"b_hit":7,"b_miss":8,"n_cks_errs":9,"other":true})",
       R"({"access_count":4,"attach_time":5,"block_size":1,"bytes_explicit_remote_read":0,"bytes_hit_cache":7,"bytes_miss_cache":8,"bytes_read_by_remote":0,"detach_time":6,"numbers_blocks":2,"numbers_blocks_done":3,"numbers_checksum_errors":9,"other":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json in = event(c.in);
    // The copy is compared after the call, because the transform has to return a new event and
    // leave the caller's as it was.
    const json before = in;
    EXPECT_EQ(encoded(TransformCacheEvent(in)), c.want);
    EXPECT_EQ(in, before) << "input changed";
  }
}

// An Xeq object moves to xeq with its own members renamed, and a member without a rename, such as
// Extra, is kept. Extra comes first in the expected text because names sort by byte value,
// capitals before lower case. An Xeq of another kind is dropped rather than copied, while an xeq
// that was already there survives when no Xeq arrives.
TEST(GStreamTransforms, TPCEventRenames) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"all members",
       R"({"TPC":"http","Client":"c","Src":"s","Dst":"d","Size":5,"Xeq":{"Beg":"b","End":"e","IPv":4,"RC":0,"Strm":2,"Type":"push","Extra":1}})",
       R"({"client":"c","destination":"d","size":5,"source":"s","tpc_protocol":"http","xeq":{"Extra":1,"begin_transfer":"b","end_transfer":"e","flow_direction":"push","ip_version":4,"return_code":0,"used_streams":2}})"},
      {"Xeq not an object disappears", R"({"Xeq":3,"Src":"s"})", R"({"source":"s"})"},
      {"Xeq null disappears", R"({"Xeq":null})", R"({})"},
      {"no Xeq keeps an existing xeq", R"({"xeq":1})", R"({"xeq":1})"},
      {"rename overwrites", R"({"Src":"new","source":"old"})", R"({"source":"new"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json in = event(c.in);
    const json before = in;
    EXPECT_EQ(encoded(TransformTPCEvent(in)), c.want);
    EXPECT_EQ(in, before) << "input changed";
  }
}

// The two checks differ on purpose-built inputs: the cache check wants the text itself to start
// with the prefix, so URLs and "store/x" fail it. The TPC check looks at the path of a URL,
// accepts extra slashes before the prefix and also takes "store/x" without a leading slash. A URL
// with an unreadable port is refused although its path would match.
TEST(GStreamTransforms, WLCGPathChecks) {
  struct Case {
    const char* text;
    bool cache;
    bool tpc;
  };
  const Case cases[] = {
      {"/store/x", true, true},
      {"  /store/x\n", true, false},  // only cache paths are trimmed
      {"/store2/x", true, true},  // plain prefixes, not whole path segments
      {"/storage/x", false, false},
      {"/user/dteam/f", true, true},
      {"/User/dteam/f", false, false},
      {"/usr/store", false, false},
      {"store/x", false, true},
      {"", false, false},
      {"root://xrd.example.org//store/mc/file.root", false, true},
      {"davs://h.example.org:1094/user/dteam/f", false, true},
      {"https://h.example.org///store", false, true},
      {"root://h.example.org//data/store", false, false},
      {"https://h.example.org:bad/store/x", false, false},  // does not parse
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CachePathCheckWLCG(c.text), c.cache);
    EXPECT_EQ(TPCPathCheckWLCG(c.text), c.tpc);
  }
}

TEST(GStreamTransforms, WLCGConversionAddsMetadataInFieldOrder) {
  // The buffer is zeroed and one byte is held back, so the name is terminated even if gethostname
  // cuts it off without writing a null.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
  const json in = event(R"({"z":"x","a":1,"metadata":"replaced"})");
  struct Case {
    bool isTPC;
    const char* type;
  };
  for (const Case c : {Case{true, "tpc"}, Case{false, "metric"}}) {
    SCOPED_TRACE(c.type);
    const auto before = std::chrono::system_clock::now();
    // The record producer and type passed here must not show up in the output: the expected text
    // has the g-stream producer "gs-prod" and a type that follows from isTPC. Converting twice
    // gives two IDs to compare.
    const json first = ConvertGStreamToWLCG(in, c.isTPC, "rec-producer", "rec-type", "gs-prod").value();
    const json second = ConvertGStreamToWLCG(in, c.isTPC, "rec-producer", "rec-type", "gs-prod").value();
    const auto after = std::chrono::system_clock::now();
    EXPECT_EQ(in.at("metadata"), "replaced");

    // Everything but the time stamp and the UUID is known; cut those two out
    // and compare the rest byte for byte.
    const std::string text = encoded(first);
    // The event's members are in name order, but those inside metadata are not: producer, type,
    // timestamp, type_prefix, host, _id. The json type sorts its members, so this order has to
    // come from the encoder.
    const std::string head = std::string(R"({"a":1,"metadata":{"producer":"gs-prod","type":")") +
                             c.type + R"(","timestamp":)";
    const std::string mid = std::string(R"(,"type_prefix":"raw","host":")") + host + R"(","_id":")";
    const std::string tail = R"("},"z":"x"})";
    ASSERT_EQ(text.substr(0, head.size()), head) << text;
    const size_t midAt = text.find(mid, head.size());
    ASSERT_NE(midAt, std::string::npos) << text;
    const std::string ts = text.substr(head.size(), midAt - head.size());
    ASSERT_FALSE(ts.empty());
    // Digits alone also rule out a sign, a fraction or an exponent, and let std::stoll below read
    // the whole text.
    ASSERT_EQ(ts.find_first_not_of("0123456789"), std::string::npos) << ts;
    const std::string id = text.substr(midAt + mid.size(), 36);
    EXPECT_TRUE(isUUIDv4(id)) << id;
    EXPECT_EQ(text.substr(midAt + mid.size() + 36), tail) << text;
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    // Both bounds are cut to whole milliseconds and are inclusive, so a conversion within the same
    // millisecond as either clock reading still passes.
    EXPECT_GE(std::stoll(ts), duration_cast<milliseconds>(before.time_since_epoch()).count());
    EXPECT_LE(std::stoll(ts), duration_cast<milliseconds>(after.time_since_epoch()).count());
    EXPECT_NE(first["metadata"]["_id"], second["metadata"]["_id"]);
  }
}

TEST(GStreamEncoding, FollowsJSONConventions) {
  struct Case {
    const char* name;
    json in;
    const char* want;
  };
  const Case cases[] = {
      {"escapes", json{{"s", "<a&b>\u2028"}}, R"({"s":"\u003ca\u0026b\u003e\u2028"})"},
      {"integral double", json{{"n", 5.0}, {"f", 0.1}}, R"({"f":0.1,"n":5})"},
      {"nested in name order", event(R"({"l":[1.5,"x",null,{"b":1,"a":false}]})"),
       R"({"l":[1.5,"x",null,{"a":false,"b":1}]})"},
      {"other metadata stays in name order", event(R"({"metadata":{"z":1,"a":2}})"),
       R"({"metadata":{"a":2,"z":1}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encoded(c.in), c.want);
  }
}

// The workers write each event with its stamp and WLCG metadata instead of
// inserting them: the bytes must be those of the stamped, converted event,
// whatever members of those names the event brought along.
TEST(GStreamEncoding, StampAndMetadataWrittenAsIfInserted) {
  // Stamp, time and ID are fixed here, so whole outputs can be compared without cutting anything
  // out.
  const GStreamStamp stamp{"1700000000#10.2.3.4:9930", "10.2.3.4", "xrd.example.org", "10.2.3.4:9930"};
  GStreamMetadata metadata;
  metadata.Producer = "gs-prod";
  metadata.Type = "metric";
  metadata.Timestamp = 1700000000123;
  metadata.Host = "collector.example.org";
  metadata.ID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The last event has names that sort right around the inserted ones, to catch a merge that
  // compares prefixes or misplaces a member. The right order is A, from, from0, m, metadata,
  // server_hostname, server_i, server_ip, servers, sid, sie, ~. The third and fourth events bring
  // the inserted names themselves, which must be replaced and not written twice.
  const char* events[] = {
      R"({})",
      R"({"a":1,"zz":[{"b":2,"a":null}],"lfn":"/store/x"})",
      R"({"sid":"theirs","from":"x","server_ip":"y","server_hostname":"z","metadata":"theirs"})",
      R"({"metadata":{"producer":"p","type":"t","timestamp":1,"type_prefix":"r","host":"h","_id":"i"}})",
      R"({"A":1,"from0":2,"m":3,"servers":4,"server_i":5,"sie":6,"~":7})",
  };
  for (const char* text : events) {
    SCOPED_TRACE(text);
    json stamped = event(text);
    // Assigning through operator[] replaces a member the event brought along, which defines the
    // result the writer has to match.
    stamped["sid"] = stamp.ServerID;
    stamped["server_ip"] = stamp.ServerIP;
    stamped["server_hostname"] = stamp.ServerHostname;
    stamped["from"] = stamp.From;
    json converted = stamped;
    converted["metadata"] = metadata.ToJSONValue();
    struct Case {
      const GStreamMetadata* metadata;
      const json& want;
    };
    // Case holds a reference to the wanted value, so stamped and converted must stay alive and
    // unchanged through this loop.
    for (const Case c : {Case{nullptr, stamped}, Case{&metadata, converted}}) {
      common::JsonWriter w;
      ASSERT_TRUE(WriteGStreamEvent(w, event(text), &stamp, c.metadata));
      EXPECT_EQ(w.View(), encoded(c.want));
    }
    // Without a stamp the event's own sid, from and server members must come through untouched;
    // just metadata is replaced.
    common::JsonWriter w;
    ASSERT_TRUE(WriteGStreamEvent(w, event(text), nullptr, &metadata));
    json plainConverted = event(text);
    plainConverted["metadata"] = metadata.ToJSONValue();
    EXPECT_EQ(w.View(), encoded(plainConverted));
  }
}

TEST(GStreamEncoding, NonFiniteNumbersFail) {
  // Twice this value is 3.4e308, above the largest double of about 1.8e308. The sum b_bypass +
  // b_todisk thus becomes +Inf, and -kBig - kBig becomes -Inf. The transform returns such an event
  // normally; the error appears on encoding.
  constexpr double kBig = 1.7e308;
  struct Case {
    const char* name;
    json in;
    const char* want;
  };
  const Case cases[] = {
      {"derived count overflows", TransformCacheEvent(json{{"b_bypass", kBig}, {"b_todisk", kBig}}),
       "json: unsupported value: +Inf"},
      {"derived count underflows",
       TransformCacheEvent(json{{"b_bypass", -kBig}, {"b_prefetch", kBig}}),
       "json: unsupported value: -Inf"},
      {"NaN nested", json{{"x", json::array({std::nan("")})}}, "json: unsupported value: NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = EncodeGStreamEvent(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

// Members are destroyed in reverse order, so the correlator goes before the pipeline it was given
// as a raw pointer. The resolver is set by its default initializer before the constructor body
// runs, so it is ready when the configuration takes it.
struct PacketCorrelator {
  explicit PacketCorrelator(bool dns) {
    CorrelatorConfig cfg;
    cfg.EnableDNSEnrichment = dns;
    cfg.EnrichmentWorkers = 1;
    cfg.Resolver = resolver;
    // The same configuration serves twice: first for the pipeline, then, with Pipeline filled in,
    // for the correlator. It may be moved from only in that second use.
    pipeline = std::make_unique<EnrichmentPipeline>(cfg);
    // A constructor cannot use ASSERT_TRUE, which returns from the function, so a failed start is
    // recorded and construction goes on.
    EXPECT_TRUE(pipeline->Start());
    cfg.Pipeline = pipeline.get();
    c = NewCorrelatorWithConfig(std::move(cfg));
  }
  corvane::testing::LogCapture quiet{ops::Level::Warning};  // outlives the pipeline's workers
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  std::unique_ptr<EnrichmentPipeline> pipeline;
  std::unique_ptr<Correlator> c;
};

parser::Packet gstreamPacket(std::string remote, std::vector<json> events) {
  parser::Packet p;
  p.Header.Code = 'g';
  p.Header.ServerStart = 1700000000;
  p.PacketType = 'g';
  p.RemoteAddr = std::move(remote);
  parser::GStreamRecord g;
  g.StreamType = 'C';
  // The stream type sits in the top byte of the identifier, so 'C' (0x43) gives
  // 0x4300000000000000, in agreement with StreamType.
  g.Ident = uint64_t{'C'} << 56;
  g.Events = std::move(events);
  p.GStreamRecord = std::move(g);
  return p;
}

TEST(ProcessGStreamPacket, StampsServerIdentity) {
  struct Case {
    const char* name;
    bool dns;
    const char* remote;
    int lookups;
    const char* want0;
  };
  const Case cases[] = {
      {"address looked up once per packet", true, "10.2.3.4:9930", 1,
       R"({"a":1,"from":"10.2.3.4:9930","server_hostname":"xrd.example.org","server_ip":"10.2.3.4","sid":"1700000000#10.2.3.4:9930"})"},
      {"IPv6 sender", true, "[2001:db8::7]:1094", 1,
       R"({"a":1,"from":"[2001:db8::7]:1094","server_hostname":"v6.example.org","server_ip":"2001:db8::7","sid":"1700000000#[2001:db8::7]:1094"})"},
      {"name needs no lookup", true, "host.example.org:1094", 0,
       R"({"a":1,"from":"host.example.org:1094","server_hostname":"host.example.org","server_ip":"host.example.org","sid":"1700000000#host.example.org:1094"})"},
      {"lookup fails: the address stands in", true, "10.9.9.9:9930", 1,
       R"({"a":1,"from":"10.9.9.9:9930","server_hostname":"10.9.9.9","server_ip":"10.9.9.9","sid":"1700000000#10.9.9.9:9930"})"},
      {"DNS off", false, "10.2.3.4:9930", 0,
       R"({"a":1,"from":"10.2.3.4:9930","server_hostname":"10.2.3.4","server_ip":"10.2.3.4","sid":"1700000000#10.2.3.4:9930"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case starts the call count at 0 and keeps a name found in one case
    // from answering for the next.
    PacketCorrelator pc(c.dns);
    // This name ends in a dot, as DNS gives fully qualified names; the expected server_hostname
    // has none.
    pc.resolver->Answer("10.2.3.4", {"xrd.example.org."});
    pc.resolver->Answer("2001:db8::7", {"v6.example.org"});
    auto p = gstreamPacket(c.remote, {event(R"({"a":1,"sid":"theirs","from":"x"})"),
                                      event(R"({"b":2})")});
    GStreamEvents out = pc.c->ProcessGStreamPacket(p);
    EXPECT_EQ(out.Type, 'C');
    ASSERT_EQ(out.Events.size(), 2u);
    EXPECT_EQ(encoded(out.Events[0]), c.want0);
    EXPECT_EQ(out.Events[1]["b"], 2.0);
    EXPECT_EQ(out.Events[1]["server_hostname"], out.Events[0]["server_hostname"]);
    // The packet carries two events, so a count of 1 shows that the lookup is shared and not
    // repeated per event.
    EXPECT_EQ(pc.resolver->TotalCalls(), c.lookups);
  }
}

// A packet without a g-stream record gives type 0, while a record with an empty event list keeps
// its type 'C'. Both return no events, so the type is what tells them apart.
TEST(ProcessGStreamPacket, PacketsWithoutEvents) {
  PacketCorrelator pc(true);
  parser::Packet plain;
  plain.RemoteAddr = "10.2.3.4:9930";
  GStreamEvents none = pc.c->ProcessGStreamPacket(plain);
  EXPECT_TRUE(none.Events.empty());
  EXPECT_EQ(none.Type, 0);

  GStreamEvents empty = pc.c->ProcessGStreamPacket(gstreamPacket("10.2.3.4:9930", {}));
  EXPECT_TRUE(empty.Events.empty());
  EXPECT_EQ(empty.Type, 'C');
}

}  // namespace
}  // namespace corvane::collector
