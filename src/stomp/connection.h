// One STOMP 1.2 connection over TCP or verified TLS: CONNECT with login or a
// client certificate, heart-beats both ways (a broker that falls silent is
// noticed), SEND, and reading the broker's frames. Not thread-safe: one
// thread owns a connection.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "stomp/frame.h"
#include "common/error.h"
#include "common/url.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace corvane::stomp {

struct StompOptions {
  std::string login;     // sent when not empty (plain connections)
  std::string passcode;  // never logged
  std::string vhost = "/";
  bool tls = false;
  std::string certFile;  // client certificate chain (PEM); with keyFile
  std::string keyFile;
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds heartBeat{10000};  // what we offer and ask for
};

class StompConnection;

// Dials `url` (its host and port), handshakes TLS when asked (the broker's
// chain against the system's trust store, which SSL_CERT_FILE can point
// elsewhere, and its name against the host; SNI sent), and sends CONNECT. An
// ERROR answer is the error, with its message.
Result<std::unique_ptr<StompConnection>> NewStompConnection(const common::Url& url,
                                                            const StompOptions& opts);

class StompConnection {
 public:
  ~StompConnection();
  StompConnection(const StompConnection&) = delete;
  StompConnection& operator=(const StompConnection&) = delete;

  Status Send(const StompFrame& f);
  // Frames already encoded (EncodeFrame), several at once.
  Status SendRaw(std::string_view frames) { return writeAll(frames); }
  // The next frame within `wait`, nullopt when none came. Sends a heart-beat
  // when we have been quiet too long; a broker silent for two of its
  // heart-beat intervals is an error. An ERROR frame is returned as a frame.
  Result<std::optional<StompFrame>> Read(std::chrono::milliseconds wait);
  // DISCONNECT and close.
  Status Disconnect();

 private:
  friend Result<std::unique_ptr<StompConnection>> NewStompConnection(const common::Url& url,
                                                                     const StompOptions& opts);
  StompConnection() = default;
  Status writeAll(std::string_view bytes);
  Result<size_t> readSome(char* buf, size_t n, std::chrono::milliseconds wait);
  void heartBeatIfDue();

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  FrameDecoder decoder_;
  std::chrono::milliseconds sendEvery_{0};   // 0: no heart-beats to send
  std::chrono::milliseconds expectEvery_{0}; // 0: none expected
  std::chrono::steady_clock::time_point lastSent_{}, lastHeard_{};
};

}  // namespace corvane::stomp
