// The packet loop's own work on a capture file: ParsePacket, then
// ProcessPacket for every non-g-stream packet, and each record moved into its
// own heap object as the loop hands it on. The datagrams are decoded into
// memory first, so only the loop is timed; the records are dropped instead of
// enqueued, so no other thread takes part.
//
//   bench_packet_loop CAPTURE [ROUNDS]
//   bench_packet_loop CAPTURE --dump OUT
//
// CAPTURE is a JSON-lines capture ("remote" and base64 "data" per line), as
// written by corvane-streamgen --capture. --dump writes every record's JSON,
// one per line, on a clock that stands still, so that two builds can be
// compared byte for byte.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collector/correlator.h"
#include "common/base64.h"
#include "parser/packet.h"

namespace {

struct Datagram {
  std::vector<uint8_t> bytes;
  std::string remote;
};

// The text of a string member in one capture line; no escapes occur in the
// members read here.
std::string_view member(std::string_view line, std::string_view name) {
  std::string needle = "\"" + std::string(name) + "\":\"";
  auto p = line.find(needle);
  if (p == std::string_view::npos) return {};
  p += needle.size();
  auto e = line.find('"', p);
  return e == std::string_view::npos ? std::string_view{} : line.substr(p, e - p);
}

// The timed loop, apart so that instruction counts can be limited to it
// (valgrind --tool=callgrind --toggle-collect='*replay*').
__attribute__((noinline)) void replay(std::vector<Datagram>& work,
                                      corvane::collector::Correlator& correlator,
                                      std::FILE* dumpFile, size_t& records, size_t& failed) {
  for (auto& d : work) {
    auto parsed = corvane::parser::ParsePacket(std::move(d.bytes));
    if (!parsed) {
      ++failed;
      continue;
    }
    parsed->RemoteAddr = std::move(d.remote);
    if (parsed->GStreamRecord) continue;
    auto out = correlator.ProcessPacket(*parsed);
    if (!out) continue;
    for (auto& r : *out) {
      if (dumpFile != nullptr) {
        auto json = r->ToJSON();
        std::fprintf(dumpFile, "%s\n", json ? json->c_str() : "ENCODING FAILED");
      }
      // Handed on as the packet loop hands it to the enrichment queue.
      std::unique_ptr<corvane::collector::CollectorRecord> owned = std::move(r);
      records += owned->HasFileCloseMsg;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CAPTURE [ROUNDS]\n", argv[0]);
    return 2;
  }
  const bool dump = argc > 3 && std::string_view(argv[2]) == "--dump";
  const int rounds = dump ? 1 : argc > 2 ? std::atoi(argv[2]) : 1;
  std::FILE* dumpFile = dump ? std::fopen(argv[3], "w") : nullptr;
  if (dump && dumpFile == nullptr) {
    std::perror(argv[3]);
    return 1;
  }
  std::vector<Datagram> packets;
  {
    std::ifstream in(argv[1]);
    std::string line;
    while (std::getline(in, line)) {
      Datagram d;
      d.remote = std::string(member(line, "remote"));
      if (!corvane::common::Base64DecodeInto(member(line, "data"), d.bytes)) continue;
      packets.push_back(std::move(d));
    }
  }
  using namespace std::chrono;
  for (int round = 0; round < rounds; ++round) {
    // Fresh copies: ParsePacket takes its datagram's bytes.
    std::vector<Datagram> work = packets;
    corvane::collector::CorrelatorConfig cfg;
    cfg.EntryTTL = seconds(300);
    cfg.Logger = std::make_shared<corvane::ops::Logger>(corvane::ops::Level::Warning,
                                                        corvane::ops::StderrSink());
    cfg.EnrichmentWorkers = 1;
    if (dump) cfg.Clock = std::make_shared<corvane::collector::ManualClock>();
    auto correlator = corvane::collector::NewCorrelatorWithConfig(std::move(cfg));
    size_t records = 0;
    size_t failed = 0;
    const auto start = steady_clock::now();
    replay(work, *correlator, dumpFile, records, failed);
    const double secs = duration<double>(steady_clock::now() - start).count();
    std::printf("packets=%zu records=%zu parse_errors=%zu seconds=%.3f records_per_second=%.0f "
                "ns_per_record=%.0f\n",
                work.size(), records, failed, secs, records / secs, secs * 1e9 / records);
    correlator->Stop();
  }
  if (dumpFile != nullptr) std::fclose(dumpFile);
  return 0;
}
