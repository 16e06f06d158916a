// The packet loop's own work on a capture file: ParsePacket, then
// ProcessPacket for every non-g-stream packet, and each record moved into its
// own heap object as the loop hands it on. The datagrams are decoded into
// memory first, so only the loop is timed; the records are dropped instead of
// enqueued, so no other thread takes part.
//
//   bench_packet_loop CAPTURE [ROUNDS] [--shards N]
//   bench_packet_loop CAPTURE --dump OUT [--shards N] [--expire-first OPENS]
//
// CAPTURE is a JSON-lines capture ("remote" and base64 "data" per line), as
// written by corvane-streamgen --capture. --dump writes every record's JSON,
// one per line, on a clock that stands still, so that two builds can be
// compared byte for byte. --shards N splits the capture by sender as the
// collector's router does and runs N correlation shards, each on its own
// thread; the dump then holds shard 0's records, then shard 1's, and so on,
// so it equals a one-shard dump once each server's records are taken apart
// in order (bench/collector/compare_by_server.py). --expire-first OPENS
// (with --dump) first takes another capture of opens that never close (as
// bench/whole/whole.py writes them), then moves the steady clock past the
// entries' lifetime, so that their janitors sweep all of them while the
// loops take CAPTURE: the dump must come out as without them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/packet_router.h"
#include "collector/correlator.h"
#include "capture_file.h"
#include "ops/log.h"
#include "parser/packet.h"

