// corvane-streamgen: writes a synthetic monitoring stream to a capture file,
// sends it over UDP, or publishes its envelopes to an AMQP broker at a chosen
// rate, and prints what it produced.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "amqp_publisher.h"
#include "stream_generator.h"

namespace {

using corvane::tools::GeneratedPacket;
using corvane::tools::StreamGenerator;
using corvane::tools::StreamGenOptions;
using corvane::tools::StreamSummary;

constexpr const char* kUsage = R"(usage: corvane-streamgen [options] (--capture FILE --accesses N | --send HOST:PORT ... | --amqp URL ...)

Stream:
  --seed N            random seed (default 1); the same seed gives the same packets
  --servers N         sending servers (default 8)
  --users N           users logged in at once per server, at most (default 32)
  --files N           distinct paths per server (default 2000)
  --max-open N        files open at once per server, at most (default 16)
  --mix small|realistic
                      small: one file record per packet; realistic (default):
                      file packets of about 1.4 KB with many records
  --stats xfr|ops|ssq close-record statistics (default ssq: ops and sums of squares)
  --gstream-every N   one g-stream event per N closes (default 20; 0 = none)
  --base-time T       Unix time of the stream's start (default 1767225600)
  --accesses N        file accesses (open + close) to generate

Capture file (JSON lines, base64 packets, "remote" = the server's address):
  --capture FILE      write the stream to FILE ("-" for standard output)

UDP:
  --send HOST:PORT    send to this address ([::1]:PORT for IPv6); loopback only
                      unless --allow-remote is given
  --rate PPS          packets per second (default 0 = as fast as possible)
  --count N           stop after N packets
  --duration SECONDS  stop after this long
  --skip N            leave out the stream's first N packets (with --count N
                      before, a stream published in two parts)
  --allow-remote      permit a destination outside the loopback range

AMQP (each packet's capture-file line as one message, publisher confirms):
  --amqp URL          amqp://USER:PASSWORD@HOST:PORT/VHOST or amqps://...; loopback
                      only unless --allow-remote is given; output shows the URL
                      with its password hidden
  --password-file F   the password, from a file (surrounding blanks trimmed),
                      so that it need not be on the command line
  --exchange NAME     publish to this exchange, the sender's address
                      ("127.0.X.Y:PORT") as routing key, as a relay does
  --queue NAME        or straight to this queue (the default exchange)
  --persistent        delivery mode 2 (the broker keeps them across restarts)
  --rate, --count, --duration, --skip as for UDP
A message counts as sent once the broker has confirmed it; the run fails
(status 1) unless every message was confirmed and routed to a queue.

At least one of --accesses, --count and --duration bounds a UDP or AMQP run.
)";

[[noreturn]] void usageError(const std::string& msg) {
  std::fprintf(stderr, "corvane-streamgen: %s\n\n%s", msg.c_str(), kUsage);
  std::exit(2);
}

uint64_t parseNumber(std::string_view opt, const char* text) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-') {
    usageError(std::string(opt) + ": not a non-negative whole number: " + text);
  }
  return v;
}

int parseInt(std::string_view opt, const char* text) {
  uint64_t v = parseNumber(opt, text);
  if (v > 100000000) usageError(std::string(opt) + ": too large: " + text);
  return static_cast<int>(v);
}

void printSummary(FILE* out, const StreamSummary& s, double seconds, uint64_t send_errors) {
  std::fprintf(out, "packets=%llu file_accesses=%llu bytes=%llu gstream_events=%llu seconds=%.3f",
               static_cast<unsigned long long>(s.packets), static_cast<unsigned long long>(s.file_accesses),
               static_cast<unsigned long long>(s.bytes), static_cast<unsigned long long>(s.gstream_events), seconds);
  if (seconds > 0) std::fprintf(out, " packets_per_second=%.0f", s.packets / seconds);
  if (send_errors) std::fprintf(out, " send_errors=%llu", static_cast<unsigned long long>(send_errors));
  std::fprintf(out, "\n");
  std::fprintf(out, "by_type:");
  for (int c = 0; c < 256; ++c) {
    if (s.by_code[c]) std::fprintf(out, " %c=%llu", c, static_cast<unsigned long long>(s.by_code[c]));
  }
  std::fprintf(out, "\n");
}

