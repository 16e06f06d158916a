#include "stomp/connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace corvane::stomp {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A cancelled wait is noticed within this.
constexpr milliseconds kCancelSlice{100};
// A broker that stops reading (a memory alarm) must not hold a writer for
// ever: each wait for room is bounded.
constexpr milliseconds kWriteWait{30000};
constexpr int kPollCancelled = -2;

const char* const kCancelledText = "STOMP connection cancelled: the publisher is stopping";

std::string sslReason(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// poll() on one descriptor for up to `timeout`, looking at `cancel` between
// slices: > 0 ready, 0 timed out, -1 failed (errno), kPollCancelled.
int pollFor(int fd, short events, milliseconds timeout, const std::stop_token& cancel) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (cancel.stop_requested()) return kPollCancelled;
    auto left = std::max(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()), milliseconds(0));
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min(left, kCancelSlice).count()));
    if (rc != 0) return rc;
    if (left <= kCancelSlice) return 0;
  }
}

// A TCP connection to host:port within the time-out, non-blocking after.
Result<int> dialTCP(const std::string& host, const std::string& port, milliseconds timeout,
                    const std::stop_token& cancel) {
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
      rc = pollFor(fd, POLLOUT, timeout, cancel);
      if (rc == kPollCancelled) {
        ::close(fd);
        freeaddrinfo(res);
        return Error(kCancelledText);
      }
      if (rc > 0) {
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

// A socket, with TLS over it when there is an SSL object.
class socketStream final : public ByteStream {
 public:
  socketStream(int fd, std::stop_token cancel) : fd_(fd), cancel_(std::move(cancel)) {}
  ~socketStream() override {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }

  Status handshake(const common::Url& url, const StompOptions& opts);

  Status Write(std::string_view bytes) override {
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
            int p = pollFor(fd_, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), kWriteWait, cancel_);
            if (p == kPollCancelled) return Error(kCancelledText);
            if (p == 0) return Error("STOMP write timed out");
            continue;
          }
          return Error("STOMP write failed: " + sslReason("connection lost"));
        }
      } else {
        n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN) {
            int p = pollFor(fd_, POLLOUT, kWriteWait, cancel_);
            if (p == kPollCancelled) return Error(kCancelledText);
            if (p == 0) return Error("STOMP write timed out");
            continue;
          }
          return Error(std::string("STOMP write failed: ") + std::strerror(errno));
        }
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }

  Result<size_t> Read(char* buf, size_t n, milliseconds wait) override {
    if (ssl_ != nullptr && SSL_pending(ssl_) > 0) wait = milliseconds(0);
    int rc = pollFor(fd_, POLLIN, wait, cancel_);
    if (rc == kPollCancelled) return Error(kCancelledText);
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

  void Shutdown() override {
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  int fd_;
  std::stop_token cancel_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

Status socketStream::handshake(const common::Url& url, const StompOptions& opts) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (ctx_ == nullptr) return Error("failed to connect using TLS: " + sslReason("no TLS context"));
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  if (SSL_CTX_set_default_verify_paths(ctx_) != 1) {
    return Error("failed to connect using TLS: cannot load the system's trusted certificates");
  }
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  if (!opts.certFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx_, opts.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, opts.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx_) != 1) {
      return Error("failed to connect using TLS: client certificate: " + sslReason("unusable"));
    }
  }
  ssl_ = SSL_new(ctx_);
  std::string name = url.Hostname();
  SSL_set_tlsext_host_name(ssl_, name.c_str());
  SSL_set1_host(ssl_, name.c_str());
  SSL_set_fd(ssl_, fd_);
  const auto deadline = Clock::now() + opts.connectTimeout;
  for (;;) {
    int rc = SSL_connect(ssl_);
    if (rc == 1) return Ok();
    int err = SSL_get_error(ssl_, rc);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      long v = SSL_get_verify_result(ssl_);
      std::string why = v != X509_V_OK ? std::string("certificate verify failed: ") + X509_verify_cert_error_string(v)
                                       : sslReason("handshake failed");
      return Error("failed to connect using TLS: " + why);
    }
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Error("failed to connect using TLS: handshake timed out");
    if (pollFor(fd_, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), left, cancel_) ==
        kPollCancelled) {
      return Error(kCancelledText);
    }
  }
}

milliseconds parseHeartBeat(const std::string* v, bool first) {
  if (v == nullptr) return milliseconds(0);
  auto comma = v->find(',');
  if (comma == std::string::npos) return milliseconds(0);
  try {
    return milliseconds(std::stoll(first ? v->substr(0, comma) : v->substr(comma + 1)));
  } catch (...) {
    return milliseconds(0);
  }
}

}  // namespace

Result<std::unique_ptr<ByteStream>> DialStomp(const common::Url& url, const StompOptions& opts) {
  auto fd = dialTCP(url.host, url.port, opts.connectTimeout, opts.cancel);
  if (!fd) return fd.error();
  auto s = std::make_unique<socketStream>(*fd, opts.cancel);
  if (opts.tls) {
    if (Status st = s->handshake(url, opts); !st) return st.error();
  }
  return std::unique_ptr<ByteStream>(std::move(s));
}

Result<std::unique_ptr<StompConnection>> NewStompConnection(const common::Url& url, const StompOptions& opts) {
  auto stream = DialStomp(url, opts);
  if (!stream) return stream.error();
  return OpenStompConnection(std::move(*stream), opts);
}

Result<std::unique_ptr<StompConnection>> OpenStompConnection(std::unique_ptr<ByteStream> stream,
                                                             const StompOptions& opts) {
  std::unique_ptr<StompConnection> c(new StompConnection(std::move(stream)));
  StompFrame connect{"CONNECT", {{"accept-version", "1.2"}, {"host", opts.vhost}}, {}};
  if (!opts.login.empty()) connect.headers.emplace_back("login", opts.login);
  if (!opts.passcode.empty()) connect.headers.emplace_back("passcode", opts.passcode);
  const std::string hb = std::to_string(opts.heartBeat.count());
  connect.headers.emplace_back("heart-beat", hb + "," + hb);
  if (auto s = c->Send(connect); !s) return s.error();

  const auto deadline = Clock::now() + opts.connectTimeout;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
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
      return Error("STOMP broker refused the connection: " + ErrorFrameText(**f, "ERROR"));
    }
  }
}

StompConnection::~StompConnection() = default;

Status StompConnection::writeAll(std::string_view bytes) {
  if (Status s = stream_->Write(bytes); !s) return s;
  lastSent_ = Clock::now();
  return Ok();
}

Status StompConnection::Send(const StompFrame& f) { return writeAll(EncodeFrame(f)); }

void StompConnection::heartBeatIfDue() {
  if (sendEvery_.count() > 0 && Clock::now() - lastSent_ >= sendEvery_) (void)writeAll("\n");
}

Result<std::optional<StompFrame>> StompConnection::Read(milliseconds wait) {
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
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() < 0) return std::optional<StompFrame>();
    if (sendEvery_.count() > 0) left = std::min(left, sendEvery_);
    auto n = stream_->Read(buf, sizeof buf, left);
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
    auto r = Read(milliseconds(1000));
    if (!r) s = r.error();
  }
  stream_->Shutdown();
  return s;
}

void StompConnection::Close() { stream_->Shutdown(); }

}  // namespace corvane::stomp
