// Confirmation-queue throughput with 1 KB messages, in memory mode and in
// disk mode, and the time to open a queue that holds a million messages.
// Scratch queues go under $QUEUE_BENCH_DIR (default: the temp directory).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ops/log.h"
#include "queue/confirmation_queue.h"
#include "queue/disk_queue.h"

namespace {

using corvane::queue::ConfirmationQueue;
using Clock = std::chrono::steady_clock;

std::string ScratchDir(const std::string& name) {
  const char* base = std::getenv("QUEUE_BENCH_DIR");
  std::filesystem::path p = std::filesystem::path(base ? base : std::filesystem::temp_directory_path().string()) /
                            ("corvane-queue-bench-" + name);
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p.string();
}

const std::string& Payload() {
  static const std::string p = [] {
    std::string s = "{\"serverID\":\"1234#127.0.0.1:1094\",\"path\":\"/store/data/";
    while (s.size() < 1022) s.push_back('x');
    return s + "\"}";
  }();
  return p;
}

std::shared_ptr<ConfirmationQueue> Open(const std::string& dir) {
  auto q = ConfirmationQueue::Init(dir + "/q", 0, std::chrono::milliseconds(0));
  if (!q) {
    std::fprintf(stderr, "open failed: %s\n", q.error().Text().c_str());
    std::abort();
  }
  return *q;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Steady state: never more than 90 waiting, so nothing touches the disk.
void BM_MemoryMode(benchmark::State& state) {
  std::string dir = ScratchDir("memory");
  auto q = Open(dir);
  constexpr int kBatch = 90;
  double enq_s = 0, deq_s = 0;
  int64_t n = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) q->Enqueue(Payload());
    auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(q->Dequeue());
    auto t2 = Clock::now();
    enq_s += Seconds(t1 - t0);
    deq_s += Seconds(t2 - t1);
    n += kBatch;
    state.SetIterationTime(Seconds(t2 - t0));
  }
  state.counters["enqueue_msg_per_s"] = static_cast<double>(n) / enq_s;
  state.counters["dequeue_msg_per_s"] = static_cast<double>(n) / deq_s;
  (void)q->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_MemoryMode)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A backlog: the queue stays on disk (more than 50 always waiting).
void BM_DiskMode(benchmark::State& state) {
  std::string dir = ScratchDir("disk");
  auto q = Open(dir);
  for (int i = 0; i < 200; ++i) q->Enqueue(Payload());
  const int batch = static_cast<int>(state.range(0));
  double enq_s = 0, deq_s = 0;
  int64_t n = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < batch; ++i) q->Enqueue(Payload());
    auto t1 = Clock::now();
    for (int i = 0; i < batch; ++i) benchmark::DoNotOptimize(q->Dequeue());
    auto t2 = Clock::now();
    enq_s += Seconds(t1 - t0);
    deq_s += Seconds(t2 - t1);
    n += batch;
    state.SetIterationTime(Seconds(t2 - t0));
  }
  if (!q->Snapshot().usingDisk) state.SkipWithError("left disk mode");
  state.counters["enqueue_msg_per_s"] = static_cast<double>(n) / enq_s;
  state.counters["dequeue_msg_per_s"] = static_cast<double>(n) / deq_s;
  (void)q->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DiskMode)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

// The record publisher's path on a backlog: enqueues in batches of 256 (one
// transaction each), removal as above.
void BM_DiskModeBatches(benchmark::State& state) {
  std::string dir = ScratchDir("disk-batches");
  auto q = Open(dir);
  for (int i = 0; i < 200; ++i) q->Enqueue(Payload());
  const int total = static_cast<int>(state.range(0));
  constexpr int kBatch = 256;
  double enq_s = 0;
  int64_t n = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int done = 0; done < total; done += kBatch) {
      std::vector<corvane::queue::MessageStruct> batch(static_cast<size_t>(std::min(kBatch, total - done)),
                                                       corvane::queue::MessageStruct{Payload(), ""});
      q->EnqueueBatch(std::move(batch));
    }
    auto t1 = Clock::now();
    for (int i = 0; i < total; ++i) benchmark::DoNotOptimize(q->Dequeue());
    enq_s += Seconds(t1 - t0);
    n += total;
    state.SetIterationTime(Seconds(t1 - t0));
  }
  if (!q->Snapshot().usingDisk) state.SkipWithError("left disk mode");
  state.counters["enqueue_msg_per_s"] = static_cast<double>(n) / enq_s;
  (void)q->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DiskModeBatches)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

// Opening (and closing) a queue directory that holds a million messages.
void BM_OpenMillion(benchmark::State& state) {
  std::string dir = ScratchDir("million");
  const int64_t total = state.range(0);
  {
    auto main = corvane::queue::DiskQueue::Open("q", dir);
    if (!main) {
      state.SkipWithError(main.error().Text().c_str());
      return;
    }
    (void)(*main)->SetFastMode(true);
    std::vector<corvane::queue::MessageStruct> batch(10000, {Payload(), "ex"});
    for (int64_t done = 0; done < total; done += static_cast<int64_t>(batch.size())) {
      if (auto s = (*main)->PushBatch(batch); !s) {
        state.SkipWithError(s.error().Text().c_str());
        return;
      }
    }
  }
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto q = Open(dir);
    auto t1 = Clock::now();
    if (q->Size() != total) state.SkipWithError("wrong size after open");
    benchmark::DoNotOptimize(q->Dequeue());  // the first message is reachable
    q->SaveInFlight({{Payload(), ""}});      // and put back, keeping the size
    (void)q->Close();
    state.SetIterationTime(Seconds(t1 - t0));
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OpenMillion)->Arg(1000000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The queue logs at info level on open; keep the benchmark output clean.
  corvane::ops::Log().SetLevel(corvane::ops::Level::Warning);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
