#include "stomp/publisher.h"

#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "stomp/connection.h"
#include "common/channel.h"
#include "common/context.h"
#include "ops/log.h"
#include "ops/metrics.h"

namespace corvane::stomp {

namespace {

using Clock = std::chrono::steady_clock;

// The publisher of this process, for StopStomp.
struct Registry {
  std::mutex mu;
  common::Context ctx;
  bool stopping = false;
  int running = 0;
  std::condition_variable done;
};
Registry& registry() {
  static Registry r;
  return r;
}

class StompSession {
 public:
  StompSession(const config::Config& config, std::string topic, StompTimings timings, common::Context ctx)
      : username(config.StompUser),
        password(config.StompPassword),
        stompUrl(config.StompURL.value_or(common::Url{})),
        topic(std::move(topic)),
        timings(timings),
        ctx(std::move(ctx)) {
    opts.login = username;
    opts.passcode = password;
    opts.tls = config::StompUsesTLS(stompUrl);
    if (!config.StompCert.empty() && !config.StompCertKey.empty()) {
      opts.tls = true;
      // Loaded once now to say early what is wrong with it; a certificate
      // that does not load leaves a TLS session without a client
      // certificate, whose failures show as reconnect failures.
      if (auto s = checkCertificate(config.StompCert, config.StompCertKey); !s) {
        ops::Log().Error("Failed to load certificate: {}", s.error());
      } else {
        opts.certFile = config.StompCert;
        opts.keyFile = config.StompCertKey;
        // A client certificate is the login.
        opts.login.clear();
        opts.passcode.clear();
      }
    }
  }

  // Drops the connection and dials until a new one stands (or the stop).
  bool handleReconnect() {
    if (conn) {
      if (auto s = conn->Disconnect(); !s) ops::Log().Error("Error handling the disconnection: {}", s.error());
      conn.reset();
    }
    for (;;) {
      if (ctx.Done()) return false;
      auto c = GetStompConnection();
      if (c) {
        conn = std::move(*c);
        lastConnect = Clock::now();
        return true;
      }
      ops::Log().Error("Failed to reconnect, retrying: {}", c.error());
      if (!common::sleepCtx(ctx, timings.reconnectPause)) return false;
    }
  }

  Result<std::unique_ptr<StompConnection>> GetStompConnection() { return NewStompConnection(stompUrl, opts); }

  std::string username;
  std::string password;
  common::Url stompUrl;
  std::string topic;
  StompOptions opts;
  StompTimings timings;
  common::Context ctx;
  std::unique_ptr<StompConnection> conn;
  Clock::time_point lastConnect{};

