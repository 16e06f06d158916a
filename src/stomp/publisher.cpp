#include "stomp/publisher.h"

#include <atomic>
#include <charconv>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "common/channel.h"
#include "common/context.h"
#include "ops/health.h"
#include "ops/log.h"
#include "publish/credentials.h"

namespace corvane::stomp {

namespace {

// How long the publisher may go on after its stop's deadline, once every
// wait of its connection has been cut.
constexpr std::chrono::seconds kCutGrace{1};
// How long a publisher destroyed while running has for its stop.
constexpr std::chrono::seconds kDestructorStop{1};

constexpr std::string_view kReceiptPrefix = "r-";
// The receipt asked for with the DISCONNECT at the stop.
constexpr std::string_view kByeReceipt = "bye";
// What a stop leaves itself, after waiting for receipts, to hand the rest
// back to the queue before its deadline.
constexpr std::chrono::milliseconds kHandBackMargin{500};
// How long the DISCONNECT's receipt is waited for once every receipt is in.
constexpr std::chrono::milliseconds kByeWait{1000};

Status loadClientCertificate(const std::string& cert, const std::string& key) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return Error("no TLS context");
  Status s;
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1) {
    s = Error::Format("cannot read the certificate chain {}", cert);
  } else if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    s = Error::Format("cannot read the private key {}", key);
  } else if (SSL_CTX_check_private_key(ctx) != 1) {
    s = Error::Format("the private key {} does not match the certificate {}", key, cert);
  }
  ERR_clear_error();
  SSL_CTX_free(ctx);
  return s;
}

// The message id a receipt names, or 0 for a receipt of no SEND of ours.
uint64_t receiptId(const std::string& receipt) {
  if (receipt.size() <= kReceiptPrefix.size() || receipt.compare(0, kReceiptPrefix.size(), kReceiptPrefix) != 0) {
    return 0;
  }
  uint64_t id = 0;
  const char* end = receipt.data() + receipt.size();
  auto [p, ec] = std::from_chars(receipt.data() + kReceiptPrefix.size(), end, id);
  return ec == std::errc() && p == end ? id : 0;
}

// The session with the broker and its publishing loop: the STOMP side of
// the custody loop. The loop's thread alone uses the connection.
class StompPublisher final : public publish::Publisher, private publish::Transport {
 public:
  StompPublisher(const config::Config& config, std::shared_ptr<queue::ConfirmationQueue> queue, StompTimings timings,
                 StompSeams seams)
      : config_(config),
        stompUrl_(config.StompURL.value_or(common::Url{})),
        topic_(stompTopic(config.StompTopic)),
        creds_(publish::Credentials::Fixed(config.StompUser, config.StompPassword)),
        timings_(timings),
        dial_(seams.dial ? std::move(seams.dial) : StompDialer(NewStompConnection)),
        clock_(seams.clock ? std::move(seams.clock) : publish::SteadyClock()),
        queue_(std::move(queue)),
        maxInFlight_(static_cast<size_t>(std::max<int64_t>(1, config.StompMaxInFlight))),
        // Room for a window's worth between the reader and the loop; what
        // waits there is still in the queue's custody and goes back at stop.
        handoff_(std::make_shared<common::Channel<queue::MessageStruct>>(maxInFlight_)),
        feeder_(queue_, handoff_, clock_, timings.queueReadPause) {}

  ~StompPublisher() override {
    bool running;
    {
      std::lock_guard lock(lifeMu_);
      running = started_;
    }
    if (running && !ended_.Fired()) Stop(std::chrono::steady_clock::now() + kDestructorStop);
    // loop_, the last member, is joined first.
  }

  Status Start() override {
    std::lock_guard lock(lifeMu_);
    if (stop_.stop_requested() || started_) return Ok();
    started_ = true;
    opts_.tls = config::StompUsesTLS(stompUrl_);
    if (!config_.StompCert.empty() && !config_.StompCertKey.empty()) {
      opts_.tls = true;
      // Loaded once now to say early what is wrong with it; a certificate
      // that does not load leaves a TLS session without a client
      // certificate, whose failures show as reconnect failures.
      if (Status s = loadClientCertificate(config_.StompCert, config_.StompCertKey); !s) {
        ops::Log().Error("Failed to load certificate: {}", s.error());
      } else {
        opts_.certFile = config_.StompCert;
        opts_.keyFile = config_.StompCertKey;
        certLogin_ = true;  // the certificate is the login
      }
    }
    opts_.cancel = cut_.get_token();
    loop_ = std::jthread([this] { run(stop_.get_token()); });
    return Ok();
  }