int runCapture(StreamGenerator& gen, const std::string& path) {
  FILE* out = path == "-" ? stdout : std::fopen(path.c_str(), "w");
  if (out == nullptr) {
    std::fprintf(stderr, "corvane-streamgen: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  auto t0 = std::chrono::steady_clock::now();
  std::string buf;
  buf.reserve(1 << 20);
  GeneratedPacket p;
  bool ok = true;
  while (gen.Next(p)) {
    buf += corvane::tools::CaptureLine(gen.RemoteAddr(p.server), p.data);
    buf.push_back('\n');
    if (buf.size() >= (1 << 20) - 4096) {
      ok = ok && std::fwrite(buf.data(), 1, buf.size(), out) == buf.size();
      buf.clear();
    }
  }
  ok = ok && std::fwrite(buf.data(), 1, buf.size(), out) == buf.size();
  ok = (out == stdout ? std::fflush(out) : std::fclose(out)) == 0 && ok;
  if (!ok) {
    std::fprintf(stderr, "corvane-streamgen: failed to write %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  printSummary(path == "-" ? stderr : stdout, gen.Summary(), secs, 0);
  return 0;
}

struct Destination {
  sockaddr_storage addr{};
  socklen_t len = 0;
  bool v6 = false;
  bool loopback = false;
};

Destination parseDestination(const std::string& text) {
  Destination d;
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      usageError("--send: expected [IPV6]:PORT, got " + text);
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) usageError("--send: expected HOST:PORT, got " + text);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  uint64_t p = parseNumber("--send port", port.c_str());
  if (p == 0 || p > 65535) usageError("--send: port out of range: " + port);
  if (host == "localhost") host = "127.0.0.1";
  auto* a4 = reinterpret_cast<sockaddr_in*>(&d.addr);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&d.addr);
  if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(p));
    d.len = sizeof(sockaddr_in);
    d.loopback = (ntohl(a4->sin_addr.s_addr) >> 24) == 127;
  } else if (inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(p));
    d.len = sizeof(sockaddr_in6);
    d.v6 = true;
    d.loopback = IN6_IS_ADDR_LOOPBACK(&a6->sin6_addr);
  } else {
    usageError("--send: host must be an IP address literal: " + host);
  }
  return d;
}

// One socket per server, so that every server sends from an address of its
// own as real ones do; towards loopback each binds its own 127.0.X.Y host.
std::vector<int> openSockets(StreamGenerator& gen, const Destination& dest) {
  std::vector<int> fds;
  for (int i = 0; i < gen.Servers(); ++i) {
    int fd = socket(dest.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      std::fprintf(stderr, "corvane-streamgen: socket: %s\n", std::strerror(errno));
      std::exit(1);
    }
    sockaddr_storage local{};
    socklen_t len;
    if (dest.v6) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&local);
      a6->sin6_family = AF_INET6;
      a6->sin6_addr = dest.loopback ? in6addr_loopback : in6addr_any;
      len = sizeof(sockaddr_in6);
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&local);
      a4->sin_family = AF_INET;
      if (dest.loopback) {
        inet_pton(AF_INET, gen.Host(i).c_str(), &a4->sin_addr);
      } else {
        a4->sin_addr.s_addr = htonl(INADDR_ANY);
      }
      len = sizeof(sockaddr_in);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), len) != 0) {
      std::fprintf(stderr, "corvane-streamgen: bind for server %d: %s\n", i, std::strerror(errno));
      std::exit(1);
    }
    fds.push_back(fd);
  }
  return fds;
}

struct Bounds {
  double rate = 0;  // packets per second; 0: as fast as they go
  uint64_t count = 0;
  double duration = 0;
  uint64_t skip = 0;  // packets of the stream's start left out
};

// What was sent: the generator's counts since `before`.
StreamSummary since(const StreamSummary& now, const StreamSummary& before) {
  StreamSummary d;
  d.packets = now.packets - before.packets;
  d.bytes = now.bytes - before.bytes;
  d.file_accesses = now.file_accesses - before.file_accesses;
  d.gstream_events = now.gstream_events - before.gstream_events;
  for (int c = 0; c < 256; ++c) d.by_code[c] = now.by_code[c] - before.by_code[c];
  return d;
}

