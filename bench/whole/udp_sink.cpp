// The floor to compare the collector's UDP intake with: a socket that only
// drains datagrams with recvmmsg and counts them. Same 1 MiB receive buffer
// as the collector's listener, so the two differ only in what they do per
// packet.
//
// Usage: bench_udp_sink PORT [IDLE_MS]
// Prints "packets=N bytes=M" after IDLE_MS (default 1500) without traffic
// once at least one datagram has arrived, or on SIGTERM/SIGINT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

volatile std::sig_atomic_t stopping = 0;
void onSignal(int) { stopping = 1; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [IDLE_MS]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int idle_ms = argc > 2 ? std::atoi(argv[2]) : 1500;
  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);

  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int buf = 1048576;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("bind");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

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

  unsigned long long packets = 0, bytes = 0;
  pollfd p{fd, POLLIN, 0};
  while (!stopping) {
    int r = poll(&p, 1, packets ? idle_ms : 100);
    if (r == 0) {
      if (packets) break;
      continue;
    }
    if (r < 0) continue;  // EINTR: the loop condition decides
    int n = recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    for (int i = 0; i < n; ++i) {
      bytes += msgs[i].msg_len;
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    }
    if (n > 0) packets += static_cast<unsigned long long>(n);
  }
  std::printf("packets=%llu bytes=%llu\n", packets, bytes);
  return 0;
}
