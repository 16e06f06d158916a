// What the per-server status costs the packet loop: a capture replayed
// through ParsePacket and ProcessPacket on one thread, as the packet loop
// runs them, three ways in turn each round: without tracking, with the
// shard's ServerStatusTable told of every packet as the loop tells it, and
// with a minimal tracker doing the same counting in the plainest way (a hash
// map by server, counters, the sequence gap of each family without the
// reordering window). Then the tracking alone, without the loop, for both.
//
//   bench_status CAPTURE [ROUNDS]
//
// CAPTURE is a JSON-lines capture ("remote" and base64 "data" per line), as
// written by corvane-streamgen --capture.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "collector/correlator.h"
#include "collector/server_status.h"
#include "capture_file.h"
#include "ops/log.h"
#include "parser/packet.h"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

using bench::Datagram;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The plainest tracker of the same counts.
class MinimalTracker {
 public:
  struct Entry {
    uint64_t packets = 0, bytes = 0, parseErrors = 0, records = 0;
    int64_t lastSeen = 0;
    int64_t openFiles = 0;
    int last[3] = {-1, -1, -1};
    uint64_t lost[3] = {};
  };

  Entry* Received(const std::string& remote, const std::vector<uint8_t>& d, int64_t now) {
    if (d.size() < 8 || d[0] == '<') return nullptr;
    key_.assign(reinterpret_cast<const char*>(d.data() + 4), 4);
    key_ += remote;
    Entry& e = servers_[key_];
    ++e.packets;
    e.bytes += d.size();
    e.lastSeen = now;
    const int f = d[0] == 'f' ? 1 : d[0] == 'g' ? 2 : 0;
    if (e.last[f] >= 0) {
      const int gap = (d[1] - e.last[f]) & 255;
      if (gap >= 2 && gap < 128) e.lost[f] += static_cast<uint64_t>(gap - 1);
      if (gap >= 1 && gap < 128) e.last[f] = d[1];
    } else {
      e.last[f] = d[1];
    }
    return &e;
  }
  void Parsed(Entry* e, const parser::Packet& p) {
    if (e == nullptr) return;
    for (const auto& r : p.FileRecords) {
      if (std::holds_alternative<parser::FileOpenRecord>(r)) ++e->openFiles;
      else if (std::holds_alternative<parser::FileCloseRecord>(r) && e->openFiles > 0) --e->openFiles;
    }
  }

 private:
  std::string key_;
  std::unordered_map<std::string, Entry> servers_;
};

enum class Mode { None, Ours, Minimal };

struct LoopResult {
  double seconds = 0;
  size_t records = 0;
};

