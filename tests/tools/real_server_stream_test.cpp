// Holds the checker that judges the generator to a real XRootD server's
// stream: if a real server's packets fail it, the checker (and with it the
// generator it accepts) has the format wrong.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tools/stream_checker.h"

#ifndef SOURCE_DIR
#error "SOURCE_DIR must name the source tree"
#endif

namespace corvane::tools {
namespace {

std::string shell(const std::string& cmd, int* status) {
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  if (f == nullptr) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int st = pclose(f);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

struct Received {
  std::string data;
  std::string sender;
};

class RealServerStream : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("streamcheck-xrootd-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::filesystem::permissions(dir_, std::filesystem::perms::all & ~std::filesystem::perms::group_write &
                                           ~std::filesystem::perms::others_write);
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    udp_port_ = ntohs(addr.sin_port);
  }
  void TearDown() override {
    int st;
    for (const std::string& name : started_) {
      shell(std::string(SOURCE_DIR) + "/scripts/xrootd/stop-xrootd.sh " + (dir_ / name).string(), &st);
    }
    if (fd_ >= 0) close(fd_);
    std::filesystem::remove_all(dir_);
  }

  // Starts a server monitored by this test's socket; returns its port.
  std::string startServer(const std::string& name, const std::string& options) {
    int st;
    started_.push_back(name);
    std::string out = shell(std::string(SOURCE_DIR) + "/scripts/xrootd/start-xrootd.sh " + options + " --dir " +
                                (dir_ / name).string() + " --monitor 127.0.0.1:" + std::to_string(udp_port_),
                            &st);
    EXPECT_EQ(st, 0) << out;
    return st == 0 ? out.substr(0, out.find('\n')) : "";
  }

  void checkAll(const testing::CheckOptions& check, std::map<std::string, testing::SenderState>& senders,
                testing::StreamCounts& n) {
    for (const Received& r : packets_) {
      ASSERT_NO_FATAL_FAILURE(testing::CheckPacket(r.data, senders[r.sender], check, n))
          << "packet " << n.packets << " code " << r.data[0] << " from " << r.sender;
    }
  }

  std::string gstreamTypes() const {
    std::string types;
    for (const Received& r : packets_) {
      if (r.data.size() > 24 && r.data[0] == 'g') types += r.data[16];
    }
    return types;
  }

  // The last lines of every started server's log, for a failure message.
  std::string logTails() const {
    std::string out;
    for (const std::string& name : started_) {
      int st;
      out += "--- " + name + "\n" + shell("tail -n 15 " + (dir_ / name / "log" / "xrootd.log").string(), &st);
    }
    return out;
  }

  int countCode(char code) const {
    int k = 0;
    for (const Received& r : packets_) k += !r.data.empty() && r.data[0] == code;
    return k;
  }

  // Receives until `done` says so or the bound runs out.
  template <typename Done>
  void receiveUntil(Done done, std::chrono::seconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    char buf[65536];
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, 200) <= 0) continue;
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n <= 0) continue;
      char host[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
      packets_.push_back({std::string(buf, n), std::string(host) + ":" + std::to_string(ntohs(from.sin_port))});
    }
  }

  std::filesystem::path dir_;
  int fd_ = -1;
  int udp_port_ = 0;
  std::vector<Received> packets_;
  std::vector<std::string> started_;
};

TEST_F(RealServerStream, CopiesUpAndDownPassTheChecker) {
  int st;
  std::string port = startServer("server", "--auth-unix");
  ASSERT_FALSE(port.empty());
  std::string url = "root://127.0.0.1:" + port + "/";

  {
    std::ofstream f(dir_ / "in.bin", std::ios::binary);
    std::string block(250000, 'x');
    for (int i = 0; i < 4; ++i) f << block;
  }
  std::string out = shell("xrdcp -s -f " + (dir_ / "in.bin").string() + " " + url + "/up.bin", &st);
  ASSERT_EQ(st, 0) << out;
  out = shell("xrdcp -s -f " + url + "/up.bin " + (dir_ / "down.bin").string(), &st);
  ASSERT_EQ(st, 0) << out;
  out = shell("xrdfs 127.0.0.1:" + port + " ls /", &st);
  ASSERT_EQ(st, 0) << out;

  // The two copies' closes and the three logins' disconnects arrive once the
  // server flushes its file stream (every second).
  auto closes_and_disconnects = [&] {
    int closes = 0, disconnects = 0;
    for (const Received& r : packets_) {
      if (r.data.size() < 8 || r.data[0] != 'f') continue;
      for (size_t pos = 8; pos + 8 <= r.data.size();) {
        uint16_t size = testing::be16(r.data, pos + 2);
        if (size < 8) break;
        closes += r.data[pos] == 0;
        disconnects += r.data[pos] == 4;
        pos += size;
      }
    }
    return closes >= 2 && disconnects >= 3;
  };
  receiveUntil(closes_and_disconnects, std::chrono::seconds(30));
  ASSERT_TRUE(closes_and_disconnects()) << packets_.size() << " packets so far";

  testing::CheckOptions check;
  check.sequences_start_at_zero = false;  // the g-stream counter starts at 1
  check.close_size = 112;                 // "ops ssq": operations and sums of squares
  check.close_flags = 0x06;
  std::map<std::string, testing::SenderState> senders;
  testing::StreamCounts n;
  ASSERT_NO_FATAL_FAILURE(checkAll(check, senders, n));
  EXPECT_GE(n.by_code['='], 1u);
  EXPECT_GE(n.by_code['u'], 3u);
  EXPECT_GE(n.by_code['d'], 2u);
  EXPECT_EQ(n.opens, 2u);
  EXPECT_EQ(n.closes, 2u);
  EXPECT_EQ(senders.size(), 1u) << "one server, one sending address";
  for (auto& [sender, s] : senders) {
    EXPECT_NE(sender, "127.0.0.1:" + port) << "monitoring is sent from a port of its own";
    EXPECT_TRUE(s.open_files.empty());
  }
}

