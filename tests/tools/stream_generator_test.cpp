// The generator's packets are decoded here by hand, byte by byte, so that a
// framing fault in the generator cannot hide behind the same fault in the
// collector's own parser.
#include "stream_generator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace corvane::tools {
namespace {

uint16_t be16(const std::string& b, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]));
}
uint32_t be32(const std::string& b, size_t at) { return (uint32_t{be16(b, at)} << 16) | be16(b, at + 2); }
uint64_t be64(const std::string& b, size_t at) { return (uint64_t{be32(b, at)} << 32) | be32(b, at + 4); }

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

// What one server has announced so far, to check that every id a record
// uses was bound earlier in that server's stream.
struct ServerView {
  uint32_t start = 0;
  bool start_seen = false;
  std::map<char, int> last_seq;  // by stream family: 'm' map packets, 'f', 'g'
  std::set<uint32_t> users;
  std::map<uint32_t, std::string> paths;  // file dict id -> path from its "d" packet
  std::set<uint32_t> open_files;
  std::set<uint32_t> used_ids;
};

TEST(StreamGenerator, FramingAndIdsAreConsistent) {
  for (const MixCase& c : kMixes) {
    SCOPED_TRACE(c.name);
    StreamGenOptions o = optionsFor(c, 7);
    StreamGenerator g(o);
    std::map<int, ServerView> servers;
    std::set<std::string> remotes;
    uint64_t opens = 0, closes = 0, disconnects = 0, gstream_events = 0, bytes = 0, packets = 0;
    GeneratedPacket p;
    while (g.Next(p)) {
      const std::string& d = p.data;
      ++packets;
      bytes += d.size();
      ASSERT_GE(d.size(), 8u);
      const char code = d[0];
      const uint8_t seq = static_cast<uint8_t>(d[1]);
      ASSERT_EQ(be16(d, 2), d.size()) << "Plen must be the whole packet, code " << code;
      ServerView& s = servers[p.server];
      if (!s.start_seen) {
        s.start = be32(d, 4);
        s.start_seen = true;
        remotes.insert(g.RemoteAddr(p.server));
      }
      ASSERT_EQ(be32(d, 4), s.start) << "a server keeps its start time";

      char family = code == 'f' ? 'f' : code == 'g' ? 'g' : 'm';
      auto it = s.last_seq.find(family);
      if (it != s.last_seq.end()) {
        ASSERT_EQ(seq, static_cast<uint8_t>(it->second + 1)) << "sequence gap in family " << family;
      } else {
        ASSERT_EQ(seq, 0) << "a stream starts at sequence 0";
      }
      s.last_seq[family] = seq;

      switch (code) {
        case '=': {
          ASSERT_EQ(be32(d, 8), 0u);
          std::string info = d.substr(12);
          ASSERT_EQ(info.rfind("=/", 0), 0u) << info;
          EXPECT_NE(info.find("\n&site="), std::string::npos) << info;
          EXPECT_NE(info.find("&pgm=xrootd&ver="), std::string::npos) << info;
          break;
        }
        case 'u':
        case 'd':
        case 'i': {
          ASSERT_GE(d.size(), 13u);
          uint32_t id = be32(d, 8);
          EXPECT_TRUE(s.used_ids.insert(id).second) << "dictionary id reused: " << id;
          std::string info = d.substr(12);
          size_t lf = info.find('\n');
          ASSERT_NE(lf, std::string::npos) << info;
          std::string identity = info.substr(0, lf);
          // protocol/user.pid:sid@host
          ASSERT_EQ(identity.rfind("xroot/", 0), 0u) << identity;
          size_t at = identity.rfind('@'), colon = identity.find(':'), dot = identity.rfind('.', colon);
          ASSERT_TRUE(at != std::string::npos && colon < at && dot != std::string::npos && dot < colon) << identity;
          if (code == 'u') {
            s.users.insert(id);
            EXPECT_EQ(info.compare(lf + 1, 3, "&p="), 0) << info;
          }
          if (code == 'd') s.paths[id] = info.substr(lf + 1);
          break;
        }
        case 'f': {
          size_t pos = 8;
          int records = 0, leading_count = -1;
          while (pos < d.size()) {
            ASSERT_LE(pos + 8, d.size()) << "trailing bytes after the last record";
            uint8_t type = static_cast<uint8_t>(d[pos]);
            uint8_t flags = static_cast<uint8_t>(d[pos + 1]);
            uint16_t size = be16(d, pos + 2);
            ASSERT_GE(size, 8);
            ASSERT_LE(pos + size, d.size()) << "record runs past the packet";
            uint32_t id = be32(d, pos + 4);
            switch (type) {
              case 2:
                ASSERT_EQ(size, 24);
                ASSERT_EQ(pos, 8u) << "time records lead their packet";
                leading_count = be16(d, pos + 6);
                EXPECT_LE(be32(d, pos + 8), be32(d, pos + 12)) << "window begins before it ends";
                break;
              case 1: {
                ++opens;
                ASSERT_EQ(flags & 0x01, 0x01) << "opens carry the user and the name";
                ASSERT_EQ(size % 8, 0);
                uint32_t user = be32(d, pos + 16);
                EXPECT_TRUE(s.users.count(user)) << "open by a user never logged in: " << user;
                std::string lfn = d.substr(pos + 20, size - 20);
                ASSERT_EQ(lfn.back(), '\0');
                lfn.erase(lfn.find_last_not_of('\0') + 1);
                ASSERT_TRUE(s.paths.count(id)) << "open of a file with no dictionary entry";
                EXPECT_EQ(lfn, s.paths[id]);
                EXPECT_TRUE(s.open_files.insert(id).second) << "file opened twice: " << id;
                break;
              }
              case 0: {
                ++closes;
                ASSERT_EQ(size, c.close_size);
                ASSERT_EQ(flags, c.close_flags);
                EXPECT_EQ(s.open_files.erase(id), 1u) << "close of a file not open: " << id;
                if (flags & 0x02) {
                  size_t ops = pos + 32;
                  uint64_t read_bytes = be64(d, pos + 8);
                  uint32_t read_ops = be32(d, ops);
                  EXPECT_EQ(read_bytes == 0, read_ops == 0);
                  EXPECT_LE(be32(d, ops + 24), be32(d, ops + 28)) << "RdMin <= RdMax";
                  EXPECT_LE(be32(d, ops + 32), be32(d, ops + 36)) << "RvMin <= RvMax";
                  EXPECT_LE(be16(d, ops + 12), be16(d, ops + 14)) << "RsMin <= RsMax";
                }
                break;
              }
              case 4:
                ++disconnects;
                ASSERT_EQ(size, 8);
                EXPECT_EQ(s.users.erase(id), 1u) << "disconnect of a user not logged in: " << id;
                break;
              default:
                FAIL() << "unexpected record type " << int(type);
            }
            if (type != 2) ++records;
            pos += size;
          }
          if (c.mix == PacketMix::kRealistic) {
            ASSERT_EQ(leading_count, records) << "the time record counts the records after it";
            EXPECT_LE(d.size(), 1400u);
          } else {
            EXPECT_LE(records, 1) << "small mix: one record per file packet";
          }
          break;
        }
        case 'g': {
          ASSERT_GE(d.size(), 24u + 3);
          uint8_t type = static_cast<uint8_t>(d[16]);
          ASSERT_TRUE(type == 'C' || type == 'P') << int(type);
          EXPECT_EQ(be64(d, 16) >> 56, type);
          ASSERT_EQ(d.back(), '\0');
          std::string text = d.substr(24, d.size() - 25);
          size_t begin = 0;
          int events = 0;
          while (begin <= text.size()) {
            size_t end = text.find('\n', begin);
            if (end == std::string::npos) end = text.size();
            auto ev = nlohmann::json::parse(text.substr(begin, end - begin), nullptr, false);
            ASSERT_TRUE(ev.is_object()) << text.substr(begin, end - begin);
            EXPECT_TRUE(type == 'C' ? ev.contains("lfn") : ev.contains("Xeq"));
            ++events;
            begin = end + 1;
          }
          if (c.mix == PacketMix::kSmall) {
            EXPECT_EQ(events, 1);
          }
          gstream_events += events;
          break;
        }
        default:
          FAIL() << "unexpected packet code " << code;
      }
    }
    EXPECT_EQ(opens, o.accesses);
    EXPECT_EQ(closes, o.accesses);
    EXPECT_GT(disconnects, 0u);
    EXPECT_GT(gstream_events, 0u);
    EXPECT_EQ(servers.size(), static_cast<size_t>(o.servers));
    EXPECT_EQ(remotes.size(), static_cast<size_t>(o.servers)) << "each server sends from its own address";
    for (auto& [i, s] : servers) EXPECT_TRUE(s.open_files.empty()) << "server " << i << " left files open";
    const StreamSummary& sum = g.Summary();
    EXPECT_EQ(sum.packets, packets);
    EXPECT_EQ(sum.bytes, bytes);
    EXPECT_EQ(sum.file_accesses, o.accesses);
    EXPECT_EQ(sum.gstream_events, gstream_events);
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