  void Stop(std::chrono::steady_clock::time_point deadline) override {
    {
      std::lock_guard lock(lifeMu_);
      stopDeadline_.store(deadline.time_since_epoch().count());
      stop_.request_stop();
      if (!started_) return;
    }
    if (ended_.WaitFor(std::max<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now(),
                                                          std::chrono::nanoseconds::zero()))) {
      return;
    }
    // A broker that no longer reads holds a write for long: cut every wait
    // of the connection, so the loop hands back what it has and ends.
    cut_.request_stop();
    ended_.WaitFor(kCutGrace);
  }

 private:
  void run(std::stop_token st) {
    // The queue is read only once a first connection stands.
    if (handleReconnect(st)) {
      reader_ = std::jthread([this, st] { readMsgStomp(st); });
      publish::CustodyOptions o;
      o.window = maxInFlight_;
      o.confirmTimeout = timings_.receiptTimeout;
      // Each SEND waits for its own receipt: one the broker never sends ends
      // the connection even while later ones arrive.
      o.timeoutPerMessage = true;
      o.checkEvery = std::chrono::nanoseconds::zero();
      o.firstBackoff = timings_.firstBackoff;
      o.maxBackoff = timings_.maxBackoff;
      // There is no session that reconnects on its own: a connection that
      // breaks once (a broker closing an idle one) is replaced at once.
      o.firstRetryAtOnce = true;
      publish::Custody custody(*this, *clock_, o, [this] { return handoff_->TryReceive(); },
                               publish::ConfirmIn(queue_));
      std::vector<queue::MessageStruct> back = custody.Run(st);
      reader_.join();
      while (auto m = handoff_->TryReceive()) back.push_back(std::move(*m));
      if (auto m = feeder_.TakeHeld()) back.push_back(std::move(*m));
      if (!back.empty()) queue_->SaveInFlight(std::move(back));
    }
    if (conn_) {
      if (byeSent_) {
        conn_->Close();
      } else {
        (void)conn_->Disconnect();
      }
      conn_.reset();
    }
    ended_.Fire();
  }

  // The reading task: the queue's messages, one at a time, into the
  // hand-off.
  void readMsgStomp(std::stop_token st) { feeder_.Run(st); }

  // Drops the connection and dials until a new one stands (or the stop).
  bool handleReconnect(std::stop_token st) {
    if (conn_) {
      if (Status s = conn_->Disconnect(); !s) ops::Log().Error("Error handling the disconnection: {}", s.error());
      conn_.reset();
    }
    broken_ = false;
    byeSent_ = false;
    wire_.clear();
    for (;;) {
      if (st.stop_requested()) return false;
      auto c = GetStompConnection();
      if (c) {
        conn_ = std::move(*c);
        lastConnect_ = clock_->Now();
        ops::NoteBrokerReached();
        return true;
      }
      ops::Log().Error("Failed to reconnect, retrying: {}", c.error());
      if (!clock_->SleepUntil(st, clock_->Now() + timings_.reconnectPause)) return false;
    }
  }

  // The login is asked for at each connect.
  Result<std::unique_ptr<StompConnection>> GetStompConnection() {
    StompOptions o = opts_;
    if (!certLogin_) {
      publish::Login l = creds_->Current();
      o.login = std::move(l.user);
      o.passcode = std::move(l.password);
    }
    return dial_(stompUrl_, o);
  }

  bool Open(std::stop_token st) override {
    if (conn_ && !broken_) return true;
    return handleReconnect(st);
  }

  // Frames gather until Flush, which sends a round's frames in one write.
  Result<uint64_t> Send(const queue::MessageStruct& m) override {
    const uint64_t id = ++seq_;
    StompFrame f{"SEND",
                 {{"destination", topic_},
                  {"content-type", "text/plain"},
                  {"receipt", std::string(kReceiptPrefix) + std::to_string(id)}},
                 m.Message};
    // Brokers keep a message over their restart only when it says so.
    if (persistent_) f.headers.emplace_back("persistent", "true");
    wire_ += EncodeFrame(f);
    return id;
  }

  Status Flush() override {
    if (wire_.empty()) return Ok();
    Status s = conn_->SendRaw(wire_);
    wire_.clear();
    return s;
  }

  // Waits for a receipt only when there is nothing more to send.
  void Await(publish::Settlements& s, const publish::AwaitHint& hint) override {
    using std::chrono::milliseconds;
    const bool more = hint.room && handoff_->Size() > 0;
    auto f = conn_->Read(more ? milliseconds(0) : hint.unsettled == 0 ? milliseconds(50) : milliseconds(200));
    // Every receipt already here is taken before the loop sends again, so
    // that the next round fills the room they made in one write rather than
    // one write per receipt.
    for (size_t n = 0; n <= maxInFlight_; ++n) {
      if (!f) {
        s.Broken(f.error().Text());
        return;
      }
      if (!*f) return;
      if ((*f)->command == "ERROR") {
        handleFrame(**f, s);
        return;
      }
      handleFrame(**f, s);
      f = conn_->Read(milliseconds(0));
    }
  }

  void handleFrame(const StompFrame& f, publish::Settlements& s) {
    if (f.command == "RECEIPT") {
      if (const std::string* id = f.Header("receipt-id")) s.Settled(receiptId(*id));
      return;
    }
    if (f.command == "ERROR") {
      s.Broken("ERROR frame: " + ErrorFrameText(f, "no message"));
    }
  }

  void Abandon(const publish::Trouble& t, size_t) override {
    using K = publish::Trouble::Kind;
    std::string reason = t.detail;
    if (t.kind == K::NoSettlement) {
      reason = "no receipt within " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timings_.receiptTimeout).count()) + "s";
    } else if (t.kind == K::Refused) {
      reason = "the broker refused a message";
    }
    ops::Log().Error("Failed to publish message: {}", reason);
    broken_ = true;
    wire_.clear();
  }

  // The receipts already on their way are read before anything goes back to
  // the queue: handed back, a receipted message would be sent twice by the
  // next start. Then DISCONNECT, whose receipt comes after every earlier
  // one. All of it within the stop's deadline.
  void DrainAtStop(publish::Settlements& s, size_t unsettled) override {
    if (!conn_ || broken_) return;
    using std::chrono::milliseconds;
    const auto until = std::chrono::steady_clock::time_point(
                           std::chrono::steady_clock::duration(stopDeadline_.load())) -
                       kHandBackMargin;
    auto left = [&until] {
      return std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
    };
    size_t missing = unsettled;
    bool bye = false;
    // A broker that has stopped answering is not waited for to the deadline.
    auto lastReceipt = std::chrono::steady_clock::now();
    auto read = [&](milliseconds wait) {
      auto f = conn_->Read(std::min(wait, milliseconds(200)));
      if (!f) return false;
      if (!*f) return true;
      if ((*f)->command == "ERROR") return false;
      if ((*f)->command != "RECEIPT") return true;
      const std::string* id = (*f)->Header("receipt-id");
      if (id == nullptr) return true;
      if (*id == kByeReceipt) {
        bye = true;
      } else if (uint64_t n = receiptId(*id); n != 0) {
        s.Settled(n);
        if (missing > 0) --missing;
        lastReceipt = std::chrono::steady_clock::now();
      }
      return true;
    };
    while (missing > 0 && left().count() > 0 &&
           std::chrono::steady_clock::now() - lastReceipt < timings_.stopReceiptQuiet) {
      if (!read(left())) return;
    }
    if (!conn_->Send({"DISCONNECT", {{"receipt", std::string(kByeReceipt)}}, ""})) return;
    byeSent_ = true;
    const auto byeUntil = std::chrono::steady_clock::now() + kByeWait;
    for (;;) {
      const auto wait = std::min(left(), std::chrono::duration_cast<milliseconds>(
                                             byeUntil - std::chrono::steady_clock::now()));
      if (bye || wait.count() <= 0 || !read(wait)) return;
    }
  }

  bool RenewDue() override { return clock_->Now() - lastConnect_ >= timings_.replaceEvery; }

  void Renew() override {
    broken_ = true;
    wire_.clear();
  }

  const config::Config config_;
  const common::Url stompUrl_;
  const std::string topic_;
  const std::unique_ptr<publish::Credentials> creds_;
  const StompTimings timings_;
  StompDialer dial_;
  std::shared_ptr<publish::Clock> clock_;
  std::shared_ptr<queue::ConfirmationQueue> queue_;
  const size_t maxInFlight_;
  std::shared_ptr<common::Channel<queue::MessageStruct>> handoff_;
  publish::Feeder feeder_;

  // The loop's thread's own, once started.
  StompOptions opts_;
  const bool persistent_ = config_.StompPersistent;
  bool certLogin_ = false;
  bool byeSent_ = false;  // the stop's DISCONNECT went out on conn_
  std::unique_ptr<StompConnection> conn_;
  bool broken_ = false;  // replace conn_ at the next Open
  std::string wire_;     // frames sent since the last flush
  uint64_t seq_ = 0;
  publish::Clock::time_point lastConnect_{};

  std::mutex lifeMu_;  // Start against Stop
  // The deadline of the stop (steady clock ticks), set before it is requested.
  std::atomic<std::chrono::steady_clock::rep> stopDeadline_{0};
  bool started_ = false;
  std::stop_source stop_;  // ends the loop
  std::stop_source cut_;   // ends every wait of the connection
  common::StopSignal ended_;
  std::jthread reader_;  // started and joined by the loop's thread
  std::jthread loop_;
};

}  // namespace

std::string stompTopic(const std::string& configured) {
  if (configured.rfind("/topic/", 0) == 0) return configured;
  return "/topic/" + configured;
}

std::unique_ptr<publish::Publisher> NewStompPublisher(const config::Config& config,
                                                      std::shared_ptr<queue::ConfirmationQueue> queue,
                                                      StompTimings timings, StompSeams seams) {
  return std::make_unique<StompPublisher>(config, std::move(queue), timings, std::move(seams));
}

}  // namespace corvane::stomp
