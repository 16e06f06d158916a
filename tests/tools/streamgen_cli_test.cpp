// Runs the corvane-streamgen binary itself: capture files and UDP sending to
// a socket of the test's own on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "testing/temp_dir.h"

#ifndef STREAMGEN_BINARY
#error "STREAMGEN_BINARY must name the corvane-streamgen executable"
#endif

namespace {

struct ToolRun {
  int status;
  std::string out;
};

ToolRun runTool(const std::string& args) {
  std::string cmd = std::string(STREAMGEN_BINARY) + " " + args + " 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  ToolRun r{-1, ""};
  if (f == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  int st = pclose(f);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class StreamgenCli : public ::testing::Test {
 protected:
  const corvane::testing::TempDir tmp_{"streamgen-cli"};
  const std::filesystem::path dir_{tmp_.Path()};
};

TEST_F(StreamgenCli, CaptureIsDeterministicAndWellFormed) {
  auto a = dir_ / "a.jsonl", b = dir_ / "b.jsonl", c = dir_ / "c.jsonl";
  const std::string common = " --servers 3 --accesses 500 --mix realistic";
  ToolRun ra = runTool("--seed 11 --capture " + a.string() + common);
  ToolRun rb = runTool("--seed 11 --capture " + b.string() + common);
  ToolRun rc = runTool("--seed 12 --capture " + c.string() + common);
  ASSERT_EQ(ra.status, 0) << ra.out;
  ASSERT_EQ(rb.status, 0) << rb.out;
  ASSERT_EQ(rc.status, 0) << rc.out;
  EXPECT_NE(ra.out.find("file_accesses=500 "), std::string::npos) << ra.out;

  std::string text = slurp(a);
  EXPECT_EQ(text, slurp(b)) << "same seed, same capture";
  EXPECT_NE(text, slurp(c)) << "another seed, another capture";

  std::istringstream lines(text);
  std::string line;
  std::set<std::string> remotes;
  size_t n = 0;
  while (std::getline(lines, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object()) << line;
    ASSERT_TRUE(j["remote"].is_string() && j["version"].is_string() && j["data"].is_string()) << line;
    const std::string remote = j["remote"];
    ASSERT_EQ(remote.rfind("127.0.", 0), 0u) << remote;
    remotes.insert(remote);
    const std::string data = j["data"];
    ASSERT_EQ(data.size() % 4, 0u) << "padded base64";
    ++n;
  }
  EXPECT_EQ(remotes.size(), 3u);
  std::string packets = "packets=" + std::to_string(n) + " ";
  EXPECT_NE(ra.out.find(packets), std::string::npos) << "summary counts every line: " << ra.out;
}

TEST_F(StreamgenCli, SendsBoundedUdpFromOneAddressPerServer) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  int rcvbuf = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  // Read while the tool sends, paced, so that no datagram is lost to a full
  // socket buffer.
  ToolRun r;
  std::thread sender([&] { r = runTool("--servers 4 --count 300 --rate 3000 --send 127.0.0.1:" + std::to_string(port)); });
  std::map<std::string, int> by_sender;
  int received = 0;
  char buf[65536];
  pollfd pfd{fd, POLLIN, 0};
  while (received < 300 && poll(&pfd, 1, 10000) > 0) {
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    ASSERT_GE(n, 8);
    EXPECT_EQ((static_cast<uint8_t>(buf[2]) << 8 | static_cast<uint8_t>(buf[3])), n) << "Plen is the datagram";
    char host[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
    by_sender[std::string(host) + ":" + std::to_string(ntohs(from.sin_port))]++;
    ++received;
  }
  sender.join();
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("packets=300 "), std::string::npos) << r.out;
  close(fd);
  EXPECT_EQ(received, 300);
  EXPECT_EQ(by_sender.size(), 4u);
  for (auto& [sender, count] : by_sender) EXPECT_EQ(sender.rfind("127.0.0.", 0), 0u) << sender;
}

TEST_F(StreamgenCli, RefusesBadArguments) {
  struct Case {
    const char* args;
    const char* message;
  } cases[] = {
      {"--send 192.0.2.1:9993 --count 1", "is not a loopback address"},
      {"--send 127.0.0.1:9993", "needs a bound"},
      {"--capture /dev/null", "--capture needs --accesses"},
      {"--mix huge --capture /dev/null --accesses 1", "--mix: small or realistic"},
      {"--send localhost --count 1", "expected HOST:PORT"},
      {"--accesses 1", "exactly one of --capture, --send and --amqp"},
      {"--amqp amqp://127.0.0.1:1/ --count 1", "exactly one of --exchange and --queue"},
      {"--amqp amqp://127.0.0.1:1/ --exchange x", "needs a bound"},
      {"--amqp amqp://u:s3cret@192.0.2.1:5672/ --exchange x --count 1", "amqp://u:xxxxx@192.0.2.1:5672/ is not a loopback broker"},
      {"--amqp amqp://u:s3cret@127.0.0.1:port/ --exchange x --count 1", "invalid broker URL (not shown"},
      {"--exchange x --send 127.0.0.1:9993 --count 1", "go with --amqp"},
  };
  for (const Case& c : cases) {
    ToolRun r = runTool(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << c.args << "\n" << r.out;
  }
}

}  // namespace