namespace {

using corvane::bench::Datagram;

// The timed loop, apart so that instruction counts can be limited to it
// (valgrind --tool=callgrind --toggle-collect='*replay*').
__attribute__((noinline)) void replay(std::vector<Datagram>& work,
                                      corvane::collector::Correlator& correlator,
                                      std::FILE* dumpFile, size_t& records, size_t& failed,
                                      std::chrono::nanoseconds& longest) {
  for (auto& d : work) {
    const auto started = std::chrono::steady_clock::now();
    auto parsed = corvane::parser::ParsePacket(std::move(d.bytes));
    if (!parsed) {
      ++failed;
      continue;
    }
    parsed->RemoteAddr = std::move(d.remote);
    if (parsed->GStreamRecord) continue;
    auto out = correlator.ProcessPacket(*parsed);
    for (auto& r : out) {
      if (dumpFile != nullptr) {
        auto json = r->ToJSON();
        std::fprintf(dumpFile, "%s\n", json ? json->c_str() : "ENCODING FAILED");
      }
      // Handed on as the packet loop hands it to the enrichment queue.
      std::unique_ptr<corvane::collector::CollectorRecord> owned = std::move(r);
      records += owned->HasFileCloseMsg;
    }
    longest = std::max<std::chrono::nanoseconds>(longest, std::chrono::steady_clock::now() - started);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CAPTURE [ROUNDS] [--shards N] | CAPTURE --dump OUT [--shards N]\n",
                 argv[0]);
    return 2;
  }
  const char* dumpPath = nullptr;
  int rounds = 1;
  size_t shards = 1;
  const char* expireFirst = nullptr;
  for (int i = 2; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (a == "--dump" && i + 1 < argc) {
      dumpPath = argv[++i];
    } else if (a == "--expire-first" && i + 1 < argc) {
      expireFirst = argv[++i];
    } else if (a == "--shards" && i + 1 < argc) {
      shards = static_cast<size_t>(std::max(1, std::atoi(argv[++i])));
    } else {
      rounds = std::atoi(argv[i]);
    }
  }
  const bool dump = dumpPath != nullptr;
  if (dump) rounds = 1;
  std::vector<std::FILE*> dumpFiles(shards, nullptr);
  if (dump) {
    for (auto& f : dumpFiles) {
      f = std::tmpfile();
      if (f == nullptr) {
        std::perror("tmpfile");
        return 1;
      }
    }
  }
  std::vector<Datagram> packets = corvane::bench::LoadCapture(argv[1]);
  std::vector<Datagram> opens;
  if (expireFirst != nullptr) {
    if (!dump) {
      std::fprintf(stderr, "--expire-first needs --dump\n");
      return 2;
    }
    opens = corvane::bench::LoadCapture(expireFirst);
  }
  using namespace std::chrono;
  for (int round = 0; round < rounds; ++round) {
    // Fresh copies (ParsePacket takes its datagram's bytes), split by sender
    // as the router splits them.
    std::vector<std::vector<Datagram>> work(shards), first(shards);
    corvane::app::PacketRouter router(shards);
    for (auto& d : opens) first[router.ShardOf(d.remote)].push_back(std::move(d));
    for (const auto& d : packets) work[router.ShardOf(d.remote)].push_back(d);
    corvane::collector::CorrelatorConfig cfg;
    cfg.EntryTTL = seconds(300);
    corvane::ops::Log().SetLevel(corvane::ops::Level::Warning);  // warnings and worse only
    cfg.EnrichmentWorkers = 1;
    auto clock = std::make_shared<corvane::collector::ManualClock>();
    if (dump) cfg.Clock = clock;
    // Expiring entries are swept every tenth of their lifetime: a short one
    // makes the janitors sweep while the loops run. Nothing else in the
    // records depends on it while the clock stands still.
    if (!opens.empty()) cfg.EntryTTL = seconds(2);
    auto correlators = corvane::collector::NewCorrelatorShards(std::move(cfg), shards);
    std::vector<size_t> records(shards, 0), failed(shards, 0);
    std::vector<nanoseconds> longest(shards, nanoseconds(0));
    if (!opens.empty()) {
      {
        std::vector<std::jthread> loops;
        for (size_t i = 0; i < shards; ++i) {
          loops.emplace_back([&, i] { replay(first[i], *correlators[i], nullptr, records[i], failed[i], longest[i]); });
        }
      }
      size_t held = 0;
      for (auto& c : correlators) held += c->GetStateSize();
      // Past the lifetime on the steady clock alone: the records' wall times
      // stay those of a dump without the opens.
      const auto wall = clock->WallNow();
      clock->Advance(seconds(3));
      clock->SetWall(wall);
      std::printf("expiring: %zu open files held from %zu packets\n", held, opens.size());
      std::fill(records.begin(), records.end(), 0);
      std::fill(failed.begin(), failed.end(), 0);
      std::fill(longest.begin(), longest.end(), nanoseconds(0));
    }
    const auto start = steady_clock::now();
    {
      std::vector<std::jthread> loops;
      for (size_t i = 0; i < shards; ++i) {
        loops.emplace_back([&, i] { replay(work[i], *correlators[i], dumpFiles[i], records[i], failed[i], longest[i]); });
      }
    }
    const double secs = duration<double>(steady_clock::now() - start).count();
    size_t allRecords = 0, allFailed = 0;
    for (size_t i = 0; i < shards; ++i) {
      allRecords += records[i];
      allFailed += failed[i];
    }
    // The longest any one packet took (parse, correlate, records handed
    // on): with --expire-first, while the janitors sweep.
    const nanoseconds slowest = *std::max_element(longest.begin(), longest.end());
    std::printf("packets=%zu shards=%zu records=%zu parse_errors=%zu seconds=%.3f "
                "records_per_second=%.0f ns_per_record=%.0f longest_packet_ms=%.3f\n",
                packets.size(), shards, allRecords, allFailed, secs, allRecords / secs,
                secs * 1e9 / allRecords, duration<double, std::milli>(slowest).count());
    if (!opens.empty()) {
      size_t left = 0;
      for (auto& c : correlators) left += c->GetStateSize();
      std::printf("open files held at the end: %zu\n", left);
    }
    for (size_t i = correlators.size(); i-- > 0;) correlators[i]->Stop();
  }
  if (dump) {
    std::FILE* out = std::fopen(dumpPath, "w");
    if (out == nullptr) {
      std::perror(dumpPath);
      return 1;
    }
    char buf[1 << 16];
    for (auto* f : dumpFiles) {
      std::rewind(f);
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) std::fwrite(buf, 1, n, out);
      std::fclose(f);
    }
    std::fclose(out);
  }
  return 0;
}
