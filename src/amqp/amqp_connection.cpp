#include "amqp/amqp_connection.h"

#include <poll.h>
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <type_traits>
#include <mutex>

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace corvane::amqp {
namespace {

timeval toTimeval(std::chrono::milliseconds d) {
  if (d.count() < 0) d = std::chrono::milliseconds(0);
  return timeval{static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>(d.count() % 1000 * 1000)};
}

amqp_bytes_t bytes(std::string_view s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

std::string text(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

amqp_table_entry_t boolEntry(const char* key, bool v) {
  amqp_table_entry_t e{};
  e.key = amqp_cstring_bytes(key);
  e.value.kind = AMQP_FIELD_KIND_BOOLEAN;
  e.value.value.boolean = v;
  return e;
}

// Why the broker's certificate was refused, in OpenSSL's words ("self-signed
// certificate in certificate chain"); rabbitmq-c reports only that it was.
thread_local std::string tlsVerifyReason;

int noteVerifyFailure(int ok, X509_STORE_CTX* ctx) {
  if (!ok && tlsVerifyReason.empty()) {
    tlsVerifyReason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  }
  return ok;
}

// The oldest queued OpenSSL error, which says why a handshake failed
// ("certificate verify failed"); empty when there is none.
std::string takeTlsReason() {
  unsigned long e = ERR_get_error();
  std::string reason;
  if (e != 0) {
    const char* r = ERR_reason_error_string(e);
    if (r != nullptr) reason = r;
  }
  ERR_clear_error();
  return reason;
}

// rabbitmq-c's socket v-table (amqp_socket_class_t). The library keeps it
// private, but every socket it makes begins with a pointer to one, in this
// layout from 0.8 to 0.15.
struct SocketClass {
  ssize_t (*send)(void*, const void*, size_t, int);
  ssize_t (*recv)(void*, void*, size_t, int);
  int (*open)(void*, const char*, int, const timeval*);
  int (*close)(void*, int);
  int (*getSockfd)(void*);
  void (*destroy)(void*);
};
struct SocketBase {
  const SocketClass* klass;
};
static_assert(AMQP_VERSION_MAJOR == 0 && AMQP_VERSION_MINOR >= 8 && AMQP_VERSION_MINOR <= 15,
              "check the socket v-table layout against this rabbitmq-c");

// What a socket read returns for "nothing to read now"
// (AMQP_PRIVATE_STATUS_SOCKET_NEEDREAD).
constexpr ssize_t kNeedRead = -0x1301;

// The most bytes one Next takes from the socket.
constexpr size_t kReadShareBytes = 64 * 1024;

}  // namespace

// rabbitmq-c's frame wait consumes heartbeats in a loop that ends only at
// another frame or an empty socket, so a peer that sends nothing but
// heartbeats, without pause, would keep Next inside it for ever. The socket's
// reads therefore go through this share: once a Next has read its bytes, the
// socket says it has nothing more, and the library, polling an fd that never
// becomes readable in the socket's place, returns "no frame yet".
struct ReadShare {
  SocketClass table;  // first: the socket's v-table pointer points here
  const SocketClass* original = nullptr;
  int idleFd = -1;  // an eventfd never written
  bool limited = false;
  size_t left = 0;
  bool spent = false;

  ReadShare() : idleFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~ReadShare() {
    if (idleFd >= 0) ::close(idleFd);
  }
  ReadShare(const ReadShare&) = delete;
  ReadShare& operator=(const ReadShare&) = delete;

  static ReadShare& of(void* socket) {
    // The v-table is the first member of a standard-layout ReadShare.
    return *reinterpret_cast<ReadShare*>(const_cast<SocketClass*>(static_cast<SocketBase*>(socket)->klass));
  }

  static ssize_t recv(void* socket, void* buf, size_t len, int flags) {
    ReadShare& r = of(socket);
    if (!r.limited) return r.original->recv(socket, buf, len, flags);
    if (r.left == 0) {
      r.spent = true;
      return kNeedRead;
    }
    ssize_t n = r.original->recv(socket, buf, std::min(len, r.left), flags);
    if (n > 0) r.left -= static_cast<size_t>(n);
    return n;
  }

  static int getSockfd(void* socket) {
    ReadShare& r = of(socket);
    return r.spent ? r.idleFd : r.original->getSockfd(socket);
  }

  // Puts the share between the library and `socket`.
  Status install(amqp_socket_t* socket) {
    if (idleFd < 0) return Error("cannot create an eventfd for the connection");
    auto* base = reinterpret_cast<SocketBase*>(socket);
    original = base->klass;
    table = *original;
    table.recv = &ReadShare::recv;
    table.getSockfd = &ReadShare::getSockfd;
    base->klass = &table;
    return Ok();
  }
};
static_assert(std::is_standard_layout_v<ReadShare>);

std::string BrokerCloseText(uint16_t code, std::string_view text) {
  return fmt::format("Exception ({}) Reason: {:?}", code, text);
}

Result<std::unique_ptr<AmqpConnection>> NewAmqpConnection(const ConnectionSettings& settings,
                                                          const DialOptions& options) {
  // A broker that goes away mid-write must give us an error, not a signal
  // that ends the process; rabbitmq-c's TLS writes do not ask for that.
  static std::once_flag ignorePipe;
  std::call_once(ignorePipe, [] { std::signal(SIGPIPE, SIG_IGN); });

  std::unique_ptr<AmqpConnection> c(new AmqpConnection());
  c->redacted_ = settings.redacted;
  c->rpcTimeout_ = options.rpcTimeout;
  c->conn_ = amqp_new_connection();
  if (c->conn_ == nullptr) return Error("out of memory creating an AMQP connection");

  amqp_socket_t* sock = nullptr;
  if (settings.tls) {
    sock = amqp_ssl_socket_new(c->conn_);
    if (sock == nullptr) return Error("cannot create a TLS socket");
    // The broker must prove who it is: its chain against the system's
    // trust store (SSL_CERT_FILE and SSL_CERT_DIR can point elsewhere), and
    // its name against the host we asked for. There is no switch to skip it.
    auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(sock));
    if (ctx == nullptr || SSL_CTX_set_default_verify_paths(ctx) != 1) {
      takeTlsReason();
      return Error("cannot load the system's trusted certificates");
    }
    X509_STORE_set_verify_cb(SSL_CTX_get_cert_store(ctx), noteVerifyFailure);
    amqp_ssl_socket_set_verify_peer(sock, 1);
    amqp_ssl_socket_set_verify_hostname(sock, 1);
  } else {
    sock = amqp_tcp_socket_new(c->conn_);
    if (sock == nullptr) return Error("cannot create a socket");
  }
  c->share_ = std::make_unique<ReadShare>();
  if (Status s = c->share_->install(sock); !s) return s.error();

  ERR_clear_error();
  tlsVerifyReason.clear();
  timeval connectTv = toTimeval(options.connectTimeout);
  int status = amqp_socket_open_noblock(sock, settings.host.c_str(), settings.port, &connectTv);
  if (status != AMQP_STATUS_OK) {
    std::string reason = settings.tls ? takeTlsReason() : std::string();
    if (settings.tls && !tlsVerifyReason.empty()) reason = tlsVerifyReason;
    std::string msg = fmt::format("cannot connect to {}: {}", settings.redacted, amqp_error_string2(status));
    if (!reason.empty()) msg += fmt::format(" ({})", reason);
    c->closed_ = true;
    return Error(std::move(msg));
  }
  c->fd_ = amqp_get_sockfd(c->conn_);

  timeval loginTv = toTimeval(options.loginTimeout);
  amqp_set_handshake_timeout(c->conn_, &loginTv);

  // rabbitmq-c announces only some of what it can handle; the broker sends
  // connection.blocked and basic.cancel only to clients that say they
  // understand them.
  amqp_table_entry_t caps[] = {
      boolEntry("authentication_failure_close", true), boolEntry("exchange_exchange_bindings", true),
      boolEntry("publisher_confirms", true),           boolEntry("basic.nack", true),
      boolEntry("connection.blocked", true),           boolEntry("consumer_cancel_notify", true),
  };
  amqp_table_entry_t props[2]{};
  props[0].key = amqp_cstring_bytes("connection_name");
  props[0].value.kind = AMQP_FIELD_KIND_UTF8;
  props[0].value.value.bytes = bytes(options.connectionName);
  props[1].key = amqp_cstring_bytes("capabilities");
  props[1].value.kind = AMQP_FIELD_KIND_TABLE;
  props[1].value.value.table = amqp_table_t{static_cast<int>(std::size(caps)), caps};
  amqp_table_t table{2, props};

  amqp_rpc_reply_t r = amqp_login_with_properties(
      c->conn_, settings.vhost.c_str(), AMQP_DEFAULT_MAX_CHANNELS, AMQP_DEFAULT_FRAME_SIZE,
      static_cast<int>(options.heartbeat.count()), &table, AMQP_SASL_METHOD_PLAIN,
      settings.user.c_str(), settings.password.c_str());
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    Error e = c->rpcError(fmt::format("login to {} failed", settings.redacted), r);
    c->closed_ = true;
    return e;
  }
  timeval rpcTv = toTimeval(options.rpcTimeout);
  amqp_set_rpc_timeout(c->conn_, &rpcTv);
  return c;
}

AmqpConnection::~AmqpConnection() {
  if (conn_ == nullptr) return;
  {
    std::lock_guard lock(fdMu_);
    fd_ = -1;
  }
  amqp_destroy_connection(conn_);
}

void AmqpConnection::Interrupt() {
  std::lock_guard lock(fdMu_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

Error AmqpConnection::lost(std::string_view what, int status) {
  closed_ = true;
  return Error(fmt::format("{}: {}", what, amqp_error_string2(status)));
}

Error AmqpConnection::rpcError(std::string_view what) { return rpcError(what, amqp_get_rpc_reply(conn_)); }

Error AmqpConnection::rpcError(std::string_view what, const amqp_rpc_reply_t_& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return Error(fmt::format("{}: no reply", what));
    case AMQP_RESPONSE_NONE:
      closed_ = true;
      return Error(fmt::format("{}: the reply is missing", what));
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      // Time-outs and socket errors leave the connection in an unknown
      // state; it is not used again.
      return lost(what, r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      break;
  }
  if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
    std::string t = BrokerCloseText(m->reply_code, text(m->reply_text));
    IgnoreFailure(SendConnectionCloseOk(), "the connection is closed either way, and the broker's reason is the error");
    closed_ = true;
    return Error(fmt::format("{}: {}", what, t));
  }
  if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
    return Error(fmt::format("{}: {}", what, BrokerCloseText(m->reply_code, text(m->reply_text))));
  }
  return Error(fmt::format("{}: unexpected reply {:#x}", what, r.reply.id));
}

Status AmqpConnection::OpenChannel(uint16_t channel) {
  if (amqp_channel_open(conn_, channel) == nullptr) {
    Error e = rpcError("cannot open a channel");
    // The broker closed the channel while refusing it: acknowledge that, so
    // the number can be used again.
    if (!closed_) IgnoreFailure(SendChannelCloseOk(channel), "the refusal is the error to report");
    return e;
  }
  return Ok();
}

Status AmqpConnection::ConfirmSelect(uint16_t channel) {
  if (amqp_confirm_select(conn_, channel) == nullptr) {
    Error e = rpcError("cannot put the channel in confirm mode");
    if (!closed_) IgnoreFailure(SendChannelCloseOk(channel), "the refusal is the error to report");
    return e;
  }
  return Ok();
}

Status AmqpConnection::Qos(uint16_t channel, uint16_t prefetchCount) {
  if (amqp_basic_qos(conn_, channel, 0, prefetchCount, 0) == nullptr) {
    Error e = rpcError("cannot set the prefetch count");
    if (!closed_) IgnoreFailure(SendChannelCloseOk(channel), "the refusal is the error to report");
    return e;
  }
  return Ok();
}

Status AmqpConnection::DeclareQueuePassive(uint16_t channel, std::string_view queue) {
  if (amqp_queue_declare(conn_, channel, bytes(queue), 1, 1, 0, 0, amqp_empty_table) == nullptr) {
    Error e = rpcError("cannot declare the queue");
    if (!closed_) IgnoreFailure(SendChannelCloseOk(channel), "the refusal is the error to report");
    return e;
  }
  return Ok();
}

Status AmqpConnection::Consume(uint16_t channel, std::string_view queue) {
  if (amqp_basic_consume(conn_, channel, bytes(queue), amqp_empty_bytes, 0, 0, 0, amqp_empty_table) ==
      nullptr) {
    Error e = rpcError("cannot start consuming");
    if (!closed_) IgnoreFailure(SendChannelCloseOk(channel), "the refusal is the error to report");
    return e;
  }
  return Ok();
}

Status AmqpConnection::Ack(uint16_t channel, uint64_t deliveryTag, bool multiple) {
  int status = amqp_basic_ack(conn_, channel, deliveryTag, multiple ? 1 : 0);
  if (status != AMQP_STATUS_OK) return lost("ack failed", status);
  return Ok();
}

Status AmqpConnection::Reject(uint16_t channel, uint64_t deliveryTag) {
  int status = amqp_basic_nack(conn_, channel, deliveryTag, 0, 0);
  if (status != AMQP_STATUS_OK) return lost("nack failed", status);
  return Ok();
}

Status AmqpConnection::SendHeartbeat() {
  if (closed_) return Error("the connection is closed");
  amqp_frame_t f{};
  f.frame_type = AMQP_FRAME_HEARTBEAT;
  f.channel = 0;
  int status = amqp_send_frame(conn_, &f);
  if (status != AMQP_STATUS_OK) return lost("heartbeat failed", status);
  return Ok();
}

Status AmqpConnection::Publish(uint16_t channel, std::string_view exchange, std::string_view routingKey,
                               std::string_view body, const PublishProperties& props) {
  amqp_basic_properties_t p{};
  p._flags = AMQP_BASIC_CONTENT_TYPE_FLAG;
  p.content_type = bytes(props.contentType);
  if (props.persistent) {
    p._flags |= AMQP_BASIC_DELIVERY_MODE_FLAG;
    p.delivery_mode = 2;
  }
  int status = amqp_basic_publish(conn_, channel, bytes(exchange), bytes(routingKey), props.mandatory ? 1 : 0, 0, &p,
                                  bytes(body));
  if (status != AMQP_STATUS_OK) return lost("publish failed", status);
  return Ok();
}

Status AmqpConnection::SendChannelClose(uint16_t channel) {
  amqp_channel_close_t m{};
  m.reply_code = AMQP_REPLY_SUCCESS;
  m.reply_text = amqp_cstring_bytes("closed by the client");
  int status = amqp_send_method(conn_, channel, AMQP_CHANNEL_CLOSE_METHOD, &m);
  if (status != AMQP_STATUS_OK) return lost("cannot close the channel", status);
  return Ok();
}

Status AmqpConnection::SendChannelCloseOk(uint16_t channel) {
  amqp_channel_close_ok_t m{};
  int status = amqp_send_method(conn_, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &m);
  if (status != AMQP_STATUS_OK) return lost("cannot answer the channel's close", status);
  return Ok();
}

Status AmqpConnection::SendConnectionCloseOk() {
  amqp_connection_close_ok_t m{};
  int status = amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &m);
  closed_ = true;
  if (status != AMQP_STATUS_OK) return Error(fmt::format("cannot answer the connection's close: {}", amqp_error_string2(status)));
  return Ok();
}

