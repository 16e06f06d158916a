// Encoding cost of the shapes the collector emits: a file-access record of
// twenty members written field by field, strings that need escaping, and a
// g-stream event held as a value tree.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "common/json_writer.h"

namespace corvane::common {
namespace {

// Appends one complete object and leaves clearing to the caller. `i` shifts both times alike, so
// operation_time stays true: 1766267488 - 1766267400 = 88.
void writeRecord(JsonWriter& w, int64_t i) {
  w.BeginObject();
  w.Key("@timestamp");
  w.String("2026-12-20T21:51:28.123456789Z");
  w.Key("start_time");
  w.Int(1766267400 + i);
  w.Key("end_time");
  w.Int(1766267488 + i);
  w.Key("operation_time");
  w.Int(88);
  w.Key("read_operations");
  w.Int(1024);
  w.Key("read_average");
  w.Int(65536);
  w.Key("read_bytes_at_close");
  w.Int(67108864 + i);
  w.Key("read_vector_count_average");
  (void)w.Double(12.375);
  w.Key("write_bytes_at_close");
  w.Int(0);
  w.Key("filename");
  w.String("/store/data/Run2026A/EGamma/AOD/PromptReco-v1/000/362/154/00000/a1b2c3d4.root");
  w.Key("filesize");
  w.Uint(3900000000ULL);
  w.Key("user");
  w.String("cmsuser");
  w.Key("user_dn");
  w.String("/DC=ch/DC=cern/OU=Organic Units/OU=Users/CN=cmsuser/CN=123456/CN=Some User");
  w.Key("vo");
  w.String("cms");
  w.Key("host");
  w.String("[::ffff:192.0.2.17]");
  w.Key("server_hostname");
  w.String("xrootd01.example.org");
  w.Key("serverID");
  w.String("1766260000#192.0.2.10:1094");
  w.Key("protocol");
  w.String("root");
  w.Key("appinfo");
  w.String("");
  w.Key("HasFileCloseMsg");
  w.Int(1);
  w.EndObject();
}

void BM_RecordObject(benchmark::State& state) {
  JsonWriter w(1024);
  int64_t i = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    // The writer is reused across iterations, so it must be emptied first or the documents would
    // pile up in one buffer.
    w.Clear();
    writeRecord(w, i++);
    bytes += w.Size();
    benchmark::DoNotOptimize(w.View().data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_RecordObject);

// Reference point on the same machine and run: the same record as a value
// tree, serialized by the library's own dump (no HTML escaping, so it does
// less work than the collector needs).
void BM_RecordLibraryDumpReference(benchmark::State& state) {
  JsonWriter w(1024);
  writeRecord(w, 0);
  // Parsed once, outside the timed loop, so only dump is measured. The library's default object
  // keeps its keys sorted, so the members come out in alphabetical order and not in the order
  // writeRecord gives them.
  const nlohmann::json rec = nlohmann::json::parse(w.View());
  std::string out;
  for (auto _ : state) {
    out = rec.dump();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordLibraryDumpReference);

void BM_EscapedString(benchmark::State& state) {
  // Mixes the cases an escaper must tell apart: HTML characters, a valid two-byte letter, the line
  // separator U+2028, an invalid byte and a tab, followed by 64 bytes that need nothing.
  const std::string s = "user <a&b> caf\xc3\xa9 \xe2\x80\xa8 bad\xff tab\t" + std::string(64, 'x');
  JsonWriter w(1024);
  for (auto _ : state) {
    w.Clear();
    w.String(s);
    benchmark::DoNotOptimize(w.View().data());
  }
  // Counts the 94 input bytes per round, not the longer escaped output.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_EscapedString);

void BM_Doubles(benchmark::State& state) {
  // Zero, a whole number, short fractions, and sizes small and large enough to call for an
  // exponent.
  const double values[] = {0, 12.375, 1e-7, 123456789.125, 0.1, 1e21, 3.0, 2.5e-3};
  JsonWriter w(1024);
  for (auto _ : state) {
    w.Clear();
    for (double v : values) (void)w.Double(v);
    benchmark::DoNotOptimize(w.View().data());
  }
  // The 8 is the number of entries in values and must change with it.
  state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(BM_Doubles);

void BM_ValueTree(benchmark::State& state) {
  // Built before the loop, so only the walk over the tree is timed. The decimal points matter:
  // 524288.0 is stored as a double and takes another path than the integer members.
  nlohmann::json ev = {
      {"event", "file_close"}, {"lfn", "/store/user/dteam/file.root"}, {"size", 1048576},
      {"blk_size", 131072},     {"n_blks", 8},                         {"n_blks_done", 8},
      {"access_cnt", 1},        {"attach_t", 1766267400},              {"detach_t", 1766267488},
      {"b_hit", 524288.0},      {"b_miss", 524288.0},                  {"b_bypass", 0.0},
      {"remotes", nlohmann::json::array({"[::ffff:192.0.2.5]:1094"})},
  };
  JsonWriter w(1024);
  for (auto _ : state) {
    w.Clear();
    (void)WriteJson(w, ev);
    benchmark::DoNotOptimize(w.View().data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValueTree);

}  // namespace
}  // namespace corvane::common

BENCHMARK_MAIN();