// Values land in the server's configuration file: anything that could add a
// directive of its own is refused before a server starts.
TEST_F(RealServerStream, StartScriptRefusesValuesThatWouldAddDirectives) {
  struct Case {
    std::string args;
    std::string message;
  } cases[] = {
      {"--monitor '127.0.0.1:9 xrd.port 1'", "is not HOST:PORT"},
      {"--monitor $'127.0.0.1:9\\nall.export /etc'", "is not HOST:PORT"},
      {"--monitor 127.0.0.1:9 --proxy-origin 'h:1 #'", "proxy origin"},
      {"--monitor 127.0.0.1:9 --port '1094 x'", "is not a number"},
      {"--monitor", "--monitor needs a value"},
      {"", "--monitor HOST:PORT is required"},
  };
  for (const Case& c : cases) {
    int st;
    std::string out = shell(std::string(SOURCE_DIR) + "/scripts/xrootd/start-xrootd.sh --dir " +
                                (dir_ / "refused").string() + " " + c.args,
                            &st);
    EXPECT_NE(st, 0) << c.args;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.args << "\n" << out;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "refused" / "xrootd.cfg")) << c.args;
  }
  // Stopping where nothing runs (no PID file, or one naming no xrootd) is
  // not an error and signals nobody.
  std::filesystem::create_directories(dir_ / "stale");
  std::ofstream(dir_ / "stale" / "xrootd.pid") << getpid() << "\n";
  int st;
  std::string out = shell(std::string(SOURCE_DIR) + "/scripts/xrootd/stop-xrootd.sh " + (dir_ / "stale").string(), &st);
  EXPECT_EQ(st, 0) << out;
  out = shell(std::string(SOURCE_DIR) + "/scripts/xrootd/stop-xrootd.sh " + (dir_ / "none").string(), &st);
  EXPECT_EQ(st, 0) << out;
}

// A third-party copy reports a "P" g-stream event from the pulling server,
// and a caching proxy a "C" event per closed cached file.
TEST_F(RealServerStream, TpcAndCacheEventsPassTheChecker) {
  std::string origin = startServer("origin", "--tpc");
  std::string pull = startServer("pull", "--tpc");
  ASSERT_FALSE(origin.empty() || pull.empty());
  std::string proxy = startServer("proxy", "--proxy-origin 127.0.0.1:" + origin);
  ASSERT_FALSE(proxy.empty());

  {
    std::ofstream f(dir_ / "in.bin", std::ios::binary);
    f << std::string(300000, 'y');
  }
  int st;
  std::string out = shell("xrdcp -s -f " + (dir_ / "in.bin").string() + " root://127.0.0.1:" + origin + "//a.bin", &st);
  ASSERT_EQ(st, 0) << out;
  out = shell("xrdcp -s -f --tpc only root://127.0.0.1:" + origin + "//a.bin root://127.0.0.1:" + pull + "//b.bin", &st);
  ASSERT_EQ(st, 0) << out;
  out = shell("xrdcp -s -f root://127.0.0.1:" + proxy + "//a.bin " + (dir_ / "cached.bin").string(), &st);
  ASSERT_EQ(st, 0) << out;

  auto both_events = [&] {
    bool tpc = false, cache = false;
    for (const Received& r : packets_) {
      if (r.data.size() > 24 && r.data[0] == 'g') {
        tpc = tpc || r.data[16] == 'P';
        cache = cache || r.data[16] == 'C';
      }
    }
    return tpc && cache;
  };
  // The proxy reports a cached file when it detaches it, which can take a
  // while after the client closed it on a busy machine.
  receiveUntil(both_events, std::chrono::seconds(60));
  ASSERT_TRUE(both_events()) << countCode('g') << " g-stream packets (" << gstreamTypes() << ") among "
                             << packets_.size() << "\n" << logTails();

  testing::CheckOptions check;
  check.sequences_start_at_zero = false;
  std::map<std::string, testing::SenderState> senders;
  testing::StreamCounts n;
  ASSERT_NO_FATAL_FAILURE(checkAll(check, senders, n));
  EXPECT_GE(n.gstream_events, 2u);
  EXPECT_EQ(senders.size(), 3u) << "each server sends from its own address";
}

}  // namespace
}  // namespace corvane::tools
