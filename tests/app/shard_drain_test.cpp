// The real collector with several correlation shards, stopped by SIGTERM
// while every shard is stalled and the datagrams it accepted wait in its
// queues: everything accepted still comes out as records.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "stream_generator.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int freeUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  close(fd);
  return ntohs(a.sin_port);
}

// The receive queues of the UDP sockets bound to `port` in /proc/net/udp (the
// listener may read through several), in bytes; -1 while none is bound there.
long rxQueue(int port) {
  std::ifstream f("/proc/net/udp");
  std::string line;
  std::getline(f, line);
  long total = -1;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, st, queues;
    in >> slot >> local >> remote >> st >> queues;
    if (std::stoi(local.substr(local.find(':') + 1), nullptr, 16) != port) continue;
    total = std::max(total, 0L) + std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return total;
}

template <typename F>
bool within(std::chrono::seconds limit, F cond) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

TEST(ShardDrain, SigtermWhileEveryShardStallsLosesNothingAccepted) {
  const corvane::testing::TempDir tmp("corvane-shard-drain");
  const fs::path dir = tmp.Path();
  const fs::path out = dir / "records.jsonl";
  const int port = freeUdpPort();
  std::ofstream(dir / "cfg.yaml") << "input:\n  type: udp\n"
                                  << "listen:\n  ip: 127.0.0.1\n  port: " << port << "\n"
                                  << "output:\n  type: file\n  path: " << out.string() << "\n"
                                  << "metrics:\n  enable: false\n"
                                  << "state:\n  correlation_shards: 4\n"
                                  << "wlcg:\n  vos: [none]\n  path_prefixes: [/none]\n";
  const pid_t pid = fork();
  if (pid == 0) {
    std::string cfg = (dir / "cfg.yaml").string();
    // Every shard stalls for 3 s from the first packet: what arrives meanwhile
    // waits in the listener's and the shards' queues.
    char* env[] = {const_cast<char*>("PATH=/usr/bin:/bin"),
                   const_cast<char*>("CORVANE_TEST_SHARD_STALL=0:3000"), nullptr};
    char* argv[] = {const_cast<char*>(CORVANE_COLLECTOR_BIN), const_cast<char*>("-c"),
                    cfg.data(), nullptr};
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    execve(argv[0], argv, env);
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(within(20s, [&] { return rxQueue(port) >= 0; })) << "collector did not bind";

  // Twelve servers on their own loopback addresses: the four shards all get
  // some of them.
  corvane::tools::StreamGenOptions o;
  o.servers = 12;
  o.accesses = 3000;
  o.gstream_every = 0;
  corvane::tools::StreamGenerator gen(o);
  std::map<int, int> sockets;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  corvane::tools::GeneratedPacket p;
  int sent = 0;
  while (gen.Next(p)) {
    int& fd = sockets[p.server];
    if (fd == 0) {
      fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      inet_pton(AF_INET, gen.Host(p.server).c_str(), &from.sin_addr);
      ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    }
    ASSERT_EQ(sendto(fd, p.data.data(), p.data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(p.data.size()));
    // Never more in the socket's buffer than it can hold.
    if (++sent % 200 == 0) {
      ASSERT_TRUE(within(10s, [&] { return rxQueue(port) == 0; }));
    }
  }
  ASSERT_TRUE(within(10s, [&] { return rxQueue(port) == 0; }));
  for (auto& [server, fd] : sockets) close(fd);

  // Every datagram is now the collector's; the shards are still stalled.
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int st = 0;
  ASSERT_TRUE(within(30s, [&] { return waitpid(pid, &st, WNOHANG) == pid; }));
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);

  std::ifstream in(out);
  std::string line;
  int records = 0;
  while (std::getline(in, line)) records += line.find("\"HasFileCloseMsg\"") != std::string::npos;
  EXPECT_EQ(records, 3000);
}

}  // namespace
