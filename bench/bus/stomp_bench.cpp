// Receipted messages per second to a local broker's STOMP plugin, one way per
// process: the STOMP publisher draining a durable queue, or a minimal sender
// that pipelines SENDs with receipts on one connection with the same window
// and messages.
//
//   bench_bus_stomp --port P --records FILE --mode minimal|publisher
//                   [--count 200000] [--in-flight 512] [--login guest]
//                   [--passcode guest] [--persistent]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "stomp/publisher.h"
#include "ops/log.h"
#include "ops/metrics.h"
#include "queue/confirmation_queue.h"

namespace {

using corvane::bench::Clock;
using corvane::bench::die;

struct Options {
  int port = 0;
  std::string records, mode;
  size_t count = 200000;
  int64_t inFlight = 512;
  std::string login = "guest", passcode = "guest";
  bool persistent = false;
};

void writeAll(int fd, const std::string& s) {
  for (size_t off = 0; off < s.size();) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) die("send failed");
    off += static_cast<size_t>(n);
  }
}

// Counts RECEIPT frames in what arrives; a frame ends at a NUL.
struct ReceiptCounter {
  std::string buf;
  size_t count(int fd) {
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) die("connection lost");
    buf.append(tmp, static_cast<size_t>(n));
    size_t got = 0, pos;
    while ((pos = buf.find('\0')) != std::string::npos) {
      std::string frame = buf.substr(0, pos);
      buf.erase(0, pos + 1);
      size_t s = frame.find_first_not_of("\r\n");
      if (s == std::string::npos) continue;
      if (frame.compare(s, 7, "RECEIPT") == 0) ++got;
      else if (frame.compare(s, 5, "ERROR") == 0) die("ERROR frame: " + frame);
    }
    return got;
  }
};

double minimal(const Options& o, const std::vector<std::string>& msgs) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(o.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("cannot connect");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string connect = "CONNECT\naccept-version:1.2\nhost:/\nlogin:" + o.login + "\npasscode:" + o.passcode + "\n\n";
  connect += '\0';
  writeAll(fd, connect);
  ReceiptCounter rc;
  while (rc.buf.find("CONNECTED") == std::string::npos) {
    char tmp[4096];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) die("no CONNECTED");
    rc.buf.append(tmp, static_cast<size_t>(n));
  }
  rc.buf.erase(0, rc.buf.find('\0') + 1);

  const auto t0 = Clock::now();
  size_t sent = 0, receipted = 0;
  std::string out;
  while (receipted < msgs.size()) {
    out.clear();
    while (sent < msgs.size() && sent - receipted < static_cast<size_t>(o.inFlight)) {
      const std::string& m = msgs[sent];
      out += "SEND\ndestination:/topic/bench\ncontent-type:text/plain\n";
      if (o.persistent) out += "persistent:true\n";
      out += "receipt:r-" + std::to_string(sent) +
             "\ncontent-length:" + std::to_string(m.size()) + "\n\n" + m;
      out += '\0';
      ++sent;
    }
    if (!out.empty()) writeAll(fd, out);
    receipted += rc.count(fd);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);
  return static_cast<double>(msgs.size()) / secs;
}

double publisher(const Options& o, const std::vector<std::string>& msgs) {
  const std::string dir = (std::filesystem::temp_directory_path() / ("corvane-stomp-bench-" + std::to_string(getpid()))).string();
  auto q = corvane::bench::filledQueue(dir, msgs);
  corvane::config::Config cfg;
  cfg.StompURL = *corvane::config::parseStompURL("127.0.0.1:" + std::to_string(o.port));
  cfg.StompUser = o.login;
  cfg.StompPassword = o.passcode;
  cfg.StompPersistent = o.persistent;
  cfg.StompTopic = "bench";
  cfg.StompMaxInFlight = o.inFlight;

  const uint64_t start = corvane::ops::M().messages_published.Value();
  const auto t0 = Clock::now();
  auto p = corvane::stomp::NewStompPublisher(cfg, q);
  if (!p->Start()) die("start");
  const double secs = corvane::bench::secondsUntilPublished(start, msgs.size(), t0);
  p->Stop(Clock::now() + std::chrono::seconds(10));
  p.reset();
  (void)q->Close();
  std::filesystem::remove_all(dir);
  return static_cast<double>(msgs.size()) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  corvane::bench::forEachOption(argc, argv, [&o](const std::string& a, auto next) {
    if (a == "--port") o.port = std::stoi(next());
    else if (a == "--records") o.records = next();
    else if (a == "--mode") o.mode = next();
    else if (a == "--count") o.count = std::stoul(next());
    else if (a == "--in-flight") o.inFlight = std::stoll(next());
    else if (a == "--login") o.login = next();
    else if (a == "--passcode") o.passcode = next();
    else if (a == "--persistent") o.persistent = true;
    else return false;
    return true;
  });
  if (o.port == 0 || o.records.empty()) die("--port and --records are required");
  corvane::ops::Log().SetLevel(corvane::ops::Level::Error);
  const auto msgs = corvane::bench::loadMessages(o.records, o.count);
  double rate = o.mode == "minimal" ? minimal(o, msgs) : o.mode == "publisher" ? publisher(o, msgs) : (die("--mode"), 0.0);
  std::printf("%s in_flight=%lld%s messages=%zu: %.0f msg/s\n", o.mode.c_str(), static_cast<long long>(o.inFlight),
              o.persistent ? " persistent" : "", msgs.size(), rate);
  return 0;
}