 private:
  static Status checkCertificate(const std::string& cert, const std::string& key) {
    StompOptions probe;
    probe.certFile = cert;
    probe.keyFile = key;
    return loadClientCertificate(probe);
  }
  static Status loadClientCertificate(const StompOptions& o);
};

}  // namespace
}  // namespace corvane::stomp

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace corvane::stomp {
namespace {

Status StompSession::loadClientCertificate(const StompOptions& o) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return Error("no TLS context");
  Status s;
  if (SSL_CTX_use_certificate_chain_file(ctx, o.certFile.c_str()) != 1) {
    s = Error::Format("cannot read the certificate chain {}", o.certFile);
  } else if (SSL_CTX_use_PrivateKey_file(ctx, o.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    s = Error::Format("cannot read the private key {}", o.keyFile);
  } else if (SSL_CTX_check_private_key(ctx) != 1) {
    s = Error::Format("the private key {} does not match the certificate {}", o.keyFile, o.certFile);
  }
  ERR_clear_error();
  SSL_CTX_free(ctx);
  return s;
}

struct Sent {
  queue::MessageStruct msg;
  std::string receipt;
  Clock::time_point at;
};

// The publishing loop: the only user of the session.
class Publisher {
 public:
  Publisher(StompSession& session, std::shared_ptr<queue::ConfirmationQueue> queue, int64_t maxInFlight,
            common::Channel<queue::MessageStruct>& handoff)
      : s_(session), q_(std::move(queue)), max_(static_cast<size_t>(maxInFlight)), handoff_(handoff) {}

  void run() {
    while (!s_.ctx.Done()) {
      if (Clock::now() - s_.lastConnect >= s_.timings.replaceEvery && replaceWhenIdle()) continue;
      if (!fill()) continue;
      // Waiting for a receipt only when there is nothing more to send.
      const bool more = inflight_.size() < max_ && (!resend_.empty() || handoff_.Size() > 0);
      auto f = s_.conn->Read(more ? std::chrono::milliseconds(0)
                                 : inflight_.empty() ? std::chrono::milliseconds(50) : std::chrono::milliseconds(200));
      if (!f) {
        failure(f.error().Text());
        continue;
      }
      if (*f) handleFrame(**f);
      if (!inflight_.empty() && Clock::now() - inflight_.front().at > s_.timings.receiptTimeout) {
        failure("no receipt within " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                           s_.timings.receiptTimeout).count()) + "s");
      }
    }
    handBack();
  }

 private:
  // Sends while there is room: what must go again first, then new messages,
  // all the frames of one round in one write.
  bool fill() {
    std::string wire;
    size_t added = 0;
    while (inflight_.size() < max_) {
      std::optional<queue::MessageStruct> m;
      if (!resend_.empty()) {
        m = std::move(resend_.front());
        resend_.pop_front();
      } else {
        m = handoff_.TryReceive();
      }
      if (!m) break;
      Sent sent{std::move(*m), "r-" + std::to_string(++seq_), Clock::now()};
      wire += EncodeFrame({"SEND",
                           {{"destination", s_.topic}, {"content-type", "text/plain"}, {"receipt", sent.receipt}},
                           sent.msg.Message});
      inflight_.push_back(std::move(sent));
      ++added;
    }
    if (added == 0) return true;
    if (Status st = s_.conn->SendRaw(wire); !st) {
      failure(st.error().Text());
      return false;
    }
    return true;
  }

  void handleFrame(const StompFrame& f) {
    if (f.command == "RECEIPT") {
      const std::string* id = f.Header("receipt-id");
      if (id == nullptr) return;
      for (auto it = inflight_.begin(); it != inflight_.end(); ++it) {
        if (it->receipt != *id) continue;
        q_->Confirm(it->msg.Custody);
        ops::M().messages_published.Inc();
        inflight_.erase(it);
        failures_ = 0;
        backoff_ = s_.timings.firstBackoff;
        return;
      }
      return;
    }
    if (f.command == "ERROR") {
      const std::string* m = f.Header("message");
      std::string text = "ERROR frame: " + (m ? *m : std::string());
      if (!f.body.empty()) text += ": " + f.body.substr(0, 300);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      failure(text);
    }
  }

  // Everything unreceipted goes again, first and in order, on a new
  // connection; failures in a row pause the resend longer each time, so a
  // message the broker keeps refusing is no connect-and-send storm.
  void failure(const std::string& why) {
    ops::Log().Error("Failed to publish message: {}", why);
    for (auto it = inflight_.rbegin(); it != inflight_.rend(); ++it) resend_.push_front(std::move(it->msg));
    inflight_.clear();
    if (++failures_ > 1) {
      if (!common::sleepCtx(s_.ctx, backoff_)) return;
      backoff_ = std::min(backoff_ * 2, s_.timings.maxBackoff);
    }
    s_.handleReconnect();
  }

  // The hourly replacement: new sends wait until the receipts of those out
  // are in (or a little while), so replacing costs no duplicates.
  bool replaceWhenIdle() {
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (!inflight_.empty() && Clock::now() < until && !s_.ctx.Done()) {
      auto f = s_.conn->Read(std::chrono::milliseconds(200));
      if (!f) {
        failure(f.error().Text());
        return true;
      }
      if (*f) handleFrame(**f);
    }
    for (auto it = inflight_.rbegin(); it != inflight_.rend(); ++it) resend_.push_front(std::move(it->msg));
    inflight_.clear();
    s_.handleReconnect();
    return true;
  }

  void handBack() {
    std::vector<queue::MessageStruct> back;
    for (auto& i : inflight_) back.push_back(std::move(i.msg));
    for (auto& m : resend_) back.push_back(std::move(m));
    while (auto m = handoff_.TryReceive()) back.push_back(std::move(*m));
    inflight_.clear();
    resend_.clear();
    if (!back.empty()) q_->SaveInFlight(std::move(back));
    if (s_.conn) {
      (void)s_.conn->Disconnect();
      s_.conn.reset();
    }
  }

  StompSession& s_;
  std::shared_ptr<queue::ConfirmationQueue> q_;
  size_t max_;
  common::Channel<queue::MessageStruct>& handoff_;
  std::deque<Sent> inflight_;
  std::deque<queue::MessageStruct> resend_;
  uint64_t seq_ = 0;
  int failures_ = 0;
  std::chrono::nanoseconds backoff_{1s};
};

// The reading task: the queue's messages, one at a time, into the hand-off.
void readMsgStomp(common::Channel<queue::MessageStruct>& handoff, queue::ConfirmationQueue& q,
                  const common::Context& ctx, std::chrono::nanoseconds readPause) {
  while (!ctx.Done()) {
    auto m = q.Dequeue(ctx.Token());
    if (!m) {
      if (ctx.Done()) break;
      ops::Log().Error("Failed to read from queue: {}", m.error());
      if (!common::sleepCtx(ctx, readPause)) break;
      continue;
    }
    if (!handoff.SendKeep(*m, ctx.Token())) {
      // Stopping with a message taken out: it goes back first.
      q.SaveInFlight({std::move(*m)});
      break;
    }
  }
}

}  // namespace

std::string stompTopic(const std::string& configured) {
  if (configured.rfind("/topic/", 0) == 0) return configured;
  return "/topic/" + configured;
}

void StartStomp(const config::Config& config, std::shared_ptr<queue::ConfirmationQueue> queue,
                StompTimings timings) {
  Registry& r = registry();
  common::Context ctx;
  {
    std::lock_guard lock(r.mu);
    if (r.stopping) return;
    ctx = r.ctx.Child();
    ++r.running;
  }
  {
    StompSession session(config, stompTopic(config.StompTopic), timings, ctx);
    if (session.handleReconnect()) {
      // Room for a window's worth between the reader and the loop; what
      // waits there is still in the queue's custody and goes back at stop.
      common::Channel<queue::MessageStruct> handoff(static_cast<size_t>(std::max<int64_t>(1, config.StompMaxInFlight)));
      std::jthread reader([&] { readMsgStomp(handoff, *queue, ctx, timings.queueReadPause); });
      Publisher(session, queue, std::max<int64_t>(1, config.StompMaxInFlight), handoff).run();
      reader.join();
      while (auto m = handoff.TryReceive()) queue->SaveInFlight({std::move(*m)});
    }
  }
  std::lock_guard lock(r.mu);
  --r.running;
  r.done.notify_all();
}

void StopStomp(Clock::time_point deadline) {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  r.stopping = true;
  r.ctx.Cancel();
  r.done.wait_until(lock, deadline, [&] { return r.running == 0; });
}

}  // namespace corvane::stomp
