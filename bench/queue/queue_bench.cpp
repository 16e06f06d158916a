// Confirmation-queue throughput with 1 KB messages, in memory mode and in
// disk mode, and the time to open a queue that holds a million messages.
// Every message is confirmed after it is taken out, as a publisher does once
// the broker acknowledged it, so "dequeue" is take plus confirm. Beside them
// runs the floor: the same disk work written straight against SQLite (one
// insert per commit, or 256 per transaction, and deletes by id 256 at a
// time). Scratch queues go under $QUEUE_BENCH_DIR (default: the temp
// directory).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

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

// Takes a message out and confirms it.
void TakeAndConfirm(ConfirmationQueue& q) {
  auto m = q.Dequeue();
  if (!m) std::abort();
  q.Confirm(m->Custody);
}

// Runs `enqueue` then `dequeue` once per iteration, each moving
// `per_iteration` messages, and reports the two halves as rates.
template <typename Enqueue, typename Dequeue>
void TimeHalves(benchmark::State& state, int per_iteration, Enqueue enqueue, Dequeue dequeue) {
  double enq_s = 0, deq_s = 0;
  int64_t n = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    enqueue();
    auto t1 = Clock::now();
    dequeue();
    auto t2 = Clock::now();
    enq_s += Seconds(t1 - t0);
    deq_s += Seconds(t2 - t1);
    n += per_iteration;
    state.SetIterationTime(Seconds(t2 - t0));
  }
  state.counters["enqueue_msg_per_s"] = static_cast<double>(n) / enq_s;
  state.counters["dequeue_msg_per_s"] = static_cast<double>(n) / deq_s;
}

std::vector<corvane::queue::MessageStruct> Batch(int n) {
  return std::vector<corvane::queue::MessageStruct>(static_cast<size_t>(n), corvane::queue::MessageStruct{Payload(), ""});
}

// Steady state: never more than 90 waiting, so nothing is read back.
void BM_MemoryMode(benchmark::State& state) {
  std::string dir = ScratchDir("memory");
  auto q = Open(dir);
  constexpr int kBatch = 90;
  TimeHalves(
      state, kBatch, [&] { for (int i = 0; i < kBatch; ++i) q->Enqueue(Payload()); },
      [&] { for (int i = 0; i < kBatch; ++i) TakeAndConfirm(*q); });
  (void)q->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_MemoryMode)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The steady state of a publisher that keeps up, with the record
// publisher's batches: 90 messages in one EnqueueBatch, taken out, and
// confirmed in one call, as the worker pool confirms a batch of broker acks.
void BM_MemoryModeBatches(benchmark::State& state) {
  std::string dir = ScratchDir("memory-batches");
  auto q = Open(dir);
  constexpr int kBatch = 90;
  std::vector<corvane::queue::CustodyId> ids;
  TimeHalves(
      state, kBatch, [&] { q->EnqueueBatch(Batch(kBatch)); },
      [&] {
        ids.clear();
        for (int i = 0; i < kBatch; ++i) ids.push_back(q->Dequeue()->Custody);
        q->Confirm(ids);
      });
  (void)q->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_MemoryModeBatches)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A backlog: the queue stays on disk (more than 50 always waiting). Arg 1
// enqueues one message per call, arg 256 in batches of 256 (one transaction
// each), the record publisher's path on a backlog.
void BM_DiskMode(benchmark::State& state) {
  std::string dir = ScratchDir("disk");
  auto q = Open(dir);
  for (int i = 0; i < 200; ++i) q->Enqueue(Payload());
  constexpr int kTotal = 10000;
  const int per_call = static_cast<int>(state.range(0));
  TimeHalves(
      state, kTotal,
      [&] {
        for (int done = 0; done < kTotal; done += per_call) {
          if (per_call == 1) {
            q->Enqueue(Payload());
          } else {
            q->EnqueueBatch(Batch(std::min(per_call, kTotal - done)));
          }
        }
      },
      [&] { for (int i = 0; i < kTotal; ++i) TakeAndConfirm(*q); });
  if (!q->Snapshot().usingDisk) state.SkipWithError("left disk mode");
  (void)q->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DiskMode)->Arg(1)->Arg(256)->UseManualTime()->Unit(benchmark::kMillisecond);

// The floor: the same disk work straight against SQLite, in the queue's
// settings (WAL, synchronous=OFF, exclusive lock). Arg 1: one insert per
// commit, as Enqueue; arg 256: 256 per transaction, as EnqueueBatch. The
// rows are then deleted by id, 256 per transaction, as confirmations are.
void BM_SqliteFloor(benchmark::State& state) {
  std::string dir = ScratchDir("floor");
  sqlite3* db = nullptr;
  sqlite3_open((dir + "/floor.db").c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;"
               "CREATE TABLE items(id INTEGER PRIMARY KEY, exchange TEXT NOT NULL, payload BLOB NOT NULL)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt *ins = nullptr, *del = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO items VALUES(?1, '', ?2)", -1, &ins, nullptr);
  sqlite3_prepare_v2(db, "DELETE FROM items WHERE id = ?1", -1, &del, nullptr);
  const int per_commit = static_cast<int>(state.range(0));
  constexpr int kTotal = 10000;
  int64_t next = 1, first = 1;
  TimeHalves(
      state, kTotal,
      [&] {
        first = next;
        for (int done = 0; done < kTotal; done += per_commit) {
          if (per_commit > 1) sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
          for (int k = 0; k < per_commit; ++k) {
            sqlite3_bind_int64(ins, 1, next++);
            sqlite3_bind_blob(ins, 2, Payload().data(), static_cast<int>(Payload().size()), SQLITE_STATIC);
            sqlite3_step(ins);
            sqlite3_reset(ins);
          }
          if (per_commit > 1) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }
      },
      [&] {
        for (int64_t id = first; id < next;) {
          sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
          for (int k = 0; k < 256 && id < next; ++k, ++id) {
            sqlite3_bind_int64(del, 1, id);
            sqlite3_step(del);
            sqlite3_reset(del);
          }
          sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }
      });
  sqlite3_finalize(ins);
  sqlite3_finalize(del);
  sqlite3_close(db);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SqliteFloor)->Arg(1)->Arg(256)->UseManualTime()->Unit(benchmark::kMillisecond);

// Opening (and closing) a queue directory that holds a million messages.
void BM_OpenMillion(benchmark::State& state) {
  std::string dir = ScratchDir("million");
  const int64_t total = state.range(0);
  {
    auto main = corvane::queue::NewDiskQueue("q", dir);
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
    auto first = q->Dequeue();  // the first message is reachable
    if (first) q->SaveInFlight({*first});  // and handed back, keeping the size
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
