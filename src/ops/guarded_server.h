// Internal to ops: the HTTP server behind the endpoints, hardened against
// clients that would hold it or fill its memory. The library parses and
// answers requests; before each request this layer reads the request head
// itself, within a size cap and a deadline, and refuses bodies, since no
// endpoint takes one. Every connection has a thread of its own, up to a cap,
// so idle connections never make a scrape wait for a free worker.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include <httplib.h>

namespace corvane::ops {

struct ServerLimits {
  size_t maxHead = 16 * 1024;                       // request line and headers, bytes
  std::chrono::milliseconds headDeadline{5000};     // for a whole head, from its first byte
  std::chrono::milliseconds keepAliveIdle{5000};    // wait for the next request on a connection
  std::chrono::milliseconds ioTimeout{5000};        // one read or write of a response
  int maxRequestsPerConnection = 100;
  int maxConnections = 512;                         // beyond it new connections are closed
};

class GuardedServer : public httplib::Server {
 public:
  explicit GuardedServer(ServerLimits limits = {});
  ~GuardedServer() override;

  // After binding: room in the kernel's queue of new connections for a
  // burst, instead of the library's five.
  void WidenBacklog();

 private:
  // Replaces the library's connection loop (a virtual the library calls for
  // every accepted socket).
  bool process_and_close_socket(socket_t sock) override;

  ServerLimits limits_;
  std::atomic<int> connections_{0};
};

}  // namespace corvane::ops
