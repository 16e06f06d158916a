// ParsePacket on the packet shapes a busy server sends. Each iteration hands
// ParsePacket a freshly filled buffer, as a packet source does per datagram.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "parser/packet.h"
#include "parser/readers.h"

namespace {

using Buf = std::vector<uint8_t>;
using corvane::parser::ParsePacket;

void be16(Buf& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void be32(Buf& b, uint32_t v) {
  be16(b, uint16_t(v >> 16));
  be16(b, uint16_t(v));
}
void be64(Buf& b, uint64_t v) {
  be32(b, uint32_t(v >> 32));
  be32(b, uint32_t(v));
}
void put(Buf& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

Buf finish(char code, Buf body) {
  Buf b{uint8_t(code), 7};
  be16(b, uint16_t(8 + body.size()));
  be32(b, 0x65800000);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

void timeRec(Buf& b, uint16_t n) {
  b.insert(b.end(), {2, 0, 0, 24});
  be16(b, n);
  be16(b, 0);
  be32(b, 1700000000);
  be32(b, 1700000001);
  be64(b, 0x0000b97c7ffcaa44ull);
}

void closeRec(Buf& b, uint32_t file) {
  b.insert(b.end(), {0, 2, 0, 80});
  be32(b, file);
  be64(b, 123456789);
  be64(b, 4096);
  be64(b, 0);
  for (int i = 0; i < 3; ++i) be32(b, 100 + i);
  be16(b, 1);
  be16(b, 64);
  be64(b, 1000);
  for (int i = 0; i < 6; ++i) be32(b, 4096 * (i + 1));
}

void openRec(Buf& b, uint32_t file, uint32_t user) {
  std::string lfn = "/store/data/Run2026A/Muon/AOD/v1/000/" + std::to_string(file) + "/file.root";
  uint16_t size = uint16_t(20 + ((lfn.size() + 8) & ~size_t(7)));
  b.insert(b.end(), {1, 1});
  be16(b, size);
  be32(b, file);
  be64(b, 2147483648ull);
  be32(b, user);
  put(b, lfn);
  b.insert(b.end(), size - 20 - lfn.size(), 0);
}

void discRec(Buf& b, uint32_t user) {
  b.insert(b.end(), {4, 0, 0, 8});
  be32(b, user);
}

Buf bigClosePacket() {
  Buf body;
  timeRec(body, 818);
  for (uint32_t i = 0; body.size() + 80 <= 65535 - 8; ++i) closeRec(body, i);
  return finish('f', body);
}

Buf mixedPacket() {
  Buf body;
  timeRec(body, 0);
  for (uint32_t i = 0; body.size() < 1300; ++i) {
    openRec(body, 100 + i, 7);
    closeRec(body, 90 + i);
    if (i % 2) discRec(body, 3 + i);
  }
  return finish('f', body);
}

Buf mapPacket(char code, std::string_view text) {
  Buf body;
  be32(body, 4242);
  put(body, text);
  return finish(code, body);
}

Buf gPacket() {
  Buf body;
  be32(body, 1700000000);
  be32(body, 1700000060);
  be64(body, uint64_t('C') << 56);
  for (int i = 0; i < 20; ++i) {
    put(body, "{\"event\":\"file_close\",\"lfn\":\"/store/data/Run2026A/file" + std::to_string(i) +
                  ".root\",\"size\":2147483648,\"blk_size\":1048576,\"n_blks\":2048,\"n_blks_done\":2048,"
                  "\"access_cnt\":3,\"attach_t\":1700000000,\"detach_t\":1700000042,"
                  "\"b_hit\":1048576000,\"b_miss\":1099511627,\"b_bypass\":0,\"remotes\":[\"[::1]:1094\"]}\n");
  }
  return finish('g', body);
}

void run(benchmark::State& state, const Buf& pkt) {
  for (auto _ : state) {
    auto r = ParsePacket(Buf(pkt));
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pkt.size()));
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_FileCloses64K(benchmark::State& s) {
  static const Buf p = bigClosePacket();
  run(s, p);
}
void BM_FileMixed1400(benchmark::State& s) {
  static const Buf p = mixedPacket();
  run(s, p);
}
void BM_User(benchmark::State& s) {
  static const Buf p = mapPacket(
      'u', "xroot/cmsuser.3445:140223509106346@[::ffff:192.168.1.20]\n&p=gsi&n=/DC=ch/DC=cern/OU=Users/CN=cmsuser"
           "&h=node1.example.org&o=cms&r=production&g=/cms&m=&x=xrdcp&y=&I=4");
  run(s, p);
}
void BM_Dict(benchmark::State& s) {
  static const Buf p = mapPacket(
      'd', "xroot/cmsuser.3445:140223509106346@[::ffff:192.168.1.20]\n/store/data/Run2026A/Muon/AOD/v1/000/file.root");
  run(s, p);
}
void BM_ServerIdent(benchmark::State& s) {
  static const Buf p =
      mapPacket('=', "=/root.11915:203944374348356@vm\n&site=T2_XX_Site&port=1094&inst=anon&pgm=xrootd&ver=v5.5.3");
  run(s, p);
}
void BM_GStream20Cache(benchmark::State& s) {
  static const Buf p = gPacket();
  run(s, p);
}

// The "u" decode alone, into a reused record: the difference to BM_User is
// the buffer, the packet and its move into the result.
void BM_UserDecodeOnly(benchmark::State& s) {
  static const Buf p = mapPacket(
      'u', "xroot/cmsuser.3445:140223509106346@[::ffff:192.168.1.20]\n&p=gsi&n=/DC=ch/DC=cern/OU=Users/CN=cmsuser"
           "&h=node1.example.org&o=cms&r=production&g=/cms&m=&x=xrdcp&y=&I=4");
  const corvane::parser::Header h;
  for (auto _ : s) {
    corvane::parser::UserRecord rec;
    auto st = corvane::parser::readUserRecord(h, corvane::parser::Bytes(p.data(), p.size()), rec);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(rec);
  }
  s.SetItemsProcessed(int64_t(s.iterations()));
}

// What every "u" packet costs before any byte is decoded: the datagram's
// own buffer, the packet with its result, and the 15 texts of the login
// copied into their own storage (as the parser must: texts split out of an
// info field outlive the datagram). No parsing at all: this is the floor
// under BM_User.
void BM_UserCopiesOnly(benchmark::State& s) {
  static const Buf p = mapPacket(
      'u', "xroot/cmsuser.3445:140223509106346@[::ffff:192.168.1.20]\n&p=gsi&n=/DC=ch/DC=cern/OU=Users/CN=cmsuser"
           "&h=node1.example.org&o=cms&r=production&g=/cms&m=&x=xrdcp&y=&I=4");
  const std::string_view t(reinterpret_cast<const char*>(p.data()), p.size());
  auto at = [&](std::string_view needle) { return t.substr(t.find(needle), needle.size()); };
  const std::string_view texts[] = {
      at("xroot"), at("cmsuser"), at("[::ffff:192.168.1.20]"), at("gsi"),
      at("/DC=ch/DC=cern/OU=Users/CN=cmsuser"), at("node1.example.org"), at("cms&"),
      at("production"), at("/cms&"), at("xrdcp"), at("4")};
  for (auto _ : s) {
    Buf data(p);
    corvane::Result<corvane::parser::Packet> r{corvane::parser::Packet{}};
    auto& u = r->UserRecord.emplace();
    u.UserInfo.Protocol = texts[0];
    u.UserInfo.Username = texts[1];
    u.UserInfo.Host = texts[2];
    u.AuthInfo.AuthProtocol = texts[3];
    u.AuthInfo.DN = texts[4];
    u.AuthInfo.Hostname = texts[5];
    u.AuthInfo.Org = texts[6].substr(0, 3);
    u.AuthInfo.Role = texts[7];
    u.AuthInfo.Groups = texts[8].substr(0, 4);
    u.AuthInfo.ExecName = texts[9];
    u.AuthInfo.InetVersion = texts[10];
    benchmark::DoNotOptimize(data);
    benchmark::DoNotOptimize(r);
  }
  s.SetItemsProcessed(int64_t(s.iterations()));
}

BENCHMARK(BM_FileCloses64K);
BENCHMARK(BM_FileMixed1400);
BENCHMARK(BM_User);
BENCHMARK(BM_Dict);
BENCHMARK(BM_ServerIdent);
BENCHMARK(BM_GStream20Cache);
BENCHMARK(BM_UserDecodeOnly);
BENCHMARK(BM_UserCopiesOnly);

}  // namespace

BENCHMARK_MAIN();