Status AmqpConnection::Close() {
  if (closed_) return Error("the connection is already closed");
  amqp_rpc_reply_t r = amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
  Status result = r.reply_type == AMQP_RESPONSE_NORMAL ? Ok() : Status(rpcError("cannot close the connection", r));
  closed_ = true;
  return result;
}

bool AmqpConnection::Buffered() const {
  return shareSpent_ || amqp_data_in_buffer(conn_) || amqp_frames_enqueued(conn_);
}

bool AmqpConnection::HasRoomFor(size_t bytes) const {
  if (fd_ < 0) return true;
  int queued = 0;
  int sndbuf = 0;
  socklen_t len = sizeof sndbuf;
  if (::ioctl(fd_, SIOCOUTQ, &queued) != 0 || ::getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len) != 0) {
    return true;  // nothing to judge by: write, as before
  }
  // An empty queue takes any message, or one larger than the buffer could
  // never go. Otherwise half the buffer: the kernel counts its own overhead
  // against it too, and a heartbeat must always fit.
  if (queued <= 0) return true;
  return static_cast<size_t>(queued) + bytes + kPublishOverhead <= static_cast<size_t>(sndbuf) / 2;
}

void AmqpConnection::WaitReadable(int wakeFd, std::chrono::milliseconds wait) const {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  ::poll(fds, wakeFd >= 0 ? 2 : 1, static_cast<int>(wait.count()));
}

