// Packet-source hot paths: decoding a capture envelope, replaying a capture
// file through the packet queue, and UDP intake over loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "common/base64.h"
#include "input/file_reader.h"
#include "input/json_line.h"
#include "input/udp_listener.h"

namespace {

using namespace corvane;

// The same bytes on every run: 7, 138, then 269 - 256 = 13. As 131 is odd, each stretch of 256
// bytes holds every byte value once.
std::string packet(size_t n) {
  std::string p(n, '\0');
  for (size_t i = 0; i < n; i++) p[i] = static_cast<char>(i * 131 + 7);
  return p;
}

// Base64 text needs no JSON escaping, so it can be pasted between the quotes. It grows the data by
// a third: 1400 bytes become about 1870 characters. No newline is added.
std::string envelope(size_t packetSize) {
  return R"({"remote":"192.0.2.7:9993","version":"1","data":")" +
         common::Base64Encode(packet(packetSize)) + "\"}";
}

// The decoder is reused across iterations, and the result is read unchecked because envelope
// builds a well-formed line. The byte rate counts the line, not the smaller packet inside it.
void BM_DecodeEnvelope(benchmark::State& state) {
  const std::string line = envelope(static_cast<size_t>(state.range(0)));
  input::JsonLineDecoder dec;
  for (auto _ : state) {
    auto v = dec.Decode(line);
    auto bytes = common::Base64Decode(v->Data);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DecodeEnvelope)->Arg(64)->Arg(1400)->Arg(16384);

// The JSON step alone, without the base64 decode.
void BM_DecodeEnvelopeJSONOnly(benchmark::State& state) {
  // At 1400 bytes the gap to BM_DecodeEnvelope is roughly the cost of the base64 step.
  const std::string line = envelope(static_cast<size_t>(state.range(0)));
  input::JsonLineDecoder dec;
  for (auto _ : state) {
    auto v = dec.Decode(line);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_DecodeEnvelopeJSONOnly)->Arg(1400);

void BM_FileReplay(benchmark::State& state) {
  const int lines = 20000;
  const std::string path = "/tmp/corvane-bench-capture.jsonl";
  {
    // The inner scope closes the stream, so the file is complete on disk before its size is taken
    // and a reader opens it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string line = envelope(static_cast<size_t>(state.range(0)));
    for (int i = 0; i < lines; i++) out << line << '\n';
  }
  const auto size = std::filesystem::file_size(path);
  for (auto _ : state) {
    input::FileReader r(path, true, false);
    // 1: lines handed over undecoded, as with several correlation shards
    // (the shards then decode them; here nobody does).
    r.SetDeferredDecoding(state.range(1) != 0);
    if (!r.Start()) state.SkipWithError("start failed");
    // The drain ends when Receive has nothing more to give; the count is then checked, so a run
    // that loses lines is reported as an error.
    int got = 0;
    while (r.PacketsWithAddr().Receive()) got++;
    (void)r.Stop();
    if (got != lines) state.SkipWithError("lines lost");
  }
  std::filesystem::remove(path);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_FileReplay)->Args({1400, 0})->Args({1400, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

// A sender blasts datagrams at the listener while the consumer drains the
// packet queue; reports how many were delivered, dropped at the full queue,
// or lost in the kernel.
void BM_UDPIntake(benchmark::State& state) {
  const int count = 50000;
  const std::string payload = packet(static_cast<size_t>(state.range(0)));
  double delivered = 0, dropped = 0, sent = 0;
  for (auto _ : state) {
    // A new listener per iteration, so Dropped counts this round alone. Port 0 lets the system
    // pick a free one, which the sender asks for after Start.
    input::UDPListener l("127.0.0.1", 0, 1048576);
    if (!l.Start()) {
      state.SkipWithError("start failed");
      break;
    }
    std::atomic<bool> done{false};
    std::thread sender([&] {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(l.LocalPort()));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      for (int i = 0; i < count; i++) {
        sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
      close(fd);
      // Set only after the last sendto, so the consumer can take it to mean that nothing more will
      // be sent.
      done = true;
    });
    int got = 0;
    while (true) {
      auto p = l.PacketsWithAddr().TryReceive();
      if (p) {
        got++;
        continue;
      }
      // The quick way out, when every datagram is accounted for: 49,200 received and 800 dropped
      // at the queue make 50,000.
      if (done && got + static_cast<int>(l.Dropped()) >= count) break;
      if (done) {
        // Whatever the kernel dropped will never arrive: wait briefly.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // A queue still empty after the pause ends the round, and what is missing counts as lost;
        // otherwise draining goes on.
        if (!l.PacketsWithAddr().Size()) break;
      }
    }
    // The thread uses the listener and locals of this iteration by reference, so it must finish
    // before they go away.
    sender.join();
    (void)l.Stop();
    delivered += got;
    dropped += static_cast<double>(l.Dropped());
    sent += count;
  }
  // The shares are over all iterations, and what they leave of 100 was lost in the kernel: 45,000
  // delivered and 2,000 dropped of 50,000 give 90 and 4, so 6 percent.
  state.counters["delivered_pct"] = 100.0 * delivered / sent;
  state.counters["queue_dropped_pct"] = 100.0 * dropped / sent;
  state.SetItemsProcessed(static_cast<int64_t>(delivered));
}
// Wall-clock time is used because the sender runs on its own thread, whose work the benchmark
// thread's CPU time would not show.
BENCHMARK(BM_UDPIntake)->Arg(1400)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
