// The UDP listener: receives the monitoring datagrams XRootD servers send and
// offers each, with its sender's address, to the packet queue. Intake never
// waits for the packet loop: a datagram that finds the queue full is dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "input/packet_source.h"

namespace corvane::input {

class UDPListener final : public PacketSource {
 public:
  // host: an IPv4 or IPv6 literal to bind; empty, a host name or a wildcard
  // address binds all local addresses, IPv4 and IPv6 both. bufferSize: the
  // socket receive buffer in bytes; 0 or less keeps the system default.
  UDPListener(std::string host, int port, int bufferSize);
  ~UDPListener() override;

  UDPListener(const UDPListener&) = delete;
  UDPListener& operator=(const UDPListener&) = delete;

  PacketQueue& PacketsWithAddr() override { return *packetsWithAddr_; }
  Status Start() override;
  Status Stop() override;

  // The port actually bound (useful after asking for port 0); 0 before Start.
  int LocalPort() const;

  // Datagrams that found the packet queue full and were dropped. Kept for
  // tests and diagnostics; deliberately not a metric.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  Status listen();
  void readLoop(std::stop_token stop);

  std::string host_;
  int port_;
  int bufferSize_;
  int conn_ = -1;
  int wake_ = -1;  // eventfd that ends the reading task's poll on Stop
  std::unique_ptr<PacketQueue> packetsWithAddr_;
  std::stop_source stopChan_;
  std::thread reader_;
  std::atomic<uint64_t> dropped_{0};
  bool stopped_ = false;
};

std::unique_ptr<UDPListener> NewUDPListener(std::string host, int port, int bufferSize);

}  // namespace corvane::input
