// The record publisher on its own: finished records of replay-like sizes
// (about 1.1 KB) handed to the results queue in runs of 32 by five producer
// threads, as the enrichment workers hand them over, and written by the
// publisher through the file output. Next to it the floor of the same work:
// one thread writing the same lines to the same kind of file, 512 lines per
// write, with nothing handed between threads.
//
// The files go to $BENCH_DIR (default /tmp) and are removed after each
// iteration, outside the timing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/emission.h"
#include "connectors/file_connector.h"
#include "ops/log.h"

namespace corvane::app {
namespace {

constexpr size_t kRecords = 200000;
constexpr int kProducers = 5;
constexpr size_t kRun = 32;

std::string benchPath() {
  const char* dir = std::getenv("BENCH_DIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/corvane-publisher-bench.jsonl";
}

// Lines of 900 to 1,300 bytes (the replay's records average 1,040).
const std::vector<std::string>& payloads() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    out.reserve(kRecords);
    for (size_t i = 0; i < kRecords; ++i) {
      std::string s = "{\"record\":" + std::to_string(i) + ",\"pad\":\"";
      s.append(900 + (i * 7919) % 400, static_cast<char>('a' + i % 26));
      s += "\"}";
      out.push_back(std::move(s));
    }
    return out;
  }();
  return lines;
}

int64_t totalBytes() {
  int64_t n = 0;
  for (const auto& p : payloads()) n += static_cast<int64_t>(p.size() + 1);
  return n;
}

void BM_RecordPublisherToFile(benchmark::State& state) {
  const auto& lines = payloads();
  const std::string path = benchPath();
  ops::Log().SetLevel(ops::Level::Warning);  // warnings and worse only
  for (auto _ : state) {
    state.PauseTiming();
    ::unlink(path.c_str());
    auto file = connectors::NewFileConnector(path);
    if (!file) {
      state.SkipWithError(file.error().Text().c_str());
      return;
    }
    // The producers' copies are made before the clock runs, as the workers
    // make the JSON before the hand-over.
    std::vector<std::vector<collector::EnrichedRecord>> made(kProducers);
    for (size_t i = 0; i < lines.size(); ++i) {
      made[(i / kRun) % kProducers].push_back({lines[i], "", 100, 101});
    }
    state.ResumeTiming();

    auto publisher = startRecordPublisher(**file);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        auto& mine = made[static_cast<size_t>(p)];
        for (size_t i = 0; i < mine.size(); i += kRun) {
          publisher->queue->SendAll(
              std::span(mine).subspan(i, std::min(kRun, mine.size() - i)));
        }
      });
    }
    for (auto& t : producers) t.join();
    publisher->queue->Close();
    publisher->Wait();

    state.PauseTiming();
    (void)(*file)->Close();
    ::unlink(path.c_str());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
  state.SetBytesProcessed(state.iterations() * totalBytes());
}
BENCHMARK(BM_RecordPublisherToFile)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MinimalFileWriter(benchmark::State& state) {
  const auto& lines = payloads();
  const std::string path = benchPath();
  for (auto _ : state) {
    state.PauseTiming();
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    state.ResumeTiming();
    std::string buffer;
    for (size_t i = 0; i < lines.size(); i += 512) {
      buffer.clear();
      for (size_t k = i; k < std::min(i + 512, lines.size()); ++k) {
        buffer += lines[k];
        buffer += '\n';
      }
      if (::write(fd, buffer.data(), buffer.size()) != static_cast<ssize_t>(buffer.size())) {
        state.SkipWithError("write failed");
        break;
      }
    }
    state.PauseTiming();
    ::close(fd);
    ::unlink(path.c_str());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
  state.SetBytesProcessed(state.iterations() * totalBytes());
}
BENCHMARK(BM_MinimalFileWriter)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::app

BENCHMARK_MAIN();
