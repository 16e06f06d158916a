// The generator's packets are decoded here by hand, byte by byte, so that a
// framing fault in the generator cannot hide behind the same fault in the
// collector's own parser.
#include "stream_generator.h"

#include "tools/stream_checker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace corvane::tools {
namespace {

std::vector<GeneratedPacket> generate(const StreamGenOptions& o, size_t limit = 1000000) {
  StreamGenerator g(o);
  std::vector<GeneratedPacket> out;
  GeneratedPacket p;
  while (out.size() < limit && g.Next(p)) out.push_back(p);
  return out;
}

struct MixCase {
  const char* name;
  PacketMix mix;
  CloseStats stats;
  uint16_t close_size;
  uint8_t close_flags;
};

const MixCase kMixes[] = {
    {"realistic_ssq", PacketMix::kRealistic, CloseStats::kOpsSsq, 112, 0x06},
    {"realistic_ops", PacketMix::kRealistic, CloseStats::kOps, 80, 0x02},
    {"small_xfr", PacketMix::kSmall, CloseStats::kXfr, 32, 0x00},
    {"small_ssq", PacketMix::kSmall, CloseStats::kOpsSsq, 112, 0x06},
};

StreamGenOptions optionsFor(const MixCase& c, uint64_t seed) {
  StreamGenOptions o;
  o.seed = seed;
  o.servers = 5;
  o.users_per_server = 6;
  o.files_per_server = 50;
  o.max_open_per_server = 4;
  o.mix = c.mix;
  o.stats = c.stats;
  o.accesses = 3000;
  o.gstream_every = 5;
  return o;
}

TEST(StreamGenerator, SameSeedGivesSameStreamOtherSeedAnother) {
  for (const MixCase& c : kMixes) {
    SCOPED_TRACE(c.name);
    StreamGenerator a(optionsFor(c, 42)), b(optionsFor(c, 42)), other(optionsFor(c, 43));
    GeneratedPacket pa, pb, po;
    size_t n = 0, differing = 0;
    while (a.Next(pa)) {
      ASSERT_TRUE(b.Next(pb)) << "second stream ended early at packet " << n;
      ASSERT_EQ(pa.server, pb.server) << "packet " << n;
      ASSERT_EQ(pa.data, pb.data) << "packet " << n;
      ASSERT_EQ(a.RemoteAddr(pa.server), b.RemoteAddr(pb.server));
      if (other.Next(po) && po.data != pa.data) ++differing;
      ++n;
    }
    EXPECT_FALSE(b.Next(pb)) << "second stream is longer";
    EXPECT_GT(n, 3000u);
    EXPECT_GT(differing, n / 2) << "another seed should give another stream";
  }
}

TEST(StreamGenerator, FramingAndIdsAreConsistent) {
  for (const MixCase& c : kMixes) {
    SCOPED_TRACE(c.name);
    StreamGenOptions o = optionsFor(c, 7);
    testing::CheckOptions check;
    check.close_size = c.close_size;
    check.close_flags = c.close_flags;
    check.one_record_per_file_packet = c.mix == PacketMix::kSmall;
    check.leading_time_record = c.mix == PacketMix::kRealistic;
    if (c.mix == PacketMix::kRealistic) check.max_file_packet = 1400;

    StreamGenerator g(o);
    std::map<int, testing::SenderState> servers;
    std::set<std::string> remotes;
    testing::StreamCounts n;
    GeneratedPacket p;
    while (g.Next(p)) {
      remotes.insert(g.RemoteAddr(p.server));
      ASSERT_NO_FATAL_FAILURE(testing::CheckPacket(p.data, servers[p.server], check, n)) << "packet " << n.packets;
    }
    EXPECT_EQ(n.opens, o.accesses);
    EXPECT_EQ(n.closes, o.accesses);
    EXPECT_GT(n.disconnects, 0u);
    EXPECT_GT(n.gstream_events, 0u);
    EXPECT_GT(n.by_code['i'], 0u);
    EXPECT_EQ(n.by_code['t'], 0u);
    EXPECT_EQ(servers.size(), static_cast<size_t>(o.servers));
    EXPECT_EQ(remotes.size(), static_cast<size_t>(o.servers)) << "each server sends from its own address";
    for (auto& [i, s] : servers) {
      EXPECT_TRUE(s.open_files.empty()) << "server " << i << " left files open";
    }
    const StreamSummary& sum = g.Summary();
    EXPECT_EQ(sum.packets, n.packets);
    EXPECT_EQ(sum.bytes, n.bytes);
    EXPECT_EQ(sum.file_accesses, o.accesses);
    EXPECT_EQ(sum.gstream_events, n.gstream_events);
    EXPECT_EQ(sum.by_code[static_cast<uint8_t>('f')], n.by_code['f']);
  }
}

TEST(StreamGenerator, SequenceNumbersWrapAt256) {
  StreamGenOptions o;
  o.servers = 1;
  o.mix = PacketMix::kSmall;
  o.accesses = 400;  // more than 256 file packets from the one server
  std::map<char, int> last;
  int wraps = 0;
  for (const GeneratedPacket& p : generate(o)) {
    char family = p.data[0] == 'f' ? 'f' : p.data[0] == 'g' ? 'g' : 'm';
    int seq = static_cast<uint8_t>(p.data[1]);
    if (last.count(family)) {
      ASSERT_EQ(seq, (last[family] + 1) % 256);
      wraps += seq == 0;
    }
    last[family] = seq;
  }
  EXPECT_GE(wraps, 2) << "both the map and the file stream pass 255";
}

TEST(StreamGenerator, UnboundedStreamKeepsGoing) {
  StreamGenOptions o;
  o.accesses = 0;
  o.servers = 2;
  EXPECT_EQ(generate(o, 20000).size(), 20000u);
}

TEST(CaptureFormat, Base64MatchesKnownVectors) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\x00", 3), "+/8A"},
  };
  for (const Case& c : cases) EXPECT_EQ(Base64Encode(c.in), c.out) << c.in;
}

TEST(CaptureFormat, LineCarriesRemoteVersionAndBase64Data) {
  // A "p" packet of 8 bytes: code 0x70, seq 1, length 8, start 0x01020304.
  std::string packet("\x70\x01\x00\x08\x01\x02\x03\x04", 8);
  EXPECT_EQ(CaptureLine("127.0.0.9:31000", packet),
            R"({"remote":"127.0.0.9:31000","version":"streamgen","data":"cAEACAECAwQ="})");
}

}  // namespace
}  // namespace corvane::tools
