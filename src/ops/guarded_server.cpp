/*
 * Gives an accepted HTTP connection a thread and lets httplib see a request only after its head
 * has been read whole and checked. The library queues sockets on ConnectionThreads, whose tasks
 * lead to process_and_close_socket. There readHead gathers bytes into a buffer, and its verdict
 * ends the connection, sends a refusal, or has HeadFirstStream replay the head to process_request.
 * The buffer outlives one request, so bytes that came early for the next are kept. Waits for a
 * head are sliced, so a stopping server soon gets its threads back to join.
 */
#include "ops/guarded_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <map>
#include <mutex>
#include <condition_variable>
#include <vector>

namespace corvane::ops {
namespace {

using Clock = std::chrono::steady_clock;

// Waits to stay short, so that a stopping server is noticed soon.
constexpr std::chrono::milliseconds kSlice{100};

// One thread per connection, each owned here: a finished one is joined at
// the next connection, and shutdown joins them all.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  // A std::thread destroyed while joinable ends the process, so the map must be emptied here;
  // after an earlier shutdown() both containers are empty and this returns at once.
  ~ConnectionThreads() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    // Held until the map entry exists: a task that finishes at once cannot report its id before
    // reapLocked can find it.
    std::unique_lock lock(mu_);
    reapLocked();
    const uint64_t id = next_++;
    try {
      threads_.emplace(id, std::thread([this, task, id] {
        (*task)();
        std::lock_guard lock(mu_);
        finished_.push_back(id);
        cv_.notify_all();
      }));
    } catch (const std::system_error&) {
      // No thread to be had: serve it here rather than leak the socket.
      lock.unlock();
      (*task)();
    }
  }

  void shutdown() override {
    std::unique_lock lock(mu_);
    // A thread reports its id once its task returns, so equal sizes mean none is still serving;
    // the wait releases mu_ to let them report.
    cv_.wait(lock, [this] { return finished_.size() == threads_.size(); });
    reapLocked();
  }

 private:
  // Needs mu_ held. A thread adds its id under mu_ and takes no lock afterwards, so joining with
  // the lock held cannot deadlock.
  void reapLocked() {
    for (uint64_t id : finished_) {
      auto it = threads_.find(id);
      it->second.join();  // it has left its task: the join is immediate
      threads_.erase(it);
    }
    finished_.clear();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;
  std::map<uint64_t, std::thread> threads_;
  std::vector<uint64_t> finished_;
};

std::string addressText(const sockaddr_storage& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, buf, sizeof buf);
  } else if (a.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, buf, sizeof buf);
  }
  return buf;
}

int portOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return 0;
}

// True also for an error or hang-up, which poll reports whatever was asked for; the recv or send
// that follows then gets the result.
bool waitFor(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

// The socket as the library's parser sees it: first the head this layer has
// read and checked, then the socket itself with time-outs.
class HeadFirstStream : public httplib::Stream {
 public:
  HeadFirstStream(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {}

  // Makes the next `n` bytes of `buffer` what read() returns before the socket.
  void Serve(const std::string* buffer, size_t n) {
    buf_ = buffer;
    pos_ = 0;
    end_ = n;
  }

  bool is_readable() const override { return pos_ < end_ || waitFor(fd_, POLLIN, timeout_); }
  bool is_writable() const override { return waitFor(fd_, POLLOUT, timeout_); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ < end_) {
      // May return fewer bytes than asked for rather than mix buffer and socket: with 300 left and
      // 4096 wanted it gives 300, and the next call goes to the socket.
      size_t n = std::min(size, end_ - pos_);
      std::memcpy(ptr, buf_->data() + pos_, n);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!waitFor(fd_, POLLIN, timeout_)) return -1;
    return ::recv(fd_, ptr, size, 0);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return ::send(fd_, ptr, size, MSG_NOSIGNAL);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      ip = addressText(a);
      port = portOf(a);
    }
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      ip = addressText(a);
      port = portOf(a);
    }
  }

  socket_t socket() const override { return fd_; }

 private:
  int fd_;
  std::chrono::milliseconds timeout_;
  // Not owned: the string must stay alive and unchanged until the request is processed.
  const std::string* buf_ = nullptr;
  size_t pos_ = 0;
  size_t end_ = 0;
};

enum class Head { Complete, TooLarge, HasBody, Gone };

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A body is announced by Transfer-Encoding or a Content-Length other than 0.
bool announcesBody(std::string_view head) {
  std::string h = lower(head);
  size_t at = 0;
  while ((at = h.find('\n', at)) != std::string::npos) {
    ++at;
    std::string_view line = std::string_view(h).substr(at);
    line = line.substr(0, line.find('\n'));
    if (line.starts_with("transfer-encoding:")) return true;
    if (line.starts_with("content-length:")) {
      std::string_view v = line.substr(15);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '\r' || v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      // Compared as text: "0" passes, while "00" or an empty value counts as a body.
      if (v != "0") return true;
    }
  }
  return false;
}

