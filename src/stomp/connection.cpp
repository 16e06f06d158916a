#include "stomp/connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace corvane::stomp {

namespace {

using Clock = std::chrono::steady_clock;

std::string sslReason(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// A TCP connection to host:port within the time-out, non-blocking after.
Result<int> dialTCP(const std::string& host, const std::string& port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  std::string h = host;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (int rc = getaddrinfo(h.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Error::Format("dial tcp {}:{}: {}", host, port, gai_strerror(rc));
  }
  std::string lastErr = "no address";
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
      if (rc == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        rc = err == 0 ? 0 : -1;
        errno = err;
      } else {
        const int e = rc == 0 ? ETIMEDOUT : errno;
        rc = -1;
        errno = e;
      }
    }
    if (rc == 0) {
      freeaddrinfo(res);
      return fd;
    }
    lastErr = std::strerror(errno);
    ::close(fd);
  }
  freeaddrinfo(res);
  return Error::Format("dial tcp {}:{}: {}", host, port, lastErr);
}

std::chrono::milliseconds parseHeartBeat(const std::string* v, bool first) {
  if (v == nullptr) return std::chrono::milliseconds(0);
  auto comma = v->find(',');
  if (comma == std::string::npos) return std::chrono::milliseconds(0);
  try {
    return std::chrono::milliseconds(std::stoll(first ? v->substr(0, comma) : v->substr(comma + 1)));
  } catch (...) {
    return std::chrono::milliseconds(0);
  }
}

}  // namespace

