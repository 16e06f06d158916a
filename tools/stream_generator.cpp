/*
 * Simulates a group of xrootd servers and turns their logins, file opens, closes and disconnects
 * into binary packets, with every choice drawn from one seeded random generator. Next hands out
 * packets from a queue and runs step whenever the queue is empty; a step opens or closes one file
 * on one server and may queue no packet or several. Map packets are queued at once, while file
 * records and g-stream events collect in per-server buffers under the realistic mix. Time comes
 * from the step count, not from the system clock. Adding, removing or reordering a random draw
 * changes everything generated after it for the same seed. CaptureLine is separate and wraps a
 * finished packet as a line of JSON.
 */
#include "stream_generator.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unordered_map>

namespace corvane::tools {
namespace {

// xoshiro256** seeded through splitmix64: our own generator so that a seed
// gives the same stream with every standard library.
class Rng {
 public:
  explicit Rng(uint64_t seed) {
    // The four words are mixed from different inputs by a one-to-one function, so at most one of
    // them can be zero. An all-zero state would make Next return 0 forever.
    for (auto& w : s_) {
      seed += 0x9e3779b97f4a7c15ULL;
      uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      w = z ^ (z >> 31);
    }
  }
  uint64_t Next() {
    uint64_t result = std::rotl(s_[1] * 5, 7) * 9;
    uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = std::rotl(s_[3], 45);
    return result;
  }
  // Uniform in [0, n); n > 0.
  uint64_t Below(uint64_t n) { return static_cast<uint64_t>((static_cast<unsigned __int128>(Next()) * n) >> 64); }
  // True one time in n.
  bool OneIn(uint64_t n) { return Below(n) == 0; }
  // Skewed towards 0: popular paths and users are picked far more often.
  uint64_t Skewed(uint64_t n) {
    // The smaller of two uniform draws. With n = 4, 0 comes up 7 times in 16 and 3 only once in
    // 16.
    uint64_t a = Below(n), b = Below(n);
    return std::min(a, b);
  }

