// Resident memory per open-file state: RSS of a correlator holding N open
// files (default one million), minus the RSS of the same correlator empty.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "collector/correlator.h"
#include "ops/log.h"

namespace {

long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvane;
  const long n = argc > 1 ? std::atol(argv[1]) : 1000000;
  collector::CorrelatorConfig cfg;
  cfg.EntryTTL = std::chrono::seconds(3600);
  ops::Log().SetLevel(ops::Level::Warning);  // warnings and worse only
  auto c = collector::NewCorrelatorWithConfig(std::move(cfg));

  // 16 servers; names like a real CMS path of 40 bytes.
  std::vector<std::string> remotes;
  for (int s = 0; s < 16; ++s) remotes.push_back("10.0." + std::to_string(s) + ".1:33" + std::to_string(100 + s));
  parser::Packet p;
  p.PacketType = p.Header.Code = 'f';
  p.Header.ServerStart = 1700000000;
  p.FileRecords.resize(1);
  char lfn[64];
  // Warm up allocator and code paths before the baseline.
  malloc_trim(0);
  const long before = rssKiB();
  for (long i = 0; i < n; ++i) {
    p.RemoteAddr = remotes[static_cast<size_t>(i % 16)];
    std::snprintf(lfn, sizeof(lfn), "/store/data/Run2024A/AOD/000/%07ld.root", i);
    parser::FileOpenRecord o;
    o.Header.RecType = parser::kRecOpen;
    o.Header.FileId = static_cast<uint32_t>(i / 16 + 1);
    o.Header.UserId = 7;
    o.User = 7;
    o.FileSize = 1 << 20;
    o.Lfn = lfn;
    p.FileRecords[0] = std::move(o);
    (void)c->ProcessPacket(p);
  }
  const long after = rssKiB();
  std::printf("open files held: %zu\n", c->GetStateSize());
  std::printf("file name length: %zu bytes, key length: %zu bytes\n", std::string(lfn).size(),
              collector::BuildFileKey(collector::BuildServerID(1700000000, remotes[15]), static_cast<uint32_t>(n / 16)).size());
  std::printf("RSS before: %ld KiB, after: %ld KiB\n", before, after);
  std::printf("bytes per open-file state: %.1f\n", (after - before) * 1024.0 / static_cast<double>(n));
  c->Stop();
  return 0;
}