Result<FrameEvent> AmqpConnection::Next(std::chrono::milliseconds wait) {
  auto ev = nextNow();
  if (!ev || ev->kind != FrameEvent::Kind::None || wait.count() <= 0) return ev;
  WaitReadable(-1, wait);
  return nextNow();
}

Result<FrameEvent> AmqpConnection::nextNow() {
  if (closed_) return Error("the connection is closed");
  amqp_frame_t f;
  timeval tv{0, 0};
  share_->limited = true;
  share_->left = kReadShareBytes;
  int status = amqp_simple_wait_frame_noblock(conn_, &f, &tv);
  shareSpent_ = share_->spent;
  share_->limited = false;
  share_->spent = false;
  FrameEvent ev;
  // rabbitmq-c times the broker's heartbeats from every byte it reads, so a
  // broker silent for two intervals shows here as a heartbeat time-out.
  if (status == AMQP_STATUS_TIMEOUT) return ev;
  if (status != AMQP_STATUS_OK) return lost("connection lost", status);
  ev.channel = f.channel;
  ev.kind = FrameEvent::Kind::Other;
  if (f.frame_type == AMQP_FRAME_HEADER) {
    ev.kind = FrameEvent::Kind::ContentHeader;
    ev.bodySize = f.payload.properties.body_size;
  } else if (f.frame_type == AMQP_FRAME_BODY) {
    // One frame at a time (at most the negotiated frame size), so a caller
    // can refuse a huge body without holding it whole.
    ev.kind = FrameEvent::Kind::ContentBody;
    ev.text = text(f.payload.body_fragment);
  } else if (f.frame_type == AMQP_FRAME_METHOD) {
    void* d = f.payload.method.decoded;
    switch (f.payload.method.id) {
      case AMQP_BASIC_ACK_METHOD: {
        auto* m = static_cast<amqp_basic_ack_t*>(d);
        ev.kind = FrameEvent::Kind::Ack;
        ev.deliveryTag = m->delivery_tag;
        ev.multiple = m->multiple != 0;
        break;
      }
      case AMQP_BASIC_NACK_METHOD: {
        auto* m = static_cast<amqp_basic_nack_t*>(d);
        ev.kind = FrameEvent::Kind::Nack;
        ev.deliveryTag = m->delivery_tag;
        ev.multiple = m->multiple != 0;
        break;
      }
      case AMQP_BASIC_RETURN_METHOD: {
        auto* m = static_cast<amqp_basic_return_t*>(d);
        ev.kind = FrameEvent::Kind::Return;
        ev.replyCode = m->reply_code;
        ev.text = text(m->reply_text);
        break;
      }
      case AMQP_CHANNEL_CLOSE_METHOD: {
        auto* m = static_cast<amqp_channel_close_t*>(d);
        ev.kind = FrameEvent::Kind::ChannelClose;
        ev.replyCode = m->reply_code;
        ev.text = text(m->reply_text);
        break;
      }
      case AMQP_BASIC_DELIVER_METHOD:
        ev.kind = FrameEvent::Kind::Deliver;
        ev.deliveryTag = static_cast<amqp_basic_deliver_t*>(d)->delivery_tag;
        break;
      case AMQP_BASIC_CANCEL_METHOD:
        ev.kind = FrameEvent::Kind::Cancel;
        break;
      case AMQP_CHANNEL_CLOSE_OK_METHOD:
        ev.kind = FrameEvent::Kind::ChannelCloseOk;
        break;
      case AMQP_CONNECTION_CLOSE_METHOD: {
        auto* m = static_cast<amqp_connection_close_t*>(d);
        ev.kind = FrameEvent::Kind::ConnectionClose;
        ev.replyCode = m->reply_code;
        ev.text = text(m->reply_text);
        break;
      }
      case AMQP_CONNECTION_BLOCKED_METHOD:
        ev.kind = FrameEvent::Kind::Blocked;
        ev.text = text(static_cast<amqp_connection_blocked_t*>(d)->reason);
        break;
      case AMQP_CONNECTION_UNBLOCKED_METHOD:
        ev.kind = FrameEvent::Kind::Unblocked;
        break;
      default:
        break;
    }
  }
  amqp_maybe_release_buffers(conn_);
  return ev;
}

}  // namespace corvane::amqp