// Takes packets from the generator at the bounds' rate until their count,
// their duration or the stream's end and hands each to `send`, which returns
// false to end the run early. Fills `sent_summary` with the counts of what
// went out, the skipped start left out, and returns the seconds it took.
template <typename Send>
double paced(StreamGenerator& gen, const Bounds& b, StreamSummary& sent_summary, Send&& send) {
  GeneratedPacket p;
  for (uint64_t left = b.skip; left > 0 && gen.Next(p);) --left;
  const StreamSummary skipped = gen.Summary();
  using clock = std::chrono::steady_clock;
  const auto t0 = clock::now();
  const auto stop_at = b.duration > 0
                           ? t0 + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(b.duration))
                           : clock::time_point::max();
  uint64_t sent = 0;
  // The deadline is checked before a packet is taken, so the summary counts
  // exactly the packets that were sent.
  while (b.count == 0 || sent < b.count) {
    if (b.rate > 0) {
      // Pace against the start so that sleeps' overshoot does not accumulate.
      auto due = t0 + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(sent / b.rate));
      if (due > clock::now() + std::chrono::microseconds(200)) std::this_thread::sleep_until(std::min(due, stop_at));
    }
    if (clock::now() >= stop_at || !gen.Next(p)) break;
    sent++;
    if (!send(p)) break;
  }
  sent_summary = since(gen.Summary(), skipped);
  return std::chrono::duration<double>(clock::now() - t0).count();
}

int runSend(StreamGenerator& gen, const Destination& dest, const Bounds& bounds) {
  std::vector<int> fds = openSockets(gen, dest);
  uint64_t errors = 0;
  StreamSummary sent;
  double secs = paced(gen, bounds, sent, [&](const GeneratedPacket& p) {
    ssize_t n = sendto(fds[p.server], p.data.data(), p.data.size(), 0, reinterpret_cast<const sockaddr*>(&dest.addr),
                       dest.len);
    if (n < 0) errors++;
    return true;
  });
  for (int fd : fds) close(fd);
  printSummary(stdout, sent, secs, errors);
  return 0;
}

