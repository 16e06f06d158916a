// The enrichment stage on its own, with the records of a generated stream:
// S producer threads hand them over in runs of 64, as the correlation shards
// hand over a batch of packets' records, to the five workers (DNS off), and
// one reader takes whatever is waiting from the results queue, as the record
// publisher does. Next to it the floor of the same work: five threads
// encoding their share of the same records with no queue at all.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "collector/correlator.h"
#include "ops/log.h"
#include "parser/packet.h"
#include "stream_generator.h"

namespace corvane::collector {
namespace {

constexpr int kWorkers = 5;
constexpr size_t kRun = 64;

// Warnings and worse only, from the process-wide logger every part uses.
void quiet() { ops::Log().SetLevel(ops::Level::Warning); }

// The records of a generated stream's closes, correlated once.
const std::vector<CollectorRecord>& generatedRecords() {
  static const std::vector<CollectorRecord> records = [] {
    tools::StreamGenOptions o;
    o.servers = 16;
    o.accesses = 50000;
    o.gstream_every = 0;
    tools::StreamGenerator gen(o);
    CorrelatorConfig cfg;
    quiet();
    auto c = NewCorrelatorWithConfig(std::move(cfg));
    std::vector<CollectorRecord> out;
    tools::GeneratedPacket p;
    while (gen.Next(p)) {
      auto parsed = parser::ParsePacket(std::vector<uint8_t>(p.data.begin(), p.data.end()));
      if (!parsed || parsed->GStreamRecord) continue;
      parsed->RemoteAddr = gen.RemoteAddr(p.server);
      for (auto& r : c->ProcessPacket(*parsed)) out.push_back(*r);
    }
    c->Stop();
    return out;
  }();
  return records;
}

void BM_EnrichmentStage(benchmark::State& state) {
  const size_t producers = static_cast<size_t>(state.range(0));
  const auto& records = generatedRecords();
  for (auto _ : state) {
    state.PauseTiming();
    CorrelatorConfig cfg;
    cfg.EnrichmentWorkers = kWorkers;
    quiet();
    auto c = std::make_unique<EnrichmentPipeline>(cfg);
    if (!c->Start()) {
      state.SkipWithError("no threads for the workers");
      return;
    }
    auto results = std::make_shared<RecordQueue>(4096);
    EnrichmentDestination dest{results, "wlcg"};
    // Copies made before the clock runs: the shards' part is not measured.
    std::vector<std::vector<RecordList>> runs(producers);
    for (size_t i = 0; i < records.size(); ++i) {
      auto& mine = runs[(i / kRun) % producers];
      if (mine.empty() || mine.back().size() == kRun) mine.emplace_back();
      mine.back().push_back(std::make_unique<CollectorRecord>(records[i]));
    }
    state.ResumeTiming();

    std::atomic<size_t> received{0};
    std::thread reader([&] {
      std::vector<EnrichedRecord> batch;
      while (results->ReceiveSome(batch, 256)) {
        received.fetch_add(batch.size(), std::memory_order_relaxed);
        batch.clear();
      }
    });
    std::vector<std::thread> shards;
    for (size_t p = 0; p < producers; ++p) {
      shards.emplace_back([&, p] {
        for (auto& run : runs[p]) c->EnqueueAllForEnrichment(run, dest);
      });
    }
    for (auto& s : shards) s.join();
    c->Stop();  // the workers finish the queue
    results->Close();
    reader.join();
    if (received.load() + static_cast<size_t>(c->enrichmentDropCount()) != records.size()) {
      state.SkipWithError("records lost");
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * records.size()));
}
BENCHMARK(BM_EnrichmentStage)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// The floor: the same encoding in five threads, each over its share, with no
// hand-over before or after.
void BM_EncodingOnlyFiveThreads(benchmark::State& state) {
  const auto& records = generatedRecords();
  CorrelatorConfig cfg;
  quiet();
  auto c = std::make_unique<EnrichmentPipeline>(cfg);
  if (!c->Start()) {
    state.SkipWithError("no threads for the workers");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::unique_ptr<CollectorRecord>> copies;
    copies.reserve(records.size());
    for (const auto& r : records) copies.push_back(std::make_unique<CollectorRecord>(r));
    state.ResumeTiming();
    std::vector<std::thread> threads;
    for (int t = 0; t < kWorkers; ++t) {
      threads.emplace_back([&, t] {
        for (size_t i = static_cast<size_t>(t); i < copies.size(); i += kWorkers) {
          const CollectorRecord& r = *copies[i];
          auto bytes = c->matchesWLCG(r) ? ConvertToWLCGJSON(r, "p", "t", "gs") : r.ToJSON();
          benchmark::DoNotOptimize(bytes);
          copies[i].reset();  // freed where it was encoded, as a worker does
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * records.size()));
}
BENCHMARK(BM_EncodingOnlyFiveThreads)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::collector

BENCHMARK_MAIN();