size_t headEnd(const std::string& buf) {
  size_t crlf = buf.find("\r\n\r\n");
  size_t lf = buf.find("\n\n");
  if (crlf == std::string::npos && lf == std::string::npos) return std::string::npos;
  // Picks the blank line that ends first, CRLF at crlf + 4 or bare LF at lf + 2. With crlf 40 and
  // lf 60 the head is 44 bytes; with lf 20 it is 22.
  if (crlf != std::string::npos && (lf == std::string::npos || crlf + 2 < lf)) return crlf + 4;
  return lf + 2;
}

// Reads until `buf` holds one whole request head (its length in `len`). The
// first byte may take `idle`; the whole head must follow within `deadline`.
Head readHead(int fd, std::string& buf, size_t& len, const ServerLimits& limits,
              std::chrono::milliseconds idle, const httplib::Server& server) {
  auto started = Clock::now();
  auto waitUntil = started + idle;
  // Bytes left from the previous read already belong to this request, so its deadline runs from
  // now and idle does not apply.
  bool begun = !buf.empty();
  if (begun) waitUntil = started + limits.headDeadline;
  char chunk[4096];
  for (;;) {
    if ((len = headEnd(buf)) != std::string::npos) {
      // Needed besides the check below, since the chunk that completes a head can also carry it
      // past the limit.
      if (len > limits.maxHead) return Head::TooLarge;
      return announcesBody(std::string_view(buf).substr(0, len)) ? Head::HasBody : Head::Complete;
    }
    if (buf.size() > limits.maxHead) return Head::TooLarge;
    auto now = Clock::now();
    if (now >= waitUntil || !server.is_running()) return Head::Gone;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(waitUntil - now);
    // The extra millisecond makes up for the truncated remainder, so the last fraction does not
    // spin on zero-length polls; kSlice brings the loop back to is_running() within about 100 ms.
    if (!waitFor(fd, POLLIN, std::min(left + std::chrono::milliseconds(1), kSlice))) continue;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return Head::Gone;
    buf.append(chunk, static_cast<size_t>(n));
    if (!begun) {
      begun = true;
      // Set once, at the first byte, and not moved by later ones, so a client sending a byte a
      // second is still cut off. With the defaults a first head gets about 5 s to begin and 5 s
      // more to complete.
      waitUntil = Clock::now() + limits.headDeadline;
    }
  }
}

// A refusal the library never gets to see; the connection ends after it.
void refuse(int fd, int status, std::string_view reason, const ServerLimits& limits) {
  std::string body = std::string(reason) + "\n";
  std::string res = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  if (waitFor(fd, POLLOUT, limits.ioTimeout)) (void)::send(fd, res.data(), res.size(), MSG_NOSIGNAL);
  // Let the client read the answer before the close: a close with unread
  // input would reset the connection. Only briefly, and never a whole body.
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  size_t drained = 0;
  while (drained < 64 * 1024 && waitFor(fd, POLLIN, std::chrono::milliseconds(200))) {
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
}

}  // namespace

GuardedServer::GuardedServer(ServerLimits limits) : limits_(limits) {
  new_task_queue = [] { return new ConnectionThreads(); };
  set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits_.ioTimeout));
  set_write_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits_.ioTimeout));
  set_payload_max_length(0);
}

GuardedServer::~GuardedServer() = default;

void GuardedServer::WidenBacklog() {
  socket_t sock = svr_sock_;
  // Calling listen again on a listening socket only changes its backlog; before binding there is
  // no socket and nothing happens.
  if (sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  struct Slot {
    std::atomic<int>& n;
    ~Slot() { --n; }
  } slot{connections_};
  bool served = false;
  // The count includes this connection: with the default limit the 512th is served and the 513th
  // is closed without an answer.
  if (++connections_ <= limits_.maxConnections) {
    HeadFirstStream strm(sock, limits_.ioTimeout);
    std::string buf;
    for (int i = 0; i < limits_.maxRequestsPerConnection; ++i) {
      size_t len = 0;
      Head h = readHead(sock, buf, len, limits_, i == 0 ? limits_.headDeadline : limits_.keepAliveIdle,
                        *this);
      if (h == Head::TooLarge) {
        refuse(sock, 431, "Request Header Fields Too Large", limits_);
        break;
      }
      if (h == Head::HasBody) {
        refuse(sock, 413, "Content Too Large", limits_);
        break;
      }
      if (h == Head::Gone) break;
      strm.Serve(&buf, len);
      bool closed = false;
      // Tells the library to close after this answer: by default at i = 99, the hundredth request.
      const bool last = i + 1 == limits_.maxRequestsPerConnection;
      served = process_request(strm, last, closed, [](httplib::Request&) {});
      // Only now, since strm reads from buf; what remains is the start of the next request,
      // already received.
      buf.erase(0, len);
      if (!served || closed) break;
    }
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return served;
}

}  // namespace corvane::ops