 private:
  std::array<uint64_t, 4> s_;
};

// The put functions append in network byte order, high byte first, whatever the host's order:
// put16 of 0x1234 appends 0x12, then 0x34.
void put8(std::string& b, uint8_t v) { b.push_back(static_cast<char>(v)); }
void put16(std::string& b, uint16_t v) {
  put8(b, v >> 8);
  put8(b, v & 0xff);
}
void put32(std::string& b, uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xffff);
}
void put64(std::string& b, uint64_t v) {
  put32(b, v >> 32);
  put32(b, v & 0xffffffff);
}
void putDouble(std::string& b, double v) { put64(b, std::bit_cast<uint64_t>(v)); }

// The 8-byte header every packet starts with.
void putHeader(std::string& b, char code, uint8_t seq, size_t plen, uint32_t server_start) {
  // plen is the length of the whole packet, these 8 bytes included, and has to fit in 16 bits. It
  // is not patched later, so callers work out the final size before they write the body.
  put8(b, static_cast<uint8_t>(code));
  put8(b, seq);
  put16(b, static_cast<uint16_t>(plen));
  put32(b, server_start);
}

// printf-style append of any length (events with two long paths pass 512).
template <typename... Args>
void appendf(std::string& out, const char* fmt, Args... args) {
  char buf[512];
  // snprintf returns the length the full text needs, even when it was cut to fit, which is how the
  // long case below learns its size. The arguments must not point into out, because growing it can
  // move its storage.
  int n = std::snprintf(buf, sizeof buf, fmt, args...);
  if (n <= 0) return;
  if (static_cast<size_t>(n) < sizeof buf) {
    out.append(buf, n);
    return;
  }
  size_t at = out.size();
  // The extra byte is room for the NUL that snprintf writes; the last resize takes it off again.
  out.resize(at + n + 1);
  std::snprintf(out.data() + at, n + 1, fmt, args...);
  out.resize(at + n);
}

// Always UTC. micros has to be below 1000000 to keep the fraction at six digits; 42 is written as
// 000042.
std::string rfc3339Micro(uint32_t t, uint32_t micros) {
  time_t tt = t;
  struct tm tm;
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06uZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  return buf;
}

// Limit in bytes for file and g-stream packets under the realistic mix. One record or event that
// is larger by itself still goes out, alone in its packet.
constexpr size_t kRealisticPacket = 1400;
// Steps of the generator per second of the stream's own clock.
constexpr uint64_t kStepsPerSecond = 256;
// A server flushes its file buffer at least this often (stream seconds), as
// real servers do on their flush interval.
constexpr uint32_t kFlushSeconds = 5;
// Counted in steps of the one server, not in steps of the whole generator.
constexpr uint64_t kIdentEverySteps = 4096;

struct Vo {
  const char* org;
  const char* role;
  const char* group;
  const char* user;
  const char* app;
};
// The order matters twice. The index selects the path style in makePath, and Skewed favours the
// early rows: of five, the first is picked 9 times in 25 and the last once in 25.
constexpr Vo kVos[] = {
    {"cms", "production", "/cms", "cmsprod", "cmsRun"},
    {"atlas", "production", "/atlas", "atlprd", "athena.py"},
    {"dune", "", "/dune", "duneana", "python3.11"},
    {"lhcb", "user", "/lhcb", "lhcbuser", "root.exe"},
    {"osg", "", "/osg", "osguser", "xrdcp"},
};
constexpr int kVoCount = sizeof kVos / sizeof kVos[0];
constexpr const char* kSites[] = {"T2_US_Nebraska", "T2_DE_DESY", "T1_UK_RAL", "T2_CH_CERN", "T2_IT_Pisa", "T3_US_UCSD"};
// The login code in step picks from this with a literal 3, which has to change along with the
// number of entries.
constexpr const char* kAuth[] = {"gsi", "ztn", "unix"};

// Holds random parts, so a second call with the same index gives another path. step therefore
// calls it once per server and index and keeps the result.
std::string makePath(Rng& rng, int vo, int index) {
  std::string p;
  switch (vo) {
    case 0:
      appendf(p, "/store/data/Run2026%c/JetMET%d/MINIAOD/PromptReco-v%d/000/%03d/%03d/%08x-%04x.root",
              'A' + static_cast<int>(rng.Below(6)), static_cast<int>(rng.Below(2)),
              1 + static_cast<int>(rng.Below(3)), static_cast<int>(rng.Below(400)),
              static_cast<int>(rng.Below(1000)), static_cast<unsigned>(rng.Next()), index & 0xffff);
      break;
    case 1:
      appendf(p, "/atlas/rucio/data26_13p6TeV/%02x/%02x/DAOD_PHYS.%08d._%06d.pool.root.1",
              static_cast<unsigned>(rng.Below(256)), static_cast<unsigned>(rng.Below(256)),
              static_cast<int>(rng.Below(40000000)), index);
      break;
    case 2:
      // Sixteen files share a run: index 35 becomes file 3 of run 2.
      appendf(p, "/dune/data/raw/np04/run%06d/np04_raw_run%06d_%04d_dl%d.hdf5", index / 16, index / 16,
              index % 16, 1 + static_cast<int>(rng.Below(12)));
      break;
    case 3:
      appendf(p, "/lhcb/LHCb/Collision26/DST/%08d/%04d/%08d_%08d_1.dst", static_cast<int>(rng.Below(1000000)),
              index % 10000, static_cast<int>(rng.Below(100000000)), index);
      break;
    default:
      appendf(p, "/ospool/user%d/analysis/output_%d.root", static_cast<int>(rng.Below(50)), index);
      break;
  }
  return p;
}

uint64_t makeFileSize(Rng& rng) {
  // Log-uniform between 1 KiB and 8 GiB.
  uint64_t scale = uint64_t{1} << (10 + rng.Below(23));
  // The exponent runs from 10 to 32 and the size is uniform within its power of two: exponent 10
  // gives 1024 to 2047, exponent 32 gives 4 GiB to just under 8 GiB. A size is therefore never 0.
  return scale + rng.Below(scale);
}

}  // namespace

struct StreamGenerator::Server {
  std::string host;
  std::string remote;
  std::string hostname;
  std::string site;
  uint32_t start = 0;
  uint64_t sid = 0;
  uint32_t pid = 0;
  bool cache = false;  // a caching proxy: reports cache events
  bool announced = false;
  uint64_t steps = 0;
  // The sequence counters are one byte wide and wrap from 255 to 0.
  uint8_t seq_map = 0;  // "=", "u", "d", "i" share one counter
  uint8_t seq_file = 0;
  uint8_t seq_gstream = 0;
  // Users, opened files and application entries draw their ids from this one counter. It starts at
  // 1, as 0 is used by the "=" packet and by disconnects without a user.
  uint32_t next_dict = 1;
  // Only the low 56 bits are set; flushGstream puts the provider letter in the top byte.
  uint64_t gstream_ident = 0;

