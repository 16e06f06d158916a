// G-stream events and the enrichment pipeline: events transformed, converted
// and encoded per second, and records per second from EnqueueForEnrichment
// to the results queue (DNS off: the queue, the workers and the encoding).
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "collector/correlator.h"

namespace corvane::collector {
namespace {

using json = nlohmann::json;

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

std::unique_ptr<Correlator> newCorrelator(int workers) {
  CorrelatorConfig cfg;
  cfg.EnrichmentWorkers = workers;
  cfg.Logger = std::make_shared<ops::Logger>(ops::Level::Warning);
  return NewCorrelatorWithConfig(std::move(cfg));
}

void BM_CacheEventToWLCGJson(benchmark::State& state) {
  const json in = cacheEvent();
  for (auto _ : state) {
    json t = TransformCacheEvent(in);
    bool wlcg = CachePathCheckWLCG(t["file_path"].get_ref<const std::string&>());
    if (wlcg) t = ConvertGStreamToWLCG(t, false, "p", "t", "gs").value();
    auto bytes = EncodeGStreamEvent(t);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheEventToWLCGJson);

void BM_ProcessGStreamPacket(benchmark::State& state) {
  auto c = newCorrelator(1);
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

// Records from the packet loop's call to the publisher's side of the results
// queue, with a reader draining it as the publisher would.
void BM_EnrichmentPipeline(benchmark::State& state) {
  auto c = newCorrelator(static_cast<int>(state.range(0)));
  auto results = std::make_shared<RecordQueue>(4096);
  EnrichmentDestination dest{results, "wlcg"};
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
    c->EnqueueForEnrichment(std::make_unique<CollectorRecord>(proto), dest);
    ++sent;
  }
  // Count only records that made it through; drops would flatter the rate.
  while (received.load() + c->enrichmentDropCount() < sent) std::this_thread::yield();
  state.counters["dropped"] = static_cast<double>(c->enrichmentDropCount());
  state.SetItemsProcessed(received.load());
  c->Stop();
  results->Close();
}
BENCHMARK(BM_EnrichmentPipeline)->Arg(1)->Arg(5)->UseRealTime();

}  // namespace
}  // namespace corvane::collector

BENCHMARK_MAIN();
