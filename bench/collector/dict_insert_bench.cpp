// What a "d" record costs the dictionary map once it holds millions of
// entries: two new keys per record ("<server>-dict-N" with the path,
// "<server>-dictid-N" with the identity), each inserted into a table far
// larger than the caches, then one lookup of the first as the file's open
// would make. Side by side with std::unordered_map doing the same work, the
// minimal form of a text-keyed map.
//
//   build/bench/collector/bench_dict_insert [ENTRIES]   (default 2,000,000 records)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "collector/correlation_state.h"
#include "collector/key_builder.h"
#include "collector/state_map.h"

using namespace corvane::collector;
using Steady = std::chrono::steady_clock;

namespace {

// Eight servers, records spread over them as the shards see them.
std::vector<std::string> serverIDs() {
  std::vector<std::string> out;
  for (int i = 0; i < 8; ++i) {
    out.push_back(BuildServerID(1764100000 + i * 7919, "127.0.0." + std::to_string(i + 1) + ":" +
                                                          std::to_string(30000 + i * 977)));
  }
  return out;
}

struct Result {
  double insertNs;  // per record: both keys
  double lookupNs;  // per record: the path key
};

template <typename Insert, typename Lookup>
Result run(size_t records, Insert&& insert, Lookup&& lookup) {
  const auto servers = serverIDs();
  std::string a, b;
  const auto t0 = Steady::now();
  for (size_t i = 0; i < records; ++i) {
    const std::string& s = servers[i % servers.size()];
    insert(BuildDictKeyInto(a, s, static_cast<uint32_t>(i)), BuildDictIDKeyInto(b, s, static_cast<uint32_t>(i)));
  }
  const auto t1 = Steady::now();
  size_t found = 0;
  // Lookups in a scattered order, as opens come long after their records.
  for (size_t k = 0; k < records; ++k) {
    const size_t i = (k * 2654435761u) % records;
    found += lookup(BuildDictKeyInto(a, servers[i % servers.size()], static_cast<uint32_t>(i)));
  }
  const auto t2 = Steady::now();
  if (found != records) {
    std::fprintf(stderr, "lost entries: %zu of %zu found\n", found, records);
    std::exit(1);
  }
  auto ns = [&](auto d) { return std::chrono::duration<double, std::nano>(d).count() / records; };
  return {ns(t1 - t0), ns(t2 - t1)};
}

Result ours(size_t records) {
  const auto ttl = std::chrono::hours(24);
  StateMap<DictValue> dict(ttl, 0);
  auto identity = std::make_shared<const corvane::parser::UserInfo>();
  return run(
      records,
      [&](std::string_view pathKey, std::string_view idKey) {
        dict.Prefetch(idKey);  // as the correlator does for a "d" record
        dict.Set(pathKey, DictValue(std::make_shared<const PathInfo>(
                              PathInfo{CompactText("/store/data/Run2026/file.root"), identity})));
        dict.Set(idKey, DictValue(identity));
      },
      [&](std::string_view key) { return dict.Get(key).has_value() ? 1 : 0; });
}

Result minimal(size_t records) {
  std::unordered_map<std::string, DictValue> dict;
  auto identity = std::make_shared<const corvane::parser::UserInfo>();
  return run(
      records,
      [&](std::string_view pathKey, std::string_view idKey) {
        dict.insert_or_assign(std::string(pathKey),
                              DictValue(std::make_shared<const PathInfo>(
                                  PathInfo{CompactText("/store/data/Run2026/file.root"), identity})));
        dict.insert_or_assign(std::string(idKey), DictValue(identity));
      },
      [&](std::string_view key) { return dict.find(std::string(key)) != dict.end() ? 1 : 0; });
}

}  // namespace

int main(int argc, char** argv) {
  const size_t records = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000000;
  std::printf("%zu records (%zu entries), %u cores; ns per record, best of 3 rounds taken in turns\n",
              records, 2 * records, std::thread::hardware_concurrency());
  Result best[2] = {{1e18, 1e18}, {1e18, 1e18}};
  for (int round = 0; round < 3; ++round) {
    const Result r[2] = {ours(records), minimal(records)};
    for (int i = 0; i < 2; ++i) {
      best[i].insertNs = std::min(best[i].insertNs, r[i].insertNs);
      best[i].lookupNs = std::min(best[i].lookupNs, r[i].lookupNs);
    }
  }
  std::printf("StateMap            insert both keys %6.0f  look up the path %6.0f\n", best[0].insertNs,
              best[0].lookupNs);
  std::printf("std::unordered_map  insert both keys %6.0f  look up the path %6.0f\n", best[1].insertNs,
              best[1].lookupNs);
}
