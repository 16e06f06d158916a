// One STOMP 1.2 connection: CONNECT with a login or a client certificate,
// heart-beats both ways (a broker that falls silent is noticed), SEND, and
// reading the broker's frames. It runs over a byte stream: TCP or verified
// TLS to a broker, or a test's fake. Not thread-safe: one thread owns a
// connection.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "stomp/frame.h"
#include "common/error.h"
#include "common/url.h"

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
  // Once requested, every wait of the connection (the dial, the handshakes,
  // a write waiting for room, a read) ends at once with an error: how a
  // publisher that must stop cuts a broker that no longer reads.
  std::stop_token cancel;
};

// The bytes under a connection.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Writes all of `bytes`: an error when the peer is gone, takes nothing for
  // too long, or the wait is cancelled.
  virtual Status Write(std::string_view bytes) = 0;
  // Up to `n` bytes, waiting at most `wait` for the first: 0 when none came,
  // an error when the peer closed the stream or it broke.
  virtual Result<size_t> Read(char* buf, size_t n, std::chrono::milliseconds wait) = 0;
  // Ends the stream in both directions.
  virtual void Shutdown() = 0;
};

// A TCP connection to `url` (its host and port), with TLS when asked: the
// broker's chain against the system's trust store, which SSL_CERT_FILE can
// point elsewhere, and its name against the host; SNI sent.
Result<std::unique_ptr<ByteStream>> DialStomp(const common::Url& url, const StompOptions& opts);

class StompConnection;

// Sends CONNECT over `stream` and waits for CONNECTED. An ERROR answer is
// the error, with its message.
Result<std::unique_ptr<StompConnection>> OpenStompConnection(std::unique_ptr<ByteStream> stream,
                                                             const StompOptions& opts);

// DialStomp, then OpenStompConnection.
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
  // Closes without a word more: after a DISCONNECT the caller sent and
  // whose receipt it read itself.
  void Close();

 private:
  friend Result<std::unique_ptr<StompConnection>> OpenStompConnection(std::unique_ptr<ByteStream> stream,
                                                                      const StompOptions& opts);
  explicit StompConnection(std::unique_ptr<ByteStream> stream) : stream_(std::move(stream)) {}
  Status writeAll(std::string_view bytes);
  void heartBeatIfDue();

  std::unique_ptr<ByteStream> stream_;
  FrameDecoder decoder_;
  std::chrono::milliseconds sendEvery_{0};   // 0: no heart-beats to send
  std::chrono::milliseconds expectEvery_{0}; // 0: none expected
  std::chrono::steady_clock::time_point lastSent_{}, lastHeard_{};
};

}  // namespace corvane::stomp