int runAmqp(StreamGenerator& gen, const corvane::tools::AmqpTarget& target, const Bounds& bounds) {
  auto pub = corvane::tools::AmqpPublisher::Open(target);
  if (!pub) {
    std::fprintf(stderr, "corvane-streamgen: %s\n", pub.error().Text().c_str());
    return 1;
  }
  corvane::tools::AmqpPublisher& p = **pub;
  corvane::Status failed;
  std::string line;
  StreamSummary sent;
  double secs = paced(gen, bounds, sent, [&](const GeneratedPacket& packet) {
    line = corvane::tools::CaptureLine(gen.RemoteAddr(packet.server), packet.data);
    failed = p.Publish(gen.RemoteAddr(packet.server), line);
    return failed.has_value();
  });
  if (failed) failed = p.Finish();
  const corvane::tools::AmqpCounts& c = p.Counts();
  std::printf("broker=%s %s=%s published=%llu confirmed=%llu unroutable=%llu nacked=%llu\n", p.Redacted().c_str(),
              target.queue.empty() ? "exchange" : "queue",
              (target.queue.empty() ? target.exchange : target.queue).c_str(),
              static_cast<unsigned long long>(c.published), static_cast<unsigned long long>(c.confirmed),
              static_cast<unsigned long long>(c.unroutable), static_cast<unsigned long long>(c.nacked));
  printSummary(stdout, sent, secs, 0);
  if (!failed) {
    std::fprintf(stderr, "corvane-streamgen: %s\n", failed.error().Text().c_str());
    return 1;
  }
  if (c.confirmed != c.published) {
    std::fprintf(stderr, "corvane-streamgen: %llu of %llu messages did not reach a queue\n",
                 static_cast<unsigned long long>(c.published - c.confirmed),
                 static_cast<unsigned long long>(c.published));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  StreamGenOptions opt;
  std::string capture, send;
  Bounds bounds;
  corvane::tools::AmqpTarget amqp;
  std::string amqp_url;
  bool allow_remote = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usageError(std::string(a) + " needs a value");
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--seed") {
      opt.seed = parseNumber(a, value());
    } else if (a == "--servers") {
      opt.servers = parseInt(a, value());
      if (opt.servers < 1 || opt.servers > 254 * 250) usageError("--servers: between 1 and 63500");
    } else if (a == "--users") {
      opt.users_per_server = parseInt(a, value());
    } else if (a == "--files") {
      opt.files_per_server = parseInt(a, value());
    } else if (a == "--max-open") {
      opt.max_open_per_server = parseInt(a, value());
    } else if (a == "--mix") {
      std::string_view m = value();
      if (m == "small") {
        opt.mix = corvane::tools::PacketMix::kSmall;
      } else if (m == "realistic") {
        opt.mix = corvane::tools::PacketMix::kRealistic;
      } else {
        usageError("--mix: small or realistic");
      }
    } else if (a == "--stats") {
      std::string_view m = value();
      if (m == "xfr") {
        opt.stats = corvane::tools::CloseStats::kXfr;
      } else if (m == "ops") {
        opt.stats = corvane::tools::CloseStats::kOps;
      } else if (m == "ssq") {
        opt.stats = corvane::tools::CloseStats::kOpsSsq;
      } else {
        usageError("--stats: xfr, ops or ssq");
      }
    } else if (a == "--gstream-every") {
      opt.gstream_every = parseInt(a, value());
    } else if (a == "--base-time") {
      uint64_t t = parseNumber(a, value());
      if (t < 40 * 86400 || t > 0xffffffffULL) usageError("--base-time: a 32-bit Unix time");
      opt.base_time = static_cast<uint32_t>(t);
    } else if (a == "--accesses") {
      opt.accesses = parseNumber(a, value());
    } else if (a == "--capture") {
      capture = value();
    } else if (a == "--send") {
      send = value();
    } else if (a == "--amqp") {
      amqp_url = value();
      if (amqp_url.empty()) usageError("--amqp needs a broker URL");
    } else if (a == "--password-file") {
      amqp.passwordFile = value();
    } else if (a == "--exchange") {
      amqp.exchange = value();
    } else if (a == "--queue") {
      amqp.queue = value();
    } else if (a == "--persistent") {
      amqp.persistent = true;
    } else if (a == "--rate") {
      bounds.rate = static_cast<double>(parseNumber(a, value()));
    } else if (a == "--count") {
      bounds.count = parseNumber(a, value());
    } else if (a == "--skip") {
      bounds.skip = parseNumber(a, value());
    } else if (a == "--duration") {
      bounds.duration = static_cast<double>(parseNumber(a, value()));
    } else if (a == "--allow-remote") {
      allow_remote = true;
    } else {
      usageError("unknown option " + std::string(a));
    }
  }
  if (int(!capture.empty()) + int(!send.empty()) + int(!amqp_url.empty()) != 1) {
    usageError("give exactly one of --capture, --send and --amqp");
  }
  if (amqp_url.empty() && (!amqp.exchange.empty() || !amqp.queue.empty() || !amqp.passwordFile.empty() || amqp.persistent)) {
    usageError("--exchange, --queue, --password-file and --persistent go with --amqp");
  }
  if (!capture.empty()) {
    if (opt.accesses == 0) usageError("--capture needs --accesses N (N > 0)");
    StreamGenerator gen(opt);
    return runCapture(gen, capture);
  }
  const char* mode = send.empty() ? "--amqp" : "--send";
  if (opt.accesses == 0 && bounds.count == 0 && bounds.duration == 0) {
    usageError(std::string(mode) + " needs a bound: --accesses, --count or --duration");
  }
  if (!amqp_url.empty()) {
    if (amqp.exchange.empty() == amqp.queue.empty()) usageError("--amqp needs exactly one of --exchange and --queue");
    auto broker = corvane::tools::ParseBroker(amqp_url);
    if (!broker) usageError("--amqp: " + broker.error().Text());
    if (!allow_remote && !corvane::tools::IsLoopbackHost(broker->host)) {
      usageError("--amqp: " + broker->redacted + " is not a loopback broker (add --allow-remote to publish elsewhere)");
    }
    amqp.broker = std::move(*broker);
    StreamGenerator gen(opt);
    return runAmqp(gen, amqp, bounds);
  }
  Destination dest = parseDestination(send);
  if (!dest.loopback && !allow_remote) {
    usageError("--send: " + send + " is not a loopback address (add --allow-remote to send elsewhere)");
  }
  StreamGenerator gen(opt);
  return runSend(gen, dest, bounds);
}