  struct User {
    uint32_t dict_id;
    std::string identity;
    int vo;
    // Files this user has open now. The user stays listed until this is 0 and accesses_left is
    // used up.
    int open = 0;
    int accesses_left;
  };
  struct OpenFile {
    uint32_t dict_id;
    // An id and not an index into users, since removing a user moves another one into its place.
    uint32_t user_dict_id;
    int path;
    bool write;
    uint32_t opened_at;
  };
  std::vector<User> users;
  std::vector<OpenFile> open;
  // Paths are made on first use, so a large pool costs only what is used.
  struct Path {
    std::string lfn;
    uint64_t size;
  };
  // Keyed by the index in the server's file pool. Entries are not erased, so a close can look up
  // the path its open used.
  std::unordered_map<int, Path> paths;

  // Encoded records waiting for the next "f" packet. The count below goes into that packet's time
  // record, so the two have to change together.
  std::string file_records;
  uint16_t file_record_count = 0;
  uint32_t file_window_start = 0;
  std::string gstream_events;
  uint32_t gstream_begin = 0;
  int gstream_count = 0;
};

struct StreamGenerator::State {
  explicit State(uint64_t seed) : rng(seed) {}
  Rng rng;
  std::vector<Server> servers;
  uint64_t steps = 0;
  uint64_t opened = 0;
  uint64_t closed = 0;
  bool finished = false;

  // Whole seconds only: steps 0 to 255 fall on base, step 256 on base + 1.
  uint32_t Now(uint32_t base) const { return base + static_cast<uint32_t>(steps / kStepsPerSecond); }
};

StreamGenerator::StreamGenerator(const StreamGenOptions& options)
    : options_(options), state_(std::make_unique<State>(options.seed)) {
  // The upper bound keeps the addresses built below valid and distinct: the last server, 63499,
  // gets 253 as its third octet and 250 as its fourth.
  options_.servers = std::clamp(options_.servers, 1, 254 * 250);
  options_.users_per_server = std::max(options_.users_per_server, 1);
  options_.files_per_server = std::max(options_.files_per_server, 1);
  options_.max_open_per_server = std::max(options_.max_open_per_server, 1);
  Rng& rng = state_->rng;
  state_->servers.resize(options_.servers);
  for (int i = 0; i < options_.servers; ++i) {
    Server& s = state_->servers[i];
    s.host = "127.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    s.remote = s.host + ":" + std::to_string(30000 + rng.Below(30000));
    const char* site = kSites[i % (sizeof kSites / sizeof kSites[0])];
    s.site = site;
    // The first six servers carry the plain site names; from there on the index is added, so
    // server 6 reuses the first name with "_6" and stays distinct.
    if (i >= static_cast<int>(sizeof kSites / sizeof kSites[0])) s.site += "_" + std::to_string(i);
    s.hostname = "xrd" + std::to_string(i) + ".example.org";
    // Between one minute and about 30 days before the stream begins, so no server starts after its
    // own events.
    s.start = options_.base_time - 60 - static_cast<uint32_t>(rng.Below(30 * 86400));
    s.sid = rng.Next() & 0xffffffffffffULL;
    s.pid = 1000 + static_cast<uint32_t>(rng.Below(60000));
    // Servers 3, 7, 11 and so on; with fewer than four servers there is no cache.
    s.cache = i % 4 == 3;
    s.gstream_ident = rng.Next() & 0x00ffffffffffffffULL;
    s.next_dict = 1;
    s.file_window_start = options_.base_time;
  }
}

StreamGenerator::~StreamGenerator() = default;

int StreamGenerator::Servers() const { return static_cast<int>(state_->servers.size()); }
const std::string& StreamGenerator::RemoteAddr(int server) const { return state_->servers.at(server).remote; }
const std::string& StreamGenerator::Host(int server) const { return state_->servers.at(server).host; }

bool StreamGenerator::Next(GeneratedPacket& out) {
  // The queue is looked at before the finished flag, so the packets of the final flush are still
  // handed out. With an access target of 0 the stream does not end.
  while (ready_.empty()) {
    if (state_->finished) return false;
    step();
  }
  out = std::move(ready_.front());
  ready_.pop_front();
  // Packets and bytes are counted as they are handed out, while step counts accesses and events as
  // it makes them, so those can run ahead. data[0] exists because each packet begins with
  // putHeader.
  summary_.packets++;
  summary_.bytes += out.data.size();
  summary_.by_code[static_cast<uint8_t>(out.data[0])]++;
  return true;
}

void StreamGenerator::emit(int server, std::string&& data) { ready_.push_back(GeneratedPacket{server, std::move(data)}); }

namespace {

// Map packets ("=", "u", "d", "i"): header, dictionary id, info text.
std::string mapPacket(char code, uint8_t seq, uint32_t start, uint32_t dict_id, const std::string& info) {
  std::string b;
  // The 8-byte header and the 4-byte id. The text has no terminator; the packet length marks its
  // end.
  size_t len = 12 + info.size();
  b.reserve(len);
  putHeader(b, code, seq, len, start);
  put32(b, dict_id);
  b += info;
  return b;
}

}  // namespace

