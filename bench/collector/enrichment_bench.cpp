// G-stream events and the enrichment pipeline: events transformed, converted
// and encoded per second, realistic g-stream packets from their bytes to
// each event's encoded form (ours next to a minimal program doing the same
// work), and records per second from EnqueueForEnrichment to the results
// queue (DNS off: the queue, the workers and the encoding).
#include <benchmark/benchmark.h>

#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/emission.h"
#include "collector/address.h"
#include "collector/correlator.h"
#include "collector/key_builder.h"
#include "collector/wlcg.h"
#include "common/json_writer.h"
#include "common/text.h"
#include "common/url.h"
#include "ops/log.h"
#include "parser/packet.h"
#include "stream_generator.h"

namespace corvane::collector {
namespace {

using json = nlohmann::json;

// Uses the short names a cache server sends, which the transform renames. The path lies under
// /store, so BM_CacheEventToWLCGJson goes on to the WLCG conversion.
json cacheEvent() {
  return json{{"event", "file_close"},  {"lfn", "/store/mc/Run3/file_000123.root"},
              {"size", 2147483648.0},   {"blk_size", 1048576.0},
              {"n_blks", 2048.0},       {"n_blks_done", 2048.0},
              {"access_cnt", 3.0},      {"attach_t", 1700000000.0},
              {"detach_t", 1700000100.0}, {"b_hit", 1.0e9},
              {"b_miss", 5.0e8},        {"b_bypass", 0.0},
              {"b_todisk", 5.0e8},      {"b_prefetch", 1.0e8},
              {"n_cks_errs", 0.0}};
}

// Besides building the configuration, this raises the level of the process-wide logger, so a call
// changes logging for the whole program.
CorrelatorConfig settings(int workers) {
  CorrelatorConfig cfg;
  cfg.EnrichmentWorkers = workers;
  ops::Log().SetLevel(ops::Level::Warning);  // warnings and worse only
  return cfg;
}

// Hands back a pipeline that is already started. A failed start aborts the process, so callers
// have no null or stopped pipeline to check for.
std::unique_ptr<EnrichmentPipeline> newPipeline(int workers) {
  auto p = std::make_unique<EnrichmentPipeline>(settings(workers));
  if (!p->Start()) std::abort();
  return p;
}

// An enrichment pipeline with one worker and a correlator that names
// g-stream servers through it.
struct GStreamStages {
  // Must stay declared before the correlator: members are initialised in declaration order, and
  // the initialiser below reads this pointer. Destruction runs in reverse, so the correlator goes
  // before the pipeline it points to.
  std::unique_ptr<EnrichmentPipeline> pipeline = newPipeline(1);
  std::unique_ptr<Correlator> correlator = [this] {
    CorrelatorConfig cfg = settings(1);
    cfg.Pipeline = pipeline.get();
    return NewCorrelatorWithConfig(std::move(cfg));
  }();
  Correlator* operator->() { return correlator.get(); }
  // The correlator stops first because its configuration holds a raw pointer to the pipeline,
  // which has to be running for as long as the correlator may use it.
  void Stop() {
    correlator->Stop();
    pipeline->Stop();
  }
};

void BM_CacheEventToWLCGJson(benchmark::State& state) {
  const json in = cacheEvent();
  for (auto _ : state) {
    // The input stays const and each iteration transforms it afresh, so the cost of building a new
    // object per event is part of the figure.
    json t = TransformCacheEvent(in);
    // Depends on the transform having renamed "lfn" to "file_path": get_ref throws if the member
    // is missing or not a string.
    bool wlcg = CachePathCheckWLCG(t["file_path"].get_ref<const std::string&>());
    if (wlcg) t = ConvertGStreamToWLCG(t, false, "p", "t", "gs").value();
    auto bytes = EncodeGStreamEvent(t);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheEventToWLCGJson);

// The packet is assembled by hand once, outside the timed loop, so parsing is not in this figure.
// The same packet serves every iteration, and each one counts as ten items for its ten events.
void BM_ProcessGStreamPacket(benchmark::State& state) {
  GStreamStages c;
  parser::Packet p;
  p.Header.ServerStart = 1700000000;
  p.RemoteAddr = "192.0.2.10:1094";
  parser::GStreamRecord g;
  g.StreamType = 'C';
  for (int i = 0; i < 10; ++i) g.Events.push_back(cacheEvent());
  p.GStreamRecord = std::move(g);
  for (auto _ : state) {
    GStreamEvents e = c->ProcessGStreamPacket(p);
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations() * 10);
}
BENCHMARK(BM_ProcessGStreamPacket);

// The g-stream packets of a generated stream (cache events from every fourth
// server, third-party copies from the others, several events per packet),
// with their senders.
struct GStreamDatagram {
  std::vector<uint8_t> bytes;
  std::string remote;
};

const std::vector<GStreamDatagram>& gstreamPackets() {
  // Generated on the first call and kept for the life of the process, so both packet benchmarks
  // run over the same bytes. Callers fetch it before their timed loops, which keeps generation out
  // of the figures.
  static const std::vector<GStreamDatagram> packets = [] {
    tools::StreamGenOptions o;
    o.accesses = 100000;
    tools::StreamGenerator gen(o);
    std::vector<GStreamDatagram> out;
    tools::GeneratedPacket p;
    while (gen.Next(p)) {
      if (p.data.empty() || p.data[0] != 'g') continue;
      // The bytes are copied because the generator fills the same packet object again on the next
      // turn.
      out.push_back({std::vector<uint8_t>(p.data.begin(), p.data.end()), gen.RemoteAddr(p.server)});
    }
    return out;
  }();
  return packets;
}

// Both the collector's path and the minimal program read this configuration. The producer name
// ends up in the metadata of converted events, so the two must share it for their bytes to agree.
config::Config gstreamConfig() {
  config::Config c;
  c.AmqpExchangeCache = "xrd.cache";
  c.AmqpExchangeTPC = "xrd.tpc";
  c.AmqpExchangeTCP = "xrd.tcp";
  c.AmqpExchangeWLCGCache = "xrd.wlcg.cache";
  c.AmqpExchangeWLCGTPC = "xrd.wlcg.tpc";
  c.WLCG.GStreamProducer = "viv-ivovuz-odave";
  return c;
}

// What becomes of each g-stream packet: ParsePacket on the packet loop, then
// on a g-stream worker the events taken out of it, and each routed,
// converted and encoded, up to the bytes handed to the output. The argument
// stops after the parse (0), after taking the events (1) or at the bytes
// (2), so that the stages' costs can be told apart.
void BM_GStreamPacketsToBytes(benchmark::State& state) {
  const auto& packets = gstreamPackets();
  const int64_t stages = state.range(0);
  GStreamStages c;
  const config::Config cfg = gstreamConfig();
  ops::Log().SetLevel(ops::Level::Warning);  // warnings and worse only
  std::string payloads;
  int64_t events = 0, bytes = 0;
  for (auto _ : state) {
    for (const auto& d : packets) {
      auto parsed = parser::ParsePacket(d.bytes);
      if (!parsed) {
        state.SkipWithError("a generated packet does not parse");
        return;
      }
      // The sender's address is not part of the packet's bytes; it has to be set before the events
      // are taken, since the server's identity is built from it.
      parsed->RemoteAddr = d.remote;
      if (stages == 0) {
        events += static_cast<int64_t>(parsed->GStreamRecord->Events.size());
        benchmark::DoNotOptimize(parsed);
        continue;
      }
      // One stamp comes back for the whole packet, beside its events; it is applied to each event
      // further down, while encoding.
      UnstampedGStreamEvents out = TakeGStreamEvents(*c.pipeline, *parsed);
      if (stages == 1) {
        events += static_cast<int64_t>(out.Events.size());
        benchmark::DoNotOptimize(out);
        continue;
      }
      // Emptied once per packet, not per event: the payloads of a packet's events pile up in this
      // one string, and its size after the loop is the packet's total.
      payloads.clear();
      for (auto& e : out.Events) {
        const std::string* exchange =
            app::prepareGStreamEvent(std::move(e), out.Type, &out.Stamp, cfg, payloads);
        benchmark::DoNotOptimize(exchange);
        ++events;
      }
      bytes += static_cast<int64_t>(payloads.size());
    }
  }
  // Bytes are counted at stage 2 alone, so this counter reads 0 for the arguments 0 and 1.
  state.counters["bytes_per_event"] = static_cast<double>(bytes) / static_cast<double>(events);
  state.SetItemsProcessed(events);
  c.Stop();
}
BENCHMARK(BM_GStreamPacketsToBytes)->Arg(0)->Arg(1)->Arg(2);

// The same work written as plainly as it can be, as the yardstick: simdjson
// reads each line, the members are gathered as views, renamed, stamped and
// sorted by name, and the writer encodes them straight from the document.
namespace minimal {

using simdjson::dom::element;
using Member = std::pair<std::string_view, element>;

struct Renamed {
  std::string_view from, to;
};
// These names decide both the output and its order, since members are sorted after renaming. A
// name that differs from the collector's makes the byte comparison in
// BM_GStreamPacketsToBytesMinimal fail.
constexpr Renamed kCache[] = {
    {"lfn", "file_path"},          {"blk_size", "block_size"},        {"n_blks", "numbers_blocks"},
    {"n_blks_done", "numbers_blocks_done"}, {"access_cnt", "access_count"}, {"attach_t", "attach_time"},
    {"detach_t", "detach_time"},   {"b_hit", "bytes_hit_cache"},      {"b_miss", "bytes_miss_cache"},
    {"b_bypass", "bytes_bypass_cache"}, {"b_todisk", "bytes_to_disk"}, {"b_prefetch", "bytes_by_prefetch"},
    {"n_cks_errs", "numbers_checksum_errors"}};
constexpr Renamed kTPC[] = {
    {"TPC", "tpc_protocol"}, {"Client", "client"}, {"Src", "source"}, {"Dst", "destination"}, {"Size", "size"}};
// Applied just to the members inside "Xeq"; a top-level "Type" or "End" keeps its name.
constexpr Renamed kXeq[] = {{"Beg", "begin_transfer"}, {"End", "end_transfer"}, {"IPv", "ip_version"},
                            {"RC", "return_code"},     {"Strm", "used_streams"}, {"Type", "flow_direction"}};

// A name not in the table comes back unchanged. The result views either a string literal or the
// caller's own text, so nothing is allocated, but an unchanged name lives no longer than the
// document it came from.
template <size_t N>
std::string_view renamed(std::string_view k, const Renamed (&table)[N]) {
  for (const auto& r : table)
    if (r.from == k) return r.to;
  return k;
}

// Members by name, the later of two equal names winning as a JSON reader
// keeps the last.
void sortMembers(std::vector<Member>& m) {
  // Stability matters: equal names stay in document order, which lets the loop below tell which
  // came last.
  std::stable_sort(m.begin(), m.end(), [](const Member& a, const Member& b) { return a.first < b.first; });
  auto out = m.begin();
  for (auto it = m.begin(); it != m.end(); ++it) {
    // Skips a member whose right-hand neighbour has the same name. With a=1, a=2, b=3 the first is
    // dropped and a=2, b=3 remain.
    if (it + 1 != m.end() && (it + 1)->first == it->first) continue;
    *out++ = *it;
  }
  m.erase(out, m.end());
}

// Writes a value recursively, sorting the members of each nested object as at the top level.
// Integers go through double like other numbers, so 3 and 3.0 give the same text, and integers
// beyond 2^53 may be rounded.
void write(common::JsonWriter& w, element e) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::OBJECT: {
      std::vector<Member> m;
      for (auto f : simdjson::dom::object(e)) m.emplace_back(f.key, f.value);
      sortMembers(m);
      w.BeginObject();
      for (auto& [k, v] : m) {
        w.Key(k);
        write(w, v);
      }
      w.EndObject();
      return;
    }
    case element_type::ARRAY:
      w.BeginArray();
      for (auto v : simdjson::dom::array(e)) write(w, v);
      w.EndArray();
      return;
    case element_type::INT64: (void)w.Double(static_cast<double>(int64_t(e))); return;
    case element_type::UINT64: (void)w.Double(static_cast<double>(uint64_t(e))); return;
    case element_type::DOUBLE: (void)w.Double(double(e)); return;
    case element_type::STRING: w.String(std::string_view(e)); return;
    case element_type::BOOL: w.Bool(bool(e)); return;
    case element_type::NULL_VALUE: w.Null(); return;
  }
}

// A missing member and one that is not a number both count as 0, so the sums built from these
// still come out for an incomplete event.
double number(const std::vector<Member>& m, std::string_view name) {
  for (auto it = m.rbegin(); it != m.rend(); ++it) {
    if (it->first != name) continue;
    return it->second.is_number() ? double(it->second.get_double()) : 0;
  }
  return 0;
}
std::string_view text(const std::vector<Member>& m, std::string_view name) {
  for (auto it = m.rbegin(); it != m.rend(); ++it) {
    if (it->first == name) return it->second.is_string() ? std::string_view(it->second) : "";
  }
  return "";
}
// Strips all leading slashes first, so the paths "/store/x" and "//store/x" both match. A URL that
// does not parse counts as no match.
bool tpcWLCG(std::string_view url) {
  auto u = common::ParseUrl(url);
  if (!u) return false;
  std::string_view p = u->path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return p.starts_with("store") || p.starts_with("user/dteam");
}

// One packet's events, each encoded into `out`.
void packetToBytes(const GStreamDatagram& d, simdjson::dom::parser& parser, common::JsonWriter& w,
                   const config::Config& cfg, std::vector<std::string>& out) {
  // The packet must hold at least the 24 bytes in front of the text, or the subtraction below
  // wraps around. Byte 16 is the stream type; bytes 4 to 7 are the server's start time, high byte
  // first: 65 53 F1 00 in hex gives 1700000000. Widening to uint32_t before the shift keeps a high
  // byte of 0x80 or more out of signed overflow.
  const uint8_t type = d.bytes[16];
  const std::string sid = BuildServerID(static_cast<int32_t>((uint32_t{d.bytes[4]} << 24) | (uint32_t{d.bytes[5]} << 16) |
                                                            (uint32_t{d.bytes[6]} << 8) | d.bytes[7]),
                                        d.remote);
  const std::string ip = extractHostFromRemoteAddr(d.remote);
  std::string_view text_(reinterpret_cast<const char*>(d.bytes.data()) + 24, d.bytes.size() - 24);
  while (!text_.empty() && text_.back() == '\0') text_.remove_suffix(1);
  std::string padded;
  std::vector<Member> m;
  while (!text_.empty()) {
    // Without a further line feed, lf is npos: the line takes the rest of the text, which is then
    // emptied to end the loop.
    size_t lf = text_.find('\n');
    std::string_view line = common::TrimSpace(text_.substr(0, lf));
    text_ = lf == std::string_view::npos ? std::string_view() : text_.substr(lf + 1);
    if (line.empty()) continue;
    padded.assign(line);
    // simdjson may read past the end of its input, so the padding has to be there. The length
    // passed to the parser leaves it out, and the false tells it not to make a padded copy of its
    // own.
    padded.append(simdjson::SIMDJSON_PADDING, '\0');
    // The names and strings gathered below are views into the parser's document, valid until the
    // next parse. Each event must therefore be fully written before the loop moves on to the next
    // line.
    element root = parser.parse(padded.data(), line.size(), false).value();
    m.clear();
    for (auto f : simdjson::dom::object(root)) {
      std::string_view k = f.key;
      // What the sender put under these names is dropped; the collector's own values are written
      // in their place.
      if (k == "sid" || k == "server_ip" || k == "server_hostname" || k == "from") continue;
      if (type == 'C') k = renamed(k, kCache);
      if (type == 'P') k = renamed(k, kTPC);
      // Renamed here so that it sorts into its final place; its members are renamed later, when it
      // is written. An "Xeq" that is not an object is left out, because the writing step casts it
      // to one.
      if (type == 'P' && k == "Xeq") {
        if (!f.value.is_object()) continue;
        k = "xeq";  // the generator sends no "xeq" of its own
      }
      m.emplace_back(k, f.value);
    }
    sortMembers(m);
    // Stays false for stream types other than 'C' and 'P', whose events get no metadata.
    bool wlcg = false;
    double sum = 0, explicitRemote = 0;
    if (type == 'C') {
      // Works on the renamed members. With the figures of cacheEvent(), 0 bypassed plus 5e8 to
      // disk gives a sum of 5e8; less 1e8 prefetched, 4e8 was read remotely on explicit request.
      sum = number(m, "bytes_bypass_cache") + number(m, "bytes_to_disk");
      explicitRemote = sum - number(m, "bytes_by_prefetch");
      std::string_view path = common::TrimSpace(text(m, "file_path"));
      wlcg = path.starts_with("/store") || path.starts_with("/user/dteam");
    } else if (type == 'P') {
      // One end of the copy under a WLCG path is enough.
      wlcg = tpcWLCG(text(m, "source")) || tpcWLCG(text(m, "destination"));
    }
    // Sized for the 36 characters of a UUID and a terminator. It is filled just for WLCG events,
    // so others do not pay for generating one.
    char uuid[37] = {};
    if (wlcg) {
      auto id = NewUUIDv4();
      std::copy(id->begin(), id->end(), uuid);
    }
    // The stamped and derived members, in name order, merged with the rest.
    struct Extra {
      std::string_view name;
      int kind;
    };
    // The merge below walks this list in step with the sorted members, so entries must be added in
    // name order. The kind selects the case in writeExtra; the host name and the IP share kind 4,
    // as both are written from the sender's host.
    std::vector<Extra> extras;
    if (type == 'C') extras.push_back({"bytes_explicit_remote_read", 0});
    if (type == 'C') extras.push_back({"bytes_read_by_remote", 1});
    extras.push_back({"from", 2});
    if (wlcg) extras.push_back({"metadata", 3});
    extras.push_back({"server_hostname", 4});
    extras.push_back({"server_ip", 4});
    extras.push_back({"sid", 5});
    w.Clear();
    w.BeginObject();
    size_t e = 0;
    auto writeExtra = [&](const Extra& x) {
      w.Key(x.name);
      switch (x.kind) {
        case 0: (void)w.Double(explicitRemote); break;
        case 1: (void)w.Double(sum); break;
        case 2: w.String(d.remote); break;
        // These members are not in name order, unlike the rest of the event. The order counts,
        // because the output is compared with the collector's byte for byte.
        case 3: {
          w.BeginObject();
          w.Key("producer");
          w.String(cfg.WLCG.GStreamProducer);
          w.Key("type");
          w.String(type == 'P' ? "tpc" : "metric");
          w.Key("timestamp");
          w.Int(std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count());
          w.Key("type_prefix");
          w.String("raw");
          w.Key("host");
          w.String(localHostname());
          w.Key("_id");
          w.String(std::string_view(uuid, 36));
          w.EndObject();
          break;
        }
        case 4: w.String(ip); break;
        case 5: w.String(sid); break;
      }
    };
    for (auto& [k, v] : m) {
      bool replaced = false;
      // Writes the extras due at or before this member. For a cache event,
      // "bytes_explicit_remote_read" waits while "bytes_by_prefetch" goes out, then precedes
      // "bytes_hit_cache". On equal names the extra is written and the document's member skipped,
      // so no name appears twice.
      while (!replaced && e < extras.size() && extras[e].name <= k) {
        replaced = extras[e].name == k;
        writeExtra(extras[e++]);
      }
      if (replaced) continue;
      if (type == 'P' && k == "xeq") {
        // Renaming changes the order, so these members are sorted again under their new names.
        // Values nested deeper go through write() and keep their names.
        std::vector<Member> x;
        for (auto f : simdjson::dom::object(v)) x.emplace_back(renamed(f.key, kXeq), f.value);
        sortMembers(x);
        w.Key("xeq");
        w.BeginObject();
        for (auto& [xk, xv] : x) {
          w.Key(xk);
          write(w, xv);
        }
        w.EndObject();
        continue;
      }
      w.Key(k);
      write(w, v);
    }
    while (e < extras.size()) writeExtra(extras[e++]);
    w.EndObject();
    // A copy is needed here: the writer's buffer is cleared for the next event.
    out.emplace_back(w.View());
  }
}

}  // namespace minimal

// An encoded event with the conversion's clock reading and UUID blanked.
std::string withoutStamps(std::string s) {
  // 12 is the length of the quoted name with its colon. Digits are overwritten one for one, so the
  // text keeps its length and all other differences still show.
  for (size_t p = s.find("\"timestamp\":"); p != std::string::npos; p = s.find("\"timestamp\":", p + 1)) {
    for (size_t i = p + 12; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) s[i] = '0';
  }
  // 7 is the length up to and including the value's opening quote; the 36 characters after it are
  // the UUID.
  for (size_t p = s.find("\"_id\":\""); p != std::string::npos; p = s.find("\"_id\":\"", p + 1)) {
    s.replace(p + 7, 36, 36, '0');
  }
  return s;
}

void BM_GStreamPacketsToBytesMinimal(benchmark::State& state) {
  const auto& packets = gstreamPackets();
  const config::Config cfg = gstreamConfig();
  // The parser and the writer are kept across packets, so their buffers are reused and not
  // allocated anew for each event.
  simdjson::dom::parser parser;
  common::JsonWriter w(4096);
  std::vector<std::string> out;
  {
    // The yardstick must write what the collector writes, byte for byte.
    GStreamStages c;
    ops::Log().SetLevel(ops::Level::Warning);  // warnings and worse only
    for (const auto& d : packets) {
      auto parsed = parser::ParsePacket(d.bytes);
      parsed->RemoteAddr = d.remote;
      // Runs before TakeGStreamEvents, which takes the events out of the same parsed packet.
      GStreamEvents ours = c->ProcessGStreamPacket(*parsed);
      UnstampedGStreamEvents taken = TakeGStreamEvents(*c.pipeline, *parsed);
      out.clear();
      minimal::packetToBytes(d, parser, w, cfg, out);
      bool same = out.size() == ours.Events.size() && out.size() == taken.Events.size();
      for (size_t i = 0; same && i < out.size(); ++i) {
        std::string stamped, worker;
        // Both routes through the collector are checked: events from ProcessGStreamPacket already
        // carry their stamps, hence the null pointer, while the taken ones are stamped here from
        // the packet's stamp, as on a g-stream worker.
        app::prepareGStreamEvent(std::move(ours.Events[i]), ours.Type, nullptr, cfg, stamped);
        app::prepareGStreamEvent(std::move(taken.Events[i]), taken.Type, &taken.Stamp, cfg, worker);
        same = withoutStamps(stamped) == withoutStamps(out[i]) && withoutStamps(worker) == withoutStamps(out[i]);
        if (!same) std::fprintf(stderr, "ours:    %s\nworker:  %s\nminimal: %s\n", stamped.c_str(), worker.c_str(), out[i].c_str());
      }
      if (!same) {
        state.SkipWithError("the minimal program writes other bytes than the collector");
        return;
      }
    }
    // The collector's threads are stopped before the timed loop, so they do not compete with the
    // minimal program for the processor.
    c.Stop();
  }
  int64_t events = 0, bytes = 0;
  for (auto _ : state) {
    for (const auto& d : packets) {
      // The copy a datagram costs on its way in, as for ParsePacket above.
      GStreamDatagram copy{d.bytes, d.remote};
      out.clear();
      minimal::packetToBytes(copy, parser, w, cfg, out);
      for (const auto& o : out) bytes += static_cast<int64_t>(o.size());
      events += static_cast<int64_t>(out.size());
      benchmark::DoNotOptimize(out);
    }
  }
  state.counters["bytes_per_event"] = static_cast<double>(bytes) / static_cast<double>(events);
  state.SetItemsProcessed(events);
}
BENCHMARK(BM_GStreamPacketsToBytesMinimal);

// Records from the packet loop's call to the publisher's side of the results
// queue, with a reader draining it as the publisher would.
void BM_EnrichmentPipeline(benchmark::State& state) {
  auto c = newPipeline(static_cast<int>(state.range(0)));
  auto results = std::make_shared<RecordQueue>(4096);
  EnrichmentDestination dest{results, "wlcg"};
  // Declared before the reader, which captures it by reference: the jthread joins in its
  // destructor, and that runs before this counter goes away.
  std::atomic<int64_t> received{0};
  std::jthread reader([&](std::stop_token st) {
    while (auto r = results->Receive(st)) received.fetch_add(1, std::memory_order_relaxed);
  });
  CollectorRecord proto;
  proto.Filename = "/data/user/f.root";
  proto.ServerHostname = proto.Server = proto.ServerIP = "192.0.2.10";
  proto.Site = "SITE";
  proto.Read = 1 << 20;
  int64_t sent = 0;
  for (auto _ : state) {
    // Each record is handed over for good, so every iteration makes a fresh copy, and that copy is
    // part of the measured time.
    c->EnqueueForEnrichment(std::make_unique<CollectorRecord>(proto), dest);
    ++sent;
  }
  // Count only records that made it through; drops would flatter the rate.
  while (received.load() + c->enrichmentDropCount() < sent) std::this_thread::yield();
  state.counters["dropped"] = static_cast<double>(c->enrichmentDropCount());
  state.SetItemsProcessed(received.load());
  // The workers stop first, as they may still be putting records into the results queue; closing
  // it afterwards lets the reader's loop end.
  c->Stop();
  results->Close();
}
// Wall-clock time is used because the encoding happens on the worker threads, whose processor time
// the benchmark's own thread does not show.
BENCHMARK(BM_EnrichmentPipeline)->Arg(1)->Arg(5)->UseRealTime();

}  // namespace
}  // namespace corvane::collector

BENCHMARK_MAIN();