Result<std::unique_ptr<StompConnection>> NewStompConnection(const common::Url& url, const StompOptions& opts) {
  std::unique_ptr<StompConnection> c(new StompConnection());
  auto fd = dialTCP(url.host, url.port, opts.connectTimeout);
  if (!fd) return fd.error();
  c->fd_ = *fd;

  if (opts.tls) {
    c->ctx_ = SSL_CTX_new(TLS_client_method());
    if (c->ctx_ == nullptr) return Error("failed to connect using TLS: " + sslReason("no TLS context"));
    SSL_CTX_set_min_proto_version(c->ctx_, TLS1_2_VERSION);
    if (SSL_CTX_set_default_verify_paths(c->ctx_) != 1) {
      return Error("failed to connect using TLS: cannot load the system's trusted certificates");
    }
    SSL_CTX_set_verify(c->ctx_, SSL_VERIFY_PEER, nullptr);
    if (!opts.certFile.empty()) {
      if (SSL_CTX_use_certificate_chain_file(c->ctx_, opts.certFile.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(c->ctx_, opts.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
          SSL_CTX_check_private_key(c->ctx_) != 1) {
        return Error("failed to connect using TLS: client certificate: " + sslReason("unusable"));
      }
    }
    c->ssl_ = SSL_new(c->ctx_);
    std::string name = url.Hostname();
    SSL_set_tlsext_host_name(c->ssl_, name.c_str());
    SSL_set1_host(c->ssl_, name.c_str());
    SSL_set_fd(c->ssl_, c->fd_);
    const auto deadline = Clock::now() + opts.connectTimeout;
    for (;;) {
      int rc = SSL_connect(c->ssl_);
      if (rc == 1) break;
      int err = SSL_get_error(c->ssl_, rc);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        long v = SSL_get_verify_result(c->ssl_);
        std::string why = v != X509_V_OK ? std::string("certificate verify failed: ") + X509_verify_cert_error_string(v)
                                         : sslReason("handshake failed");
        return Error("failed to connect using TLS: " + why);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Error("failed to connect using TLS: handshake timed out");
      pollfd p{c->fd_, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
  }

  StompFrame connect{"CONNECT", {{"accept-version", "1.2"}, {"host", opts.vhost}}, {}};
  if (!opts.login.empty()) connect.headers.emplace_back("login", opts.login);
  if (!opts.passcode.empty()) connect.headers.emplace_back("passcode", opts.passcode);
  const std::string hb = std::to_string(opts.heartBeat.count());
  connect.headers.emplace_back("heart-beat", hb + "," + hb);
  if (auto s = c->Send(connect); !s) return s.error();

  const auto deadline = Clock::now() + opts.connectTimeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Error("no CONNECTED from the STOMP broker");
    auto f = c->Read(left);
    if (!f) return f.error();
    if (!*f) continue;
    if ((*f)->command == "CONNECTED") {
      // Each side sends at the slower of what it offers and the other wants.
      auto sx = parseHeartBeat((*f)->Header("heart-beat"), true);
      auto sy = parseHeartBeat((*f)->Header("heart-beat"), false);
      if (opts.heartBeat.count() > 0 && sy.count() > 0) c->sendEvery_ = std::max(opts.heartBeat, sy);
      if (opts.heartBeat.count() > 0 && sx.count() > 0) c->expectEvery_ = std::max(opts.heartBeat, sx);
      return c;
    }
    if ((*f)->command == "ERROR") {
      const std::string* m = (*f)->Header("message");
      std::string text = m ? *m : std::string("ERROR");
      if (!(*f)->body.empty()) text += ": " + (*f)->body.substr(0, 300);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      return Error("STOMP broker refused the connection: " + text);
    }
  }
}

StompConnection::~StompConnection() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

Status StompConnection::writeAll(std::string_view bytes) {
  // A broker that stops reading (a memory alarm) must not hold a writer for
  // ever: each wait for room is bounded.
  constexpr int kWriteWaitMs = 30000;
  while (!bytes.empty()) {
    ssize_t n;
    if (ssl_ != nullptr) {
      size_t written = 0;
      int rc = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written);
      if (rc == 1) {
        n = static_cast<ssize_t>(written);
      } else {
        int err = SSL_get_error(ssl_, rc);
        if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
          pollfd p{fd_, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
          if (::poll(&p, 1, kWriteWaitMs) == 0) return Error("STOMP write timed out");
          continue;
        }
        return Error("STOMP write failed: " + sslReason("connection lost"));
      }
    } else {
      n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          pollfd p{fd_, POLLOUT, 0};
          if (::poll(&p, 1, kWriteWaitMs) == 0) return Error("STOMP write timed out");
          continue;
        }
        return Error(std::string("STOMP write failed: ") + std::strerror(errno));
      }
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  lastSent_ = Clock::now();
  return Ok();
}

Status StompConnection::Send(const StompFrame& f) { return writeAll(EncodeFrame(f)); }

Result<size_t> StompConnection::readSome(char* buf, size_t n, std::chrono::milliseconds wait) {
  if (ssl_ != nullptr && SSL_pending(ssl_) > 0) wait = std::chrono::milliseconds(0);
  pollfd p{fd_, POLLIN, 0};
  int rc = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (rc < 0 && errno != EINTR) return Error(std::string("STOMP read failed: ") + std::strerror(errno));
  if (rc <= 0 && !(ssl_ != nullptr && SSL_pending(ssl_) > 0)) return size_t{0};
  if (ssl_ != nullptr) {
    size_t got = 0;
    int r = SSL_read_ex(ssl_, buf, n, &got);
    if (r == 1) return got;
    int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return size_t{0};
    if (err == SSL_ERROR_ZERO_RETURN) return Error("STOMP connection closed by the broker");
    return Error("STOMP read failed: " + sslReason("connection closed by the broker"));
  }
  ssize_t got = ::recv(fd_, buf, n, 0);
  if (got == 0) return Error("STOMP connection closed by the broker");
  if (got < 0) {
    if (errno == EAGAIN || errno == EINTR) return size_t{0};
    return Error(std::string("STOMP read failed: ") + std::strerror(errno));
  }
  return static_cast<size_t>(got);
}

void StompConnection::heartBeatIfDue() {
  if (sendEvery_.count() > 0 && Clock::now() - lastSent_ >= sendEvery_) (void)writeAll("\n");
}

Result<std::optional<StompFrame>> StompConnection::Read(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  if (lastHeard_ == Clock::time_point{}) lastHeard_ = Clock::now();
  char buf[16384];
  for (;;) {
    auto f = decoder_.Next();
    if (!f) return f.error();
    if (*f) return f;
    heartBeatIfDue();
    if (expectEvery_.count() > 0 && Clock::now() - lastHeard_ > 2 * expectEvery_) {
      return Error("no heart-beat from the STOMP broker");
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) return std::optional<StompFrame>();
    if (sendEvery_.count() > 0) left = std::min(left, sendEvery_);
    auto n = readSome(buf, sizeof buf, left);
    if (!n) return n.error();
    if (*n > 0) {
      lastHeard_ = Clock::now();
      decoder_.Feed(std::string_view(buf, *n));
    } else if (Clock::now() >= deadline) {
      return std::optional<StompFrame>();
    }
  }
}

Status StompConnection::Disconnect() {
  StompFrame f{"DISCONNECT", {{"receipt", "bye"}}, {}};
  Status s = Send(f);
  if (s) {
    // The broker's receipt says everything before it was handled; waiting
    // for it briefly is a courtesy, not a requirement.
    auto r = Read(std::chrono::milliseconds(1000));
    if (!r) s = r.error();
  }
  if (ssl_ != nullptr) SSL_shutdown(ssl_);
  ::shutdown(fd_, SHUT_RDWR);
  return s;
}

}  // namespace corvane::stomp
