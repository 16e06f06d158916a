// The sender allow-list on the UDP hot path: one NetworkSet::Contains per
// datagram, against a minimal matcher doing the same work (a bare loop of
// IPv4 network/mask pairs on an address already in host order).
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/networks.h"

namespace {

// `n` IPv4 /24 blocks, the sender in the last one (the worst case for a scan).
std::vector<std::string> blocks(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("10." + std::to_string(i) + ".0.0/24");
  return out;
}

sockaddr_in6 mappedSender(int n) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  std::string ip = "::ffff:10." + std::to_string(n - 1) + ".0.9";
  inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr);
  return a;
}

void BM_NetworkSetContains(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto set = corvane::common::ParseNetworks(blocks(n));
  sockaddr_in6 sender = mappedSender(n);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        set->Contains(reinterpret_cast<const sockaddr*>(&sender), sizeof sender));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NetworkSetContains)->Arg(1)->Arg(4)->Arg(16)->Arg(64);

void BM_MinimalMaskLoop(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<std::pair<uint32_t, uint32_t>> nets;
  for (int i = 0; i < n; ++i) nets.emplace_back((10u << 24) | (uint32_t(i) << 16), 0xffffff00u);
  sockaddr_in6 sender = mappedSender(n);
  for (auto _ : state) {
    uint32_t v4;
    std::memcpy(&v4, sender.sin6_addr.s6_addr + 12, 4);
    v4 = ntohl(v4);
    bool in = false;
    for (const auto& [net, mask] : nets) {
      if ((v4 & mask) == net) {
        in = true;
        break;
      }
    }
    benchmark::DoNotOptimize(in);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MinimalMaskLoop)->Arg(1)->Arg(4)->Arg(16)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
