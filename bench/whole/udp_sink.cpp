// The floor to compare the collector's UDP intake with: sockets that only
// drain datagrams with recvmmsg and count them. The same 4 MiB receive buffer
// per socket as the collector's listener by default, and optionally as many
// sockets on the port (SO_REUSEPORT, a thread each), so the two differ only
// in what they do per packet.
//
// Usage: bench_udp_sink PORT [IDLE_MS] [SOCKETS] [BUFFER_BYTES]
// Prints "packets=N bytes=M" after IDLE_MS (default 1500) without traffic
// once at least one datagram has arrived, or on SIGTERM/SIGINT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Lock-free, so the signal handler may set it as the reader threads watch it.
std::atomic<int> stopping{0};
void onSignal(int) { stopping = 1; }

std::atomic<unsigned long long> packets{0}, bytes{0};
std::atomic<long long> lastNs{0};

long long nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void drain(int fd) {
  constexpr int kBatch = 64;
  constexpr size_t kSize = 65536;
  std::vector<char> data(kBatch * kSize);
  std::vector<iovec> iov(kBatch);
  std::vector<mmsghdr> msgs(kBatch);
  std::vector<sockaddr_in> from(kBatch);
  for (int i = 0; i < kBatch; ++i) {
    iov[i] = {data.data() + i * kSize, kSize};
    msgs[i].msg_hdr = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &from[i];
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
  }
  pollfd p{fd, POLLIN, 0};
  while (!stopping) {
    if (poll(&p, 1, 100) <= 0) continue;
    int n = recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) continue;
    unsigned long long b = 0;
    for (int i = 0; i < n; ++i) {
      b += msgs[i].msg_len;
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    }
    packets.fetch_add(static_cast<unsigned long long>(n), std::memory_order_relaxed);
    bytes.fetch_add(b, std::memory_order_relaxed);
    lastNs.store(nowNs(), std::memory_order_relaxed);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [IDLE_MS] [SOCKETS] [BUFFER_BYTES]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int idle_ms = argc > 2 ? std::atoi(argv[2]) : 1500;
  const int sockets = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  int buf = argc > 4 ? std::atoi(argv[4]) : 4 * 1024 * 1024;
  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);

  std::vector<int> fds;
  for (int i = 0; i < sockets; ++i) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    if (sockets > 1) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("bind");
      return 1;
    }
    fds.push_back(fd);
  }
  std::vector<std::thread> readers;
  for (int fd : fds) readers.emplace_back(drain, fd);
  std::printf("ready\n");
  std::fflush(stdout);

  while (!stopping) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const long long last = lastNs.load(std::memory_order_relaxed);
    if (last != 0 && nowNs() - last > static_cast<long long>(idle_ms) * 1000000) stopping = 1;
  }
  for (auto& r : readers) r.join();
  std::printf("packets=%llu bytes=%llu\n", packets.load(), bytes.load());
  return 0;
}
