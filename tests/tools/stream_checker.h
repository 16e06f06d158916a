// A hand-written decoder that checks a monitoring stream's framing and ids
// packet by packet: lengths, per-stream sequence numbers, records that fit,
// and that every id a record uses was bound earlier by the same server. It
// judges both the generator and a real XRootD server, so the generator is
// held to what real servers send.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace corvane::tools::testing {

inline uint16_t be16(const std::string& b, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]));
}
inline uint32_t be32(const std::string& b, size_t at) { return (uint32_t{be16(b, at)} << 16) | be16(b, at + 2); }
inline uint64_t be64(const std::string& b, size_t at) { return (uint64_t{be32(b, at)} << 32) | be32(b, at + 4); }

struct CheckOptions {
  // Every file packet holds at most one record (the generator's small mix).
  bool one_record_per_file_packet = false;
  // File packets start with a time record counting the records after it.
  bool leading_time_record = true;
  // Each stream's first packet has sequence 0 (true when capture starts
  // before the sender does; real servers begin their g-stream at 1).
  bool sequences_start_at_zero = true;
  // When set, every close record has this size and these flags.
  int close_size = -1;
  int close_flags = -1;
  size_t max_file_packet = 65535;
};

struct StreamCounts {
  uint64_t packets = 0, bytes = 0, opens = 0, closes = 0, disconnects = 0, gstream_events = 0;
  std::map<char, uint64_t> by_code;
};

// What one sender has bound so far.
struct SenderState {
  uint32_t start = 0;
  bool start_seen = false;
  std::map<char, int> last_seq;  // 'm' for map-type packets, 'f', 'g'
  std::set<uint32_t> users;
  std::map<uint32_t, std::string> paths;  // file dictionary id -> its "d" path
  std::set<uint32_t> open_files;
  std::set<uint32_t> used_ids;
};

// Map, user, info and trace packets share one sequence counter; the file
// stream and the g-stream have their own.
inline char sequenceFamily(char code) { return code == 'f' ? 'f' : code == 'g' ? 'g' : 'm'; }

inline void checkIdentity(const std::string& identity) {
  // protocol/user.pid:sid@host
  size_t slash = identity.find('/');
  ASSERT_NE(slash, std::string::npos) << identity;
  size_t at = identity.rfind('@'), colon = identity.find(':', slash), dot = identity.rfind('.', colon);
  ASSERT_TRUE(at != std::string::npos && colon < at && dot != std::string::npos && dot > slash && dot < colon)
      << identity;
}

inline void checkFilePacket(const std::string& d, SenderState& s, const CheckOptions& o, StreamCounts& n) {
  ASSERT_LE(d.size(), o.max_file_packet);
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
        ++n.opens;
        ASSERT_EQ(flags & 0x01, 0x01) << "opens carry the user and the name";
        ASSERT_EQ(size % 8, 0);
        ASSERT_GT(size, 20);
        uint32_t user = be32(d, pos + 16);
        EXPECT_TRUE(s.users.count(user)) << "open by a user never logged in: " << user;
        std::string lfn = d.substr(pos + 20, size - 20);
        ASSERT_EQ(lfn.back(), '\0') << "names end in NUL padding";
        lfn.erase(lfn.find_last_not_of('\0') + 1);
        ASSERT_TRUE(s.paths.count(id)) << "open of a file with no dictionary entry: " << id;
        EXPECT_EQ(lfn, s.paths[id]);
        EXPECT_TRUE(s.open_files.insert(id).second) << "file opened twice: " << id;
        break;
      }
      case 0: {
        ++n.closes;
        if (o.close_size >= 0) {
          ASSERT_EQ(size, o.close_size);
        }
        if (o.close_flags >= 0) {
          ASSERT_EQ(flags, o.close_flags);
        }
        ASSERT_GE(size, (flags & 0x02) ? 80 : 32);
        EXPECT_EQ(s.open_files.erase(id), 1u) << "close of a file not open: " << id;
        if (flags & 0x02) {
          size_t ops = pos + 32;
          uint64_t read_bytes = be64(d, pos + 8);
          uint32_t read_ops = be32(d, ops);
          EXPECT_EQ(read_bytes == 0, read_ops == 0) << "bytes read without read operations";
          // Real servers leave RdMin at 0x7fffffff and RdMax at 0 when the
          // reads were page reads (a plain xrdcp download): no sizes known.
          if (read_ops > 0 && be32(d, ops + 24) != 0x7fffffff) {
            EXPECT_LE(be32(d, ops + 24), be32(d, ops + 28)) << "RdMin <= RdMax";
          }
          if (be32(d, ops + 8) > 0 && be32(d, ops + 40) != 0x7fffffff) {
            EXPECT_LE(be32(d, ops + 40), be32(d, ops + 44)) << "WrMin <= WrMax";
          }
          if (be32(d, ops + 4) > 0) {
            EXPECT_LE(be32(d, ops + 32), be32(d, ops + 36)) << "RvMin <= RvMax";
            EXPECT_LE(be16(d, ops + 12), be16(d, ops + 14)) << "RsMin <= RsMax";
          }
        }
        break;
      }
      case 4:
        ++n.disconnects;
        ASSERT_EQ(size, 8);
        // Id 0: a session the server never gave a user id (seen on a
        // third-party-copy source); any other id must have logged in.
        if (id != 0) {
          EXPECT_EQ(s.users.erase(id), 1u) << "disconnect of a user not logged in: " << id;
        }
        break;
      default:
        FAIL() << "unexpected record type " << int(type);
    }
    if (type != 2) ++records;
    pos += size;
  }
  if (o.leading_time_record) {
    ASSERT_EQ(leading_count, records) << "the time record counts the records after it";
  }
  if (o.one_record_per_file_packet) {
    EXPECT_LE(records, 1) << "one record per file packet";
  }
}

