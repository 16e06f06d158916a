// Synthetic XRootD monitoring streams for tests and benchmarks: many servers,
// each with its own start time and sending address, whose users log in, open
// and close files and disconnect, in the binary packet format real servers
// send. The same options (seed included) always give the same packets.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace corvane::tools {

// How records are packed into packets.
enum class PacketMix {
  kSmall,      // every file record in a packet of its own, one event per "g"
  kRealistic,  // file packets of about 1.4 KB with many records, as servers flush them
};

// Which statistics a close record carries (a server's "ops" and "ssq" options).
enum class CloseStats {
  kXfr,     // byte counts only: 32-byte close records
  kOps,     // plus the operation counts: 80 bytes, flag 0x02
  kOpsSsq,  // plus the sums of squares: 112 bytes, flags 0x06 (the default server output)
};

struct StreamGenOptions {
  uint64_t seed = 1;
  int servers = 8;
  // Upper bound on users logged in at once on one server.
  int users_per_server = 32;
  // Distinct paths a server's users pick from (popular ones more often).
  int files_per_server = 2000;
  // Most files open at once on one server.
  int max_open_per_server = 16;
  PacketMix mix = PacketMix::kRealistic;
  CloseStats stats = CloseStats::kOpsSsq;
  // File accesses (open and close) to generate; 0 means no end.
  uint64_t accesses = 0;
  // One in this many closes also produces a g-stream event (cache servers
  // report the file's cache use, others a third-party copy); 0 means none.
  int gstream_every = 20;
  // Unix time of the first packet; servers started up to 30 days before it.
  uint32_t base_time = 1767225600;  // 2026-01-01T00:00:00Z
};

struct GeneratedPacket {
  int server = 0;  // index of the sending server
  std::string data;
};

struct StreamSummary {
  uint64_t packets = 0;
  uint64_t bytes = 0;          // packet bytes, headers included
  uint64_t file_accesses = 0;  // close records emitted
  uint64_t gstream_events = 0;
  uint64_t by_code[256] = {};  // packets per type code
};

class StreamGenerator {
 public:
  explicit StreamGenerator(const StreamGenOptions& options);
  ~StreamGenerator();
  StreamGenerator(const StreamGenerator&) = delete;
  StreamGenerator& operator=(const StreamGenerator&) = delete;

  // The next packet of the stream. False once `accesses` file accesses have
  // been emitted and every buffered record has been flushed; never false
  // when `accesses` is 0.
  bool Next(GeneratedPacket& out);

  // The address a capture file names for server i ("127.0.X.Y:PORT"); every
  // server has its own loopback host so that each is a distinct sender.
  const std::string& RemoteAddr(int server) const;
  // Host part of RemoteAddr, for binding a sending socket.
  const std::string& Host(int server) const;
  int Servers() const;

  // Counts of what Next has returned so far.
  const StreamSummary& Summary() const { return summary_; }

 private:
  struct Server;
  struct State;

  void step();
  void emit(int server, std::string&& data);

  StreamGenOptions options_;
  std::unique_ptr<State> state_;
  std::deque<GeneratedPacket> ready_;
  StreamSummary summary_;
};

// Standard base64 with padding, as capture files carry packets.
std::string Base64Encode(const std::string& bytes);

// One capture-file line for a packet, without the line feed:
// {"remote":"...","version":"...","data":"<base64>"}.
std::string CaptureLine(const std::string& remote, const std::string& data);

}  // namespace corvane::tools