void StreamGenerator::step() {
  State& st = *state_;
  Rng& rng = st.rng;
  // Read before the step is counted and fixed for the whole step, so everything the step produces
  // has the same second.
  const uint32_t now = st.Now(options_.base_time);
  const bool realistic = options_.mix == PacketMix::kRealistic;
  const uint64_t target = options_.accesses;

  // Flushes a server's buffered file records as one packet led by a time record.
  auto flushFile = [&](int si) {
    Server& s = st.servers[si];
    // Returning before the header is written also keeps the sequence number from being used up.
    if (s.file_record_count == 0) return;
    std::string b;
    // Header plus time record. The latter is 4 bytes of type, flags and length, 4 of counts, 8 for
    // the window's start and end, and 8 of server id, 24 together.
    size_t len = 8 + 24 + s.file_records.size();
    b.reserve(len);
    putHeader(b, 'f', s.seq_file++, len, s.start);
    put8(b, 2);
    put8(b, 0x01);
    put16(b, 24);
    put16(b, 0);  // transfer records in the packet: none
    put16(b, s.file_record_count);
    put32(b, s.file_window_start);
    put32(b, now);
    put64(b, s.sid);
    b += s.file_records;
    emit(si, std::move(b));
    s.file_records.clear();
    s.file_record_count = 0;
    s.file_window_start = now;
  };
  auto addFileRecord = [&](int si, const std::string& rec) {
    Server& s = st.servers[si];
    // Outside the realistic mix each record travels alone, with no time record in front of it.
    if (!realistic) {
      std::string b;
      putHeader(b, 'f', s.seq_file++, 8 + rec.size(), s.start);
      b += rec;
      emit(si, std::move(b));
      // A lone time record now and then, as an idle server's window closes.
      if (rng.OneIn(64)) {
        std::string t;
        putHeader(t, 'f', s.seq_file++, 8 + 24, s.start);
        put8(t, 2);
        put8(t, 0x01);
        put16(t, 24);
        put16(t, 0);
        put16(t, 0);
        put32(t, s.file_window_start);
        put32(t, now);
        put64(t, s.sid);
        s.file_window_start = now;
        emit(si, std::move(t));
      }
      return;
    }
    // Checked before the record is added, so that it opens the next packet instead of overfilling
    // this one: 1300 bytes buffered and a new record of 80 make 32 + 1300 + 80 = 1412, which is
    // over 1400.
    if (s.file_record_count > 0 &&
        (8 + 24 + s.file_records.size() + rec.size() > kRealisticPacket || now - s.file_window_start >= kFlushSeconds)) {
      flushFile(si);
    }
    // The window begins with its first record, so quiet time before it is not included.
    if (s.file_record_count == 0) s.file_window_start = now;
    s.file_records += rec;
    s.file_record_count++;
  };
  auto flushGstream = [&](int si) {
    Server& s = st.servers[si];
    if (s.gstream_count == 0) return;
    std::string b;
    size_t len = 8 + 16 + s.gstream_events.size() + 1;
    b.reserve(len);
    putHeader(b, 'g', s.seq_gstream++, len, s.start);
    put32(b, s.gstream_begin);
    put32(b, now);
    // The letter fills the top byte, which the 56-bit mask on gstream_ident left clear.
    put64(b, (uint64_t{static_cast<uint8_t>(s.cache ? 'C' : 'P')} << 56) | s.gstream_ident);
    b += s.gstream_events;
    b.push_back('\0');
    emit(si, std::move(b));
    s.gstream_events.clear();
    s.gstream_count = 0;
  };
  auto addGstreamEvent = [&](int si, const std::string& event) {
    Server& s = st.servers[si];
    // 24 covers the header and the block start, the two ones a newline and the closing NUL. With
    // 1000 bytes buffered, an event of 374 makes exactly 1400 and still fits; one of 375 flushes
    // first.
    if (s.gstream_count > 0 && (!realistic || 24 + s.gstream_events.size() + 1 + event.size() + 1 > kRealisticPacket)) {
      flushGstream(si);
    }
    // Has to follow the flush above, which empties the buffer and so lets this event start a new
    // block.
    if (s.gstream_count == 0) s.gstream_begin = now;
    if (s.gstream_count > 0) s.gstream_events.push_back('\n');
    s.gstream_events += event;
    s.gstream_count++;
    summary_.gstream_events++;
    if (!realistic) flushGstream(si);
  };

  // Opens stop at the target, so once as many files are closed none is left open. What the servers
  // still have buffered goes out before the stream ends.
  if (target != 0 && st.closed >= target) {
    for (int i = 0; i < static_cast<int>(st.servers.size()); ++i) {
      flushFile(i);
      flushGstream(i);
    }
    st.finished = true;
    return;
  }
  st.steps++;

  const bool can_open = target == 0 || st.opened < target;
  int si = static_cast<int>(rng.Below(st.servers.size()));
  if (!can_open) {
    // Only closes are left: go to a server that still has open files.
    int n = static_cast<int>(st.servers.size());
    int k = 0;
    while (k < n && st.servers[(si + k) % n].open.empty()) ++k;
    // Some file is still open here, since opens reached the target and closes did not, so the
    // search finds a server. From server 3 of 4 with k = 2 it wraps to server 1.
    si = (si + k) % n;
  }
  Server& s = st.servers[si];
  s.steps++;

  // Runs before anything else the server does, so its identity is the first packet it sends. It is
  // repeated at its steps 4096, 8192 and so on.
  if (!s.announced || s.steps % kIdentEverySteps == 0) {
    s.announced = true;
    std::string info;
    appendf(info, "=/root.%u:%llu@%s\n&site=%s&port=1094&inst=anon&pgm=xrootd&ver=v5.5.3", s.pid,
            static_cast<unsigned long long>(s.sid), s.hostname.c_str(), s.site.c_str());
    emit(si, mapPacket('=', s.seq_map++, s.start, 0, info));
  }

  // A server with nothing open has to open while that is allowed, and one at its limit has to
  // close. In between it is an even chance.
  bool do_open = can_open && (s.open.empty() || (static_cast<int>(s.open.size()) < options_.max_open_per_server &&
                                                 rng.OneIn(2)));
  if (do_open) {
    // Who opens: a new login now and then, otherwise someone already here.
    int ui = -1;
    int active = 0;
    for (auto& u : s.users) active += u.accesses_left > 0;
    // If nobody has accesses left, a new user logs in even at users_per_server, because the open
    // needs an owner.
    if (active > 0 && !(static_cast<int>(s.users.size()) < options_.users_per_server && rng.OneIn(4))) {
      int pick = static_cast<int>(rng.Skewed(active));
      for (int i = 0; i < static_cast<int>(s.users.size()); ++i) {
        // Only users with accesses left use up the pick: with 3, 0 and 5 left, pick 1 lands on
        // index 2.
        if (s.users[i].accesses_left > 0 && pick-- == 0) {
          ui = i;
          break;
        }
      }
    }
    if (ui < 0) {
      Server::User u;
      u.dict_id = s.next_dict++;
      u.vo = static_cast<int>(rng.Skewed(kVoCount));
      u.accesses_left = 1 + static_cast<int>(rng.Below(20));
      const Vo& vo = kVos[u.vo];
      std::string name = vo.user;
      if (rng.OneIn(3)) name += std::to_string(rng.Below(100));
      std::string client;
      if (rng.OneIn(2)) {
        appendf(client, "[::ffff:10.%d.%d.%d]", static_cast<int>(rng.Below(256)), static_cast<int>(rng.Below(256)),
                static_cast<int>(1 + rng.Below(254)));
      } else {
        appendf(client, "wn%03d.%s.example.net", static_cast<int>(rng.Below(1000)), vo.org);
      }
      // This text is the first line of the user's "u", "i" and "d" packets, and the part after the
      // slash names the client in transfer events.
      appendf(u.identity, "xroot/%s.%u:%llu@%s", name.c_str(), static_cast<unsigned>(1000 + rng.Below(4000000)),
              static_cast<unsigned long long>(s.sid), client.c_str());
      const char* auth = kAuth[rng.Below(3)];
      std::string dn;
      if (std::strcmp(auth, "gsi") == 0) {
        appendf(dn, "/DC=org/DC=example/OU=People/CN=%s %llu", name.c_str(),
                static_cast<unsigned long long>(rng.Below(1000000)));
      } else {
        dn = name;
      }
      std::string info = u.identity + "\n";
      appendf(info, "&p=%s&n=%s&h=%s&o=%s&r=%s&g=%s&m=&R=v5.5.3&x=%s&y=&I=%d", auth, dn.c_str(), client.c_str(),
              vo.org, vo.role, vo.group, vo.app, rng.OneIn(4) ? 6 : 4);
      emit(si, mapPacket('u', s.seq_map++, s.start, u.dict_id, info));
      if (rng.OneIn(16)) {
        std::string app = u.identity + "\n";
        appendf(app, "%s job %llu task %s_%llu", vo.app, static_cast<unsigned long long>(rng.Below(1000000)),
                vo.org, static_cast<unsigned long long>(rng.Below(10000)));
        emit(si, mapPacket('i', s.seq_map++, s.start, s.next_dict++, app));
      }
      // The packets above read u, so it is moved into the list only after them.
      s.users.push_back(std::move(u));
      ui = static_cast<int>(s.users.size()) - 1;
    }
    Server::User& u = s.users[ui];
    u.accesses_left--;
    u.open++;

    int path = static_cast<int>(rng.Skewed(options_.files_per_server));
    // The first open settles name and size for good, in the style of that user's group. Later
    // opens of the same index reuse both, whoever makes them.
    auto [pit, fresh] = s.paths.try_emplace(path);
    if (fresh) {
      pit->second.lfn = makePath(rng, u.vo, path);
      pit->second.size = makeFileSize(rng);
    }
    const Server::Path& entry = pit->second;
    Server::OpenFile f{s.next_dict++, u.dict_id, path, rng.OneIn(8), now};
    // Servers send the path's dictionary entry and, with "lfn", the name
    // inside the open record as well.
    emit(si, mapPacket('d', s.seq_map++, s.start, f.dict_id, u.identity + "\n" + entry.lfn));
    const std::string& lfn = entry.lfn;
    // 20 bytes of fixed fields, the name and at least one NUL, rounded up: a name of 30 gives 51,
    // which becomes 56.
    size_t size = (20 + lfn.size() + 1 + 7) & ~size_t{7};  // NUL-padded to 8 bytes
    std::string rec;
    rec.reserve(size);
    put8(rec, 1);
    put8(rec, f.write ? 0x03 : 0x01);
    put16(rec, static_cast<uint16_t>(size));
    put32(rec, f.dict_id);
    // A write creates the file, so its size at open is 0; the close reports the bytes written.
    put64(rec, f.write ? 0 : entry.size);
    put32(rec, u.dict_id);
    rec += lfn;
    rec.resize(size, '\0');
    addFileRecord(si, rec);
    s.open.push_back(f);
    st.opened++;
    return;
  }

  // The choices above lead here only with a file open. The check keeps the draw below from
  // indexing an empty list.
  if (s.open.empty()) return;
  size_t oi = rng.Below(s.open.size());
  Server::OpenFile f = s.open[oi];
  // Filling the gap with the last entry avoids shifting the rest, as the order of open files
  // carries no meaning. f is a copy because its slot is overwritten here.
  s.open[oi] = s.open.back();
  s.open.pop_back();

  // What the access did: a whole read, a partial read with vector reads,
  // or a write of a new file.
  const Server::Path& entry = s.paths.at(f.path);
  uint64_t fsize = entry.size;
  uint64_t rd = 0, rv = 0, wr = 0;
  uint32_t rd_ops = 0, rv_ops = 0, wr_ops = 0;
  uint64_t rsegs = 0;
  uint16_t rs_min = 0, rs_max = 0;
  uint32_t rd_min = 0, rd_max = 0, rv_min = 0, rv_max = 0, wr_min = 0, wr_max = 0;
  double rd_sq = 0, rv_sq = 0, rsegs_sq = 0, wr_sq = 0;
  const uint32_t chunks[] = {65536, 262144, 1048576, 8388608};
  if (f.write) {
    wr = fsize;
    uint32_t chunk = chunks[rng.Below(4)];
    // Rounded up, with the remainder as the smallest write: 150000 bytes in chunks of 65536 take 3
    // writes, the largest 65536 and the smallest 18928. The sum of squares counts each write at
    // the largest size.
    wr_ops = static_cast<uint32_t>(std::max<uint64_t>(1, (wr + chunk - 1) / chunk));
    wr_max = static_cast<uint32_t>(std::min<uint64_t>(chunk, wr));
    wr_min = static_cast<uint32_t>(wr % chunk == 0 ? wr_max : wr % chunk);
    wr_sq = static_cast<double>(wr_max) * wr_max * wr_ops;
  } else {
    bool partial = rng.OneIn(3);
    // Can be 0, which leaves the read count, minimum and maximum at 0, and can also be the full
    // size.
    rd = partial ? rng.Below(fsize + 1) : fsize;
    if (rd > 0) {
      uint32_t chunk = chunks[rng.Below(4)];
      rd_ops = static_cast<uint32_t>((rd + chunk - 1) / chunk);
      rd_max = static_cast<uint32_t>(std::min<uint64_t>(chunk, rd));
      rd_min = static_cast<uint32_t>(rd % chunk == 0 ? rd_max : rd % chunk);
      rd_sq = static_cast<double>(rd_max) * rd_max * rd_ops;
    }
    if (partial && rng.OneIn(2) && fsize > 0) {
      // Vector reads: many small segments spread over the file.
      rv = 1 + rng.Below(fsize);
      // At most one operation per byte, so the average below is at least 1.
      rv_ops = 1 + static_cast<uint32_t>(rng.Below(std::min<uint64_t>(500, rv)));
      uint64_t avg = std::max<uint64_t>(1, rv / rv_ops);
      rv_min = static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(1, avg / 2), 0xffffffffULL));
      // Twice the average but never more than the total, as the minimum is half of it: 10000 bytes
      // in 4 operations average 2500, with 1250 and 5000 as the extremes.
      rv_max = static_cast<uint32_t>(std::min<uint64_t>(std::min(rv, avg * 2), 0xffffffffULL));
      rs_min = static_cast<uint16_t>(1 + rng.Below(8));
      rs_max = static_cast<uint16_t>(rs_min + rng.Below(1000));
      rsegs = uint64_t{rv_ops} * (rs_min + rng.Below(rs_max - rs_min + 1));
      rv_sq = static_cast<double>(avg) * static_cast<double>(avg) * rv_ops;
      // All operations have the same number of segments, so this equals the sum of their squares:
      // 4 operations of 10 make 40 segments, and 1600 / 4 = 4 * 100.
      rsegs_sq = static_cast<double>(rsegs) * static_cast<double>(rsegs) / rv_ops;
    }
  }
  // A plain copy (xrdcp) moves whole files with page reads and writes whose
  // sizes real servers do not track: they report the count with the minimum
  // still at its 0x7fffffff start value, the maximum 0 and no squares.
  const bool whole_copy = rv_ops == 0 && (f.write || rd == fsize) && rng.OneIn(2);
  if (whole_copy) {
    if (rd_ops > 0) {
      rd_min = 0x7fffffff;
      rd_max = 0;
      rd_sq = 0;
    }
    if (wr_ops > 0) {
      wr_min = 0x7fffffff;
      wr_max = 0;
      wr_sq = 0;
    }
  }
  uint8_t flags = 0;
  // 8 bytes of record header and three 8-byte totals. The operation block adds 48 and the four
  // doubles 32, hence 80 and 112; the sizes have to match what is written below.
  uint16_t size = 32;
  if (options_.stats != CloseStats::kXfr) {
    flags |= 0x02;
    size = 80;
  }
  // Adds to the flag set above, so the squares do not appear without the operation block.
  if (options_.stats == CloseStats::kOpsSsq) {
    flags |= 0x04;
    size = 112;
  }
  std::string rec;
  rec.reserve(size);
  put8(rec, 0);
  put8(rec, flags);
  put16(rec, size);
  put32(rec, f.dict_id);
  put64(rec, rd);
  put64(rec, rv);
  put64(rec, wr);
  if (flags & 0x02) {
    put32(rec, rd_ops);
    put32(rec, rv_ops);
    put32(rec, wr_ops);
    put16(rec, rs_min);
    put16(rec, rs_max);
    put64(rec, rsegs);
    put32(rec, rd_min);
    put32(rec, rd_max);
    put32(rec, rv_min);
    put32(rec, rv_max);
    put32(rec, wr_min);
    put32(rec, wr_max);
  }
  if (flags & 0x04) {
    putDouble(rec, rd_sq);
    putDouble(rec, rv_sq);
    putDouble(rec, rsegs_sq);
    putDouble(rec, wr_sq);
  }
  addFileRecord(si, rec);
  st.closed++;
  summary_.file_accesses++;

  int ui = -1;
  // Found by id, as the user's index may have changed since the open. A user is not removed while
  // it has files open.
  for (int i = 0; i < static_cast<int>(s.users.size()); ++i) {
    if (s.users[i].dict_id == f.user_dict_id) ui = i;
  }
  const std::string& lfn = entry.lfn;
  if (options_.gstream_every > 0 && rng.OneIn(options_.gstream_every)) {
    std::string ev;
    if (s.cache) {
      uint64_t blk = 1048576;
      // Rounded up, so a file of 2.5 MiB has 3 blocks.
      uint64_t nblk = (fsize + blk - 1) / blk;
      // Hits and misses add up to the bytes read; for a write both are 0.
      uint64_t hit = rng.Below(rd + 1);
      appendf(ev,
              "{\"event\":\"file_close\",\"lfn\":\"%s\",\"size\":%llu,\"blk_size\":%llu,\"n_blks\":%llu,"
              "\"n_blks_done\":%llu,\"access_cnt\":%d,\"attach_t\":%u,\"detach_t\":%u,\"remotes\":[\"origin%d."
              "example.org:1094\"],\"b_hit\":%llu,\"b_miss\":%llu,\"b_bypass\":0,\"n_cks_errs\":0}",
              lfn.c_str(), static_cast<unsigned long long>(fsize), static_cast<unsigned long long>(blk),
              static_cast<unsigned long long>(nblk), static_cast<unsigned long long>(rng.Below(nblk + 1)),
              static_cast<int>(1 + rng.Below(10)), f.opened_at, now, static_cast<int>(rng.Below(4)),
              static_cast<unsigned long long>(hit), static_cast<unsigned long long>(rd - hit));
    } else {
      uint32_t beg_us = static_cast<uint32_t>(rng.Below(1000000));
      // Within one second the end must not come before the beginning: a start at 900000 draws an
      // end from 900000 to 999999. In a later second any fraction will do.
      uint32_t end_us = now > f.opened_at ? static_cast<uint32_t>(rng.Below(1000000))
                                          : beg_us + static_cast<uint32_t>(rng.Below(1000000 - beg_us));
      std::string beg = rfc3339Micro(f.opened_at, beg_us);
      std::string end = rfc3339Micro(now, end_us);
      std::string who = ui >= 0 ? s.users[ui].identity.substr(s.users[ui].identity.find('/') + 1) : "anon.0:0@unknown";
      appendf(ev,
              "{\"TPC\":\"xroot\",\"Client\":\"%s\",\"Xeq\":{\"Beg\":\"%s\",\"End\":\"%s\",\"RC\":%d,\"Strm\":%d,"
              "\"Type\":\"%s\",\"IPv\":%d},\"Src\":\"xroot://remote%d.example.org:1094/%s\",\"Dst\":\"xroot://%s:"
              "1094/%s\",\"Size\":%llu}",
              who.c_str(), beg.c_str(), end.c_str(), rng.OneIn(20) ? 3 : 0, static_cast<int>(1 + rng.Below(4)),
              rng.OneIn(4) ? "push" : "pull", rng.OneIn(3) ? 6 : 4, static_cast<int>(rng.Below(50)), lfn.c_str(),
              s.hostname.c_str(), lfn.c_str(), static_cast<unsigned long long>(fsize));
    }
    addGstreamEvent(si, ev);
  }

  if (ui >= 0) {
    Server::User& u = s.users[ui];
    // The decrement comes first in the condition because it has to happen on every close, whether
    // or not the user leaves.
    if (--u.open == 0 && u.accesses_left <= 0) {
      std::string rec4;
      put8(rec4, 4);
      put8(rec4, 0);
      put16(rec4, 8);
      put32(rec4, u.dict_id);
      addFileRecord(si, rec4);
      // The record above had to take the id first. From here on u must not be used: its slot holds
      // another user or is gone.
      s.users[ui] = std::move(s.users.back());
      s.users.pop_back();
      if (rng.OneIn(50)) {
        // Real servers also report sessions that never got a user id (a
        // third-party copy's source sees them) as disconnects of id 0.
        std::string anon;
        put8(anon, 4);
        put8(anon, 0);
        put16(anon, 8);
        put32(anon, 0);
        addFileRecord(si, anon);
      }
    }
  }
}

