// The UDP listener: receives the monitoring datagrams XRootD servers send and
// hands them, with their senders' addresses, to the packet queue in the
// batches recvmmsg returns. Intake never waits for the packet loop: the queue
// holds enough datagrams to ride out a stall of the loop of hundreds of
// milliseconds, and only datagrams beyond that bound are dropped (counted in
// "corvane_udp_packets_dropped" and warned about).
//
// It can read through several sockets bound to the same address
// (SO_REUSEPORT), each with a reading task and a kernel receive buffer of its
// own. The kernel chooses the socket by a hash of the sender's address and
// port, so each sender's datagrams all arrive on one socket and reach the
// packet queue in the order that socket received them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/networks.h"
#include "input/packet_source.h"

namespace corvane::input {

// Datagrams the listener's queue holds by default: about half a second of
// intake at 500 k datagrams/s.
inline constexpr size_t kUDPQueueCapacity = 262144;
// The socket receive buffer asked for by default, for each socket.
inline constexpr int kUDPReceiveBuffer = 4 * 1024 * 1024;
// The number of sockets a setting asks for: the setting when positive, else
// a quarter of the machine's cores, rounded up, at most 4 (1 on two or four
// cores, 2 on eight, 4 on fifteen). Beyond a few sockets the kernel no
// longer drops anything and correlation is the limit.
size_t udpSocketCount(int64_t configured);

class UDPListener final : public PacketSource {
 public:
  // host: an IPv4 or IPv6 literal to bind; empty or a wildcard address
  // binds all local addresses, IPv4 and IPv6 both. Anything else, a host
  // name included, makes Start fail (common::CheckListenAddress). bufferSize: the
  // socket receive buffer in bytes; 0 or less keeps the system default.
  // queueCapacity: datagrams held for the packet loop (0 or less: the
  // default).
  UDPListener(std::string host, int port, int bufferSize,
              int64_t queueCapacity = kUDPQueueCapacity);
  ~UDPListener() override;

  UDPListener(const UDPListener&) = delete;
  UDPListener& operator=(const UDPListener&) = delete;

  PacketQueue& PacketsWithAddr() override { return *packetsWithAddr_; }
  Status Start() override;
  Status Stop() override;

  // The port actually bound (useful after asking for port 0); 0 before Start.
  int LocalPort() const;

  // Before Start: read through this many sockets (at least 1, the default),
  // each with its own reading task.
  void SetSockets(size_t n) { sockets_ = n > 0 ? n : 1; }
  size_t Sockets() const { return sockets_; }

  // Datagrams that found the packet queue full and were dropped.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // Before Start: only datagrams from these networks are taken; the others
  // are dropped unread and counted in "corvane_udp_packets_refused". Empty
  // (the default): every sender.
  void SetAllowedSenders(common::NetworkSet senders) { allowed_ = std::move(senders); }
  uint64_t Refused() const { return refused_.load(std::memory_order_relaxed); }

  // The receive buffer the kernel granted each socket, in bytes as asked
  // (Linux reports twice the usable size; this is half of that); 0 before
  // Start.
  int ReceiveBuffer() const { return granted_; }

 private:
  Status listen();
  Status setReceiveBuffer(int fd);
  void closeSockets();
  void readLoop(std::stop_token stop, int conn);
  // Hands one recvmmsg batch to the queue; what does not fit is dropped.
  void deliver(std::vector<PacketWithAddr>& batch);

  std::string host_;
  int port_;
  int bufferSize_;
  size_t sockets_ = 1;
  std::vector<int> conns_;  // the bound sockets, one reading task each
  int wake_ = -1;           // eventfd that ends the reading tasks' polls on Stop
  std::unique_ptr<PacketQueue> packetsWithAddr_;
  std::stop_source stopChan_;
  std::vector<std::thread> readers_;
  std::atomic<size_t> reading_{0};  // reading tasks not yet ended; the last closes the queue
  std::atomic<uint64_t> dropped_{0};
  common::NetworkSet allowed_;
  std::atomic<uint64_t> refused_{0};
  int granted_ = 0;
  bool stopped_ = false;
};

std::unique_ptr<UDPListener> NewUDPListener(std::string host, int port, int bufferSize,
                                            int64_t queueCapacity = kUDPQueueCapacity);

// The problem of the listen address itself, apart from whether its port can
// be bound: no IP literal, or an IPv6 literal whose zone is misplaced or
// names no interface. Start reports the same error; the configuration check
// asks first, to name the setting at fault.
Status CheckListenHost(const std::string& host, int port);

}  // namespace corvane::input