inline void checkGstreamPacket(const std::string& d, const CheckOptions& o, StreamCounts& n) {
  ASSERT_GE(d.size(), 24u + 3);
  uint8_t type = static_cast<uint8_t>(d[16]);
  ASSERT_TRUE(type == 'C' || type == 'P') << int(type);
  EXPECT_EQ(be64(d, 16) >> 56, type);
  std::string text = d.substr(24);
  ASSERT_EQ(text.back(), '\0') << "events end in a NUL";
  text.erase(text.find_last_not_of('\0') + 1);
  size_t begin = 0;
  int events = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    auto ev = nlohmann::json::parse(text.substr(begin, end - begin), nullptr, false);
    ASSERT_TRUE(ev.is_object()) << text.substr(begin, end - begin);
    EXPECT_TRUE(type == 'C' ? ev.contains("lfn") : ev.contains("Xeq")) << ev.dump();
    ++events;
    begin = end + 1;
  }
  ASSERT_GT(events, 0);
  if (o.one_record_per_file_packet) {
    EXPECT_EQ(events, 1);
  }
  n.gstream_events += events;
}

// Checks one packet from `s`'s sender and adds it to the counts.
inline void CheckPacket(const std::string& d, SenderState& s, const CheckOptions& o, StreamCounts& n) {
  ++n.packets;
  n.bytes += d.size();
  ASSERT_GE(d.size(), 8u);
  const char code = d[0];
  n.by_code[code]++;
  const uint8_t seq = static_cast<uint8_t>(d[1]);
  ASSERT_EQ(be16(d, 2), d.size()) << "Plen must be the whole packet, code " << code;
  if (!s.start_seen) {
    s.start = be32(d, 4);
    s.start_seen = true;
  }
  ASSERT_EQ(be32(d, 4), s.start) << "a sender keeps its start time";

  char family = sequenceFamily(code);
  auto it = s.last_seq.find(family);
  if (it != s.last_seq.end()) {
    ASSERT_EQ(seq, static_cast<uint8_t>(it->second + 1)) << "sequence gap in family " << family;
  } else if (o.sequences_start_at_zero) {
    ASSERT_EQ(seq, 0) << "a stream starts at sequence 0, family " << family;
  }
  s.last_seq[family] = seq;

  switch (code) {
    case '=': {
      ASSERT_GE(d.size(), 12u);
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
      ASSERT_NO_FATAL_FAILURE(checkIdentity(info.substr(0, lf)));
      if (code == 'u') s.users.insert(id);
      if (code == 'd') s.paths[id] = info.substr(lf + 1);
      break;
    }
    case 'f':
      ASSERT_NO_FATAL_FAILURE(checkFilePacket(d, s, o, n));
      break;
    case 'g':
      ASSERT_NO_FATAL_FAILURE(checkGstreamPacket(d, o, n));
      break;
    case 't':
      break;  // I/O trace: not decoded by the collector
    default:
      FAIL() << "unexpected packet code " << code;
  }
}

}  // namespace corvane::tools::testing