template <Mode M>
__attribute__((noinline)) LoopResult loop(std::vector<Datagram> work) {
  collector::CorrelatorConfig cfg;
  cfg.EntryTTL = std::chrono::seconds(300);
  cfg.EnrichmentWorkers = 1;
  auto correlator = collector::NewCorrelatorWithConfig(std::move(cfg));
  collector::ServerStatusTable table({});
  MinimalTracker minimal;
  LoopResult r;
  const auto start = Clock::now();
  int64_t now = 0;
  for (size_t i = 0; i < work.size(); ++i) {
    Datagram& d = work[i];
    if (i % 64 == 0) {
      // The loop reads the clock once per batch of 64.
      now = unixNow();
      if constexpr (M == Mode::Ours) table.Sweep(now);
    }
    collector::ServerStatusTable::Entry* ours = nullptr;
    MinimalTracker::Entry* mine = nullptr;
    if constexpr (M == Mode::Ours) ours = table.Received(d.remote, d.bytes, now);
    if constexpr (M == Mode::Minimal) mine = minimal.Received(d.remote, d.bytes, now);
    auto parsed = parser::ParsePacket(std::move(d.bytes));
    if (!parsed) {
      if constexpr (M == Mode::Ours) table.ParseFailed(ours);
      if constexpr (M == Mode::Minimal) {
        if (mine) ++mine->parseErrors;
      }
      continue;
    }
    parsed->RemoteAddr = std::move(d.remote);
    if constexpr (M == Mode::Ours) table.Parsed(ours, *parsed);
    if constexpr (M == Mode::Minimal) minimal.Parsed(mine, *parsed);
    if (parsed->GStreamRecord) continue;
    auto out = correlator->ProcessPacket(*parsed);
    if constexpr (M == Mode::Ours) table.Recorded(ours, out.size());
    if constexpr (M == Mode::Minimal) {
      if (mine) mine->records += out.size();
    }
    r.records += out.size();
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  correlator->Stop();
  return r;
}

template <Mode M>
__attribute__((noinline)) double trackingAlone(const std::vector<Datagram>& work) {
  collector::ServerStatusTable table({});
  MinimalTracker minimal;
  parser::Packet empty;
  const auto start = Clock::now();
  int64_t now = 0;
  for (size_t i = 0; i < work.size(); ++i) {
    if (i % 64 == 0) {
      now = unixNow();
      if constexpr (M == Mode::Ours) table.Sweep(now);
    }
    if constexpr (M == Mode::Ours) {
      auto* e = table.Received(work[i].remote, work[i].bytes, now);
      table.Parsed(e, empty);
      table.Recorded(e, 1);
    } else {
      auto* e = minimal.Received(work[i].remote, work[i].bytes, now);
      minimal.Parsed(e, empty);
      if (e) e->records += 1;
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CAPTURE [ROUNDS]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  ops::Log().SetLevel(ops::Level::Warning);
  std::vector<Datagram> packets = bench::LoadCapture(argv[1]);
  const double n = static_cast<double>(packets.size());
  std::printf("cores: %u  packets: %zu\n", std::thread::hardware_concurrency(), packets.size());
  std::printf("%-5s %-28s %10s %12s %14s\n", "round", "loop", "ns/packet", "records/s", "vs untracked");
  std::vector<double> secs[3];
  std::vector<double> ratio[3];
  size_t recordsPerRound = 0;
  for (int round = 0; round < rounds; ++round) {
    // The three in a rotating order, so that none always runs first.
    LoopResult res[3];
    for (int k = 0; k < 3; ++k) {
      switch ((round + k) % 3) {
        case 0: res[0] = loop<Mode::None>(packets); break;
        case 1: res[1] = loop<Mode::Ours>(packets); break;
        default: res[2] = loop<Mode::Minimal>(packets); break;
      }
    }
    const char* names[3] = {"parse+correlate", "+ ServerStatusTable", "+ minimal tracker"};
    recordsPerRound = res[0].records;
    for (int k = 0; k < 3; ++k) {
      secs[k].push_back(res[k].seconds);
      ratio[k].push_back(res[k].seconds / res[0].seconds);
      std::printf("%-5d %-28s %10.1f %12.0f %+13.2f%%\n", round + 1, names[k], res[k].seconds * 1e9 / n,
                  res[k].records / res[k].seconds, 100.0 * (res[k].seconds / res[0].seconds - 1));
    }
  }
  // The machine is shared: the medians over the rounds are the figures to
  // quote, the ratio taken within each round.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const char* names[3] = {"parse+correlate", "+ ServerStatusTable", "+ minimal tracker"};
  for (int k = 0; k < 3; ++k) {
    const double m = median(secs[k]);
    std::printf("median %-28s %8.1f ns/packet %10.0f records/s, %+6.2f%% time vs untracked in the same round\n",
                names[k], m * 1e9 / n, static_cast<double>(recordsPerRound) / m, 100.0 * (median(ratio[k]) - 1));
  }
  for (int round = 0; round < rounds; ++round) {
    const double ours = trackingAlone<Mode::Ours>(packets);
    const double minimal = trackingAlone<Mode::Minimal>(packets);
    std::printf("tracking alone, round %d: ServerStatusTable %.1f ns/packet, minimal tracker %.1f ns/packet\n",
                round + 1, ours * 1e9 / n, minimal * 1e9 / n);
  }
  return 0;
}
