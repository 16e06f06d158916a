// Correlation throughput on one core: whole file accesses through
// ProcessPacket, and the two record encodings.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "collector/correlator.h"
#include "ops/log.h"

namespace corvane::collector {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Correlator> newCorrelator() {
  CorrelatorConfig cfg;
  cfg.EntryTTL = 300s;
  ops::Log().SetLevel(ops::Level::Warning);  // warnings and worse only
  return NewCorrelatorWithConfig(std::move(cfg));
}

// The stream's size: 64 servers x 256 users unless the environment says
// otherwise.
int envOr(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::atoi(v) : fallback;
}

parser::Packet packet(uint8_t code, int32_t start, const std::string& remote) {
  parser::Packet p;
  p.Header.Code = code;
  p.Header.ServerStart = start;
  p.PacketType = code;
  p.RemoteAddr = remote;
  return p;
}

parser::FileRecord openRec(uint32_t file, uint32_t user, std::string lfn) {
  parser::FileOpenRecord o;
  o.Header.RecType = parser::kRecOpen;
  o.Header.FileId = file;
  o.Header.UserId = user;
  o.User = user;
  o.FileSize = 1 << 20;
  o.Lfn = std::move(lfn);
  return o;
}

parser::FileRecord closeRec(uint32_t file) {
  parser::FileCloseRecord c;
  c.Header.RecType = parser::kRecClose;
  c.Header.FileId = file;
  c.Xfr = {123456, 65536, 0};
  c.Ops = {12, 4, 0, 2, 9, 20, 1024, 65536, 4096, 32768, 0, 0};
  return c;
}

// 64 servers x 256 users; every user logs in once, then each iteration is
// one open packet and one close packet with statistics for one of them.
void BM_CorrelatedFileAccess(benchmark::State& state) {
  auto c = newCorrelator();
  const int kServers = envOr("BENCH_SERVERS", 64);
  const int kUsers = envOr("BENCH_USERS", 256);
  std::vector<std::string> remotes;
  for (int s = 0; s < kServers; ++s) remotes.push_back("10.0." + std::to_string(s) + ".1:33" + std::to_string(100 + s));
  for (int s = 0; s < kServers; ++s) {
    parser::Packet srv = packet('=', 1700000000, remotes[s]);
    srv.ServerInfo = parser::ServerInfo{"T2_XX_Site" + std::to_string(s), "1094", "anon", "xrootd", "v5.5"};
    (void)c->ProcessPacket(srv);
    for (int u = 1; u <= kUsers; ++u) {
      parser::Packet login = packet('u', 1700000000, remotes[s]);
      parser::AuthInfo a;
      a.DN = "/DC=ch/DC=cern/OU=Users/CN=user" + std::to_string(u);
      a.Org = "cms";
      a.InetVersion = "4";
      login.UserRecord = parser::UserRecord{
          login.Header, static_cast<uint32_t>(u),
          {"xrootd", "user" + std::to_string(u), 1000 + u, 42, "wn" + std::to_string(u) + ".site.lab"},
          a, {}};
      (void)c->ProcessPacket(login);
    }
  }
  // Pre-built packets: the benchmark measures correlation, not packet setup.
  // Few enough to stay in cache, as a packet just parsed is; the users they
  // refer to rotate over all servers and users.
  constexpr int kPrebuilt = 128;
  std::vector<parser::Packet> opens, closes;
  for (int i = 0; i < kPrebuilt; ++i) {
    const int s = i % kServers, u = 1 + (i / kServers) % kUsers;
    parser::Packet o = packet('f', 1700000000, remotes[s]);
    o.FileRecords.push_back(openRec(static_cast<uint32_t>(i + 1), static_cast<uint32_t>(u),
                                    "/store/data/Run2024A/AOD/000/" + std::to_string(100000 + i) + ".root"));
    opens.push_back(std::move(o));
    parser::Packet cl = packet('f', 1700000000, remotes[s]);
    cl.FileRecords.push_back(closeRec(static_cast<uint32_t>(i + 1)));
    closes.push_back(std::move(cl));
  }
  size_t i = 0, records = 0;
  uint32_t round = 0;
  for (auto _ : state) {
    // Each round re-targets the packets at other users and servers.
    if (i == 0) {
      ++round;
      for (int k = 0; k < kPrebuilt; ++k) {
        const int n = static_cast<int>(round) * kPrebuilt + k;
        const std::string& remote = remotes[static_cast<size_t>(n % kServers)];
        opens[k].RemoteAddr = remote;
        closes[k].RemoteAddr = remote;
        auto& o = std::get<parser::FileOpenRecord>(opens[k].FileRecords[0]);
        o.User = o.Header.UserId = static_cast<uint32_t>(1 + (n / kServers) % kUsers);
      }
    }
    (void)c->ProcessPacket(opens[i]);
    auto r = c->ProcessPacket(closes[i]);
    records += r.size();
    benchmark::DoNotOptimize(r);
    if (++i == kPrebuilt) i = 0;
  }
  if (records != static_cast<size_t>(state.iterations())) state.SkipWithError("lost records");
  state.SetItemsProcessed(state.iterations());
  c->Stop();
}
BENCHMARK(BM_CorrelatedFileAccess);

// A client's whole stay with two connections, as a third-party copy makes
// them: two logins of one identity, a file on the second, the first
// disconnects, the file closes, the second disconnects. The logins and
// disconnects are the steps that keep a user state for its live
// connections; users rotate so the maps hold what a busy server leaves.
void BM_TwoConnectionStay(benchmark::State& state) {
  auto c = newCorrelator();
  const int kUsers = envOr("BENCH_USERS", 256);
  const std::string remote = "10.0.0.1:33100";
  parser::AuthInfo a;
  a.DN = "/DC=ch/DC=cern/OU=Users/CN=someone";
  a.Org = "cms";
  parser::Packet login = packet('u', 1700000000, remote);
  login.UserRecord = parser::UserRecord{login.Header, 0, {}, a, {}};
  parser::Packet open = packet('f', 1700000000, remote);
  open.FileRecords.push_back(openRec(0, 0, "/store/data/Run2024A/AOD/000/100000.root"));
  parser::Packet closeAndLeave = packet('f', 1700000000, remote);
  closeAndLeave.FileRecords.push_back(closeRec(0));
  parser::FileDisconnectRecord d;
  d.Header.RecType = parser::kRecDisc;
  closeAndLeave.FileRecords.insert(closeAndLeave.FileRecords.begin(), d);
  closeAndLeave.FileRecords.push_back(d);
  size_t records = 0;
  uint32_t n = 0;
  for (auto _ : state) {
    const uint32_t u = n % static_cast<uint32_t>(kUsers);
    const uint32_t first = 2 * n + 1, second = 2 * n + 2;
    login.UserRecord->UserInfo = {"xrootd", "user" + std::to_string(u), 1000 + u, 42, "wn.site.lab"};
    login.UserRecord->DictId = first;
    (void)c->ProcessPacket(login);
    login.UserRecord->DictId = second;
    (void)c->ProcessPacket(login);
    auto& o = std::get<parser::FileOpenRecord>(open.FileRecords[0]);
    o.Header.FileId = n + 1;
    o.User = o.Header.UserId = second;
    (void)c->ProcessPacket(open);
    std::get<parser::FileDisconnectRecord>(closeAndLeave.FileRecords[0]).UserID = first;
    std::get<parser::FileCloseRecord>(closeAndLeave.FileRecords[1]).Header.FileId = n + 1;
    std::get<parser::FileDisconnectRecord>(closeAndLeave.FileRecords[2]).UserID = second;
    auto r = c->ProcessPacket(closeAndLeave);
    records += r.size();
    benchmark::DoNotOptimize(r);
    ++n;
  }
  if (records != static_cast<size_t>(state.iterations())) state.SkipWithError("lost records");
  state.SetItemsProcessed(state.iterations());
  c->Stop();
}
BENCHMARK(BM_TwoConnectionStay);

// The other floor under BM_CorrelatedFileAccess: the state lookups a
// correlated access is defined by, on maps holding what the benchmark's
// 64 x 256 logins leave behind, and nothing else. Open: store the file under
// its key. Close: take it back, find the user's identity under its dictionary
// id, build the identity's user key, find the user state, find the server.
void BM_CorrelatedAccessLookupsOnly(benchmark::State& state) {
  const int kServers = envOr("BENCH_SERVERS", 64);
  const int kUsers = envOr("BENCH_USERS", 256);
  const auto ttl = std::chrono::seconds(300);
  StateMap<std::shared_ptr<const parser::UserInfo>> dict(ttl, 0);
  StateMap<std::shared_ptr<UserState>> users(ttl, 0);
  StateMap<std::shared_ptr<const parser::ServerInfo>> servers(ttl, 0);
  struct Open {
    uint32_t user;
    int64_t size;
    std::unique_ptr<char[]> name;
  };
  StateMap<Open> files(ttl, 0);
  std::vector<std::string> ids;
  for (int s = 0; s < kServers; ++s) {
    ids.push_back(BuildServerID(1700000000, "10.0." + std::to_string(s) + ".1:33" + std::to_string(100 + s)));
    servers.Set(ids.back(), std::make_shared<const parser::ServerInfo>());
    for (int u = 1; u <= kUsers; ++u) {
      auto st = std::make_shared<UserState>();
      st->UserInfo = {"xrootd", "user" + std::to_string(u), 1000 + u, 42, "wn" + std::to_string(u) + ".site.lab"};
      st->AuthInfo.DN = "/DC=ch/DC=cern/OU=Users/CN=user" + std::to_string(u);
      dict.Set(BuildDictIDKey(ids.back(), static_cast<uint32_t>(u)),
               std::make_shared<const parser::UserInfo>(st->UserInfo));
      const std::string userKey = BuildUserInfoKey(ids.back(), st->UserInfo);
      users.Set(userKey, std::move(st));
    }
  }
  std::string key, userKey;
  uint64_t n = 0;
  for (auto _ : state) {
    const std::string& serverID = ids[n % static_cast<uint64_t>(kServers)];
    const uint32_t user = static_cast<uint32_t>(1 + (n / static_cast<uint64_t>(kServers)) % static_cast<uint64_t>(kUsers));
    const uint32_t file = static_cast<uint32_t>(n % 128 + 1);
    ++n;
    files.Set(BuildFileKeyInto(key, serverID, file), Open{user, 1 << 20, nullptr});
    auto open = files.Take(BuildFileKeyInto(key, serverID, file));
    auto identity = dict.Get(BuildDictIDKeyInto(key, serverID, open->user));
    auto st = users.Get(BuildUserInfoKeyInto(userKey, serverID, **identity));
    auto info = servers.Get(serverID);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(info);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CorrelatedAccessLookupsOnly);

CollectorRecord sampleRecord() {
  CollectorRecord r;
  r.Timestamp = std::chrono::system_clock::now();
  r.StartTime = 1700000000;
  r.EndTime = 1700000100;
  r.OperationTime = 100;
  r.ServerID = "1700000000#10.0.1.1:33101";
  r.ServerHostname = r.Server = r.ServerIP = "10.0.1.1";
  r.Site = "T2_XX_Site1";
  r.User = "user7";
  r.UserDN = "/DC=ch/DC=cern/OU=Users/CN=user7";
  r.UserDomain = "site.lab";
  r.VO = "cms";
  r.Host = "wn7.site.lab";
  r.Filename = "/store/data/Run2024A/AOD/000/100007.root";
  r.Dirname1 = "/store";
  r.Dirname2 = r.LogicalDirname = "/store/data";
  r.Protocol = "xrootd";
  r.AppInfo = "230101_user:crab/task/wf_1";
  r.Filesize = 1 << 20;
  r.ReadOperations = r.ReadSingleOperations = 12;
  r.ReadVectorOperations = 4;
  r.Read = r.ReadSingleBytes = r.ReadBytesAtClose = 123456;
  r.Readv = 65536;
  r.ReadMin = r.ReadSingleMin = 1024;
  r.ReadMax = r.ReadSingleMax = 65536;
  r.ReadAverage = r.ReadSingleAverage = 10288;
  r.ReadVectorMin = 4096;
  r.ReadVectorMax = 32768;
  r.ReadVectorAverage = 16384;
  r.ReadVectorCountMin = 2;
  r.ReadVectorCountMax = 9;
  r.ReadVectorCountAverage = 5;
  return r;
}

// The floor under BM_CorrelatedFileAccess: only what a correlated access
// must allocate and copy whatever the design (the open file's state with its
// name, held from open to close, and the record in its result list with its
// own copy of every text), with no lookup, no key and no decision.
void BM_CorrelatedAccessCopiesOnly(benchmark::State& state) {
  const CollectorRecord src = sampleRecord();
  struct Open {
    int64_t size;
    std::unique_ptr<char[]> name;
  };
  for (auto _ : state) {
    auto open = std::make_unique<Open>();
    open->size = src.Filesize;
    open->name.reset(new char[src.Filename.size() + 4]);
    std::memcpy(open->name.get() + 4, src.Filename.data(), src.Filename.size());
    benchmark::DoNotOptimize(open);
    std::vector<CollectorRecord> out;
    CollectorRecord& r = out.emplace_back();
    r.Timestamp = src.Timestamp;
    r.User = src.User;
    r.UserDN = src.UserDN;
    r.VO = src.VO;
    r.Host = src.Host;
    r.Protocol = src.Protocol;
    r.AppInfo = src.AppInfo;
    r.UserDomain = src.UserDomain;
    r.Server = src.Server;
    r.ServerIP = src.ServerIP;
    r.ServerHostname = src.ServerHostname;
    r.Dirname1 = src.Dirname1;
    r.Dirname2 = src.Dirname2;
    r.LogicalDirname = src.LogicalDirname;
    r.Site = src.Site;
    r.ServerID = src.ServerID;
    r.Filename = std::string_view(open->name.get() + 4, src.Filename.size());
    r.Filesize = open->size;
    open.reset();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CorrelatedAccessCopiesOnly);

void BM_CollectorRecordToJSON(benchmark::State& state) {
  CollectorRecord r = sampleRecord();
  size_t bytes = 0;
  for (auto _ : state) {
    auto j = r.ToJSON();
    bytes += j->size();
    benchmark::DoNotOptimize(j);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_CollectorRecordToJSON);

void BM_ConvertToWLCGAndToJSON(benchmark::State& state) {
  CollectorRecord r = sampleRecord();
  for (auto _ : state) {
    auto w = ConvertToWLCG(r, "cms", "raw-type", "gprod");
    auto j = w->ToJSON();
    benchmark::DoNotOptimize(j);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConvertToWLCGAndToJSON);

}  // namespace
}  // namespace corvane::collector

BENCHMARK_MAIN();