std::string Base64Encode(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.resize((bytes.size() + 2) / 3 * 4);
  // Unsigned, so that bytes from 0x80 up are not sign-extended into the neighbouring bits.
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size(), i = 0, o = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  if (i < n) {
    // One or two bytes are left, with the missing ones taken as zero bits. The single byte 0x4d
    // gives "TQ=="; two bytes give three letters and one "=".
    uint32_t v = uint32_t{in[i]} << 16;
    if (i + 1 < n) v |= uint32_t{in[i + 1]} << 8;
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  return out;
}

std::string CaptureLine(const std::string& remote, const std::string& data) {
  std::string line;
  // The fixed text is 45 bytes, and the encoded data exceeds size * 4 / 3 by at most 3. Only
  // escapes in remote can take the line past this.
  line.reserve(48 + remote.size() + data.size() * 4 / 3);
  line += "{\"remote\":\"";
  for (char c : remote) {
    if (c == '"' || c == '\\') line.push_back('\\');
    line.push_back(c);
  }
  line += "\",\"version\":\"streamgen\",\"data\":\"";
  // The base64 alphabet has no quotes or backslashes, so the data needs no escaping. The line is
  // returned without a newline.
  line += Base64Encode(data);
  line += "\"}";
  return line;
}

}  // namespace corvane::tools
