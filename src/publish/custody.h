// The custody loop both bus publishers run. Every message taken from the
// durable queue stays in an in-flight list, in the order it was sent, until
// the broker settles it (an AMQP confirm, a STOMP receipt); only then does it
// leave the queue's custody. Any trouble (a refused message, a connection that
// breaks, a send that fails, or no settlement for the time-out) gives the
// connection up, and everything unsettled goes again, in order, on the next
// one, after a pause that doubles with failures in a row and starts again at
// the first settlement. What is unsettled when the loop stops is handed back,
// in send order.
//
// The broker side is a Transport, which the AMQP publish worker and the STOMP
// publisher each implement: send one message and get the id its settlement
// will carry, report settlements and breakage, give a connection up.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"
#include "publish/clock.h"
#include "queue/confirmation_queue.h"

namespace corvane::publish {

// Unsettled messages and no settlement for longer than this: the connection
// is given up.
inline constexpr std::chrono::seconds kConfirmTimeout{30};
// How often a worker that waits on its broker looks at that time-out.
inline constexpr std::chrono::milliseconds kTimeoutCheckPeriod{std::chrono::milliseconds(kConfirmTimeout) / 4};
// The pause before the next connection after a failure, doubled after each
// failure in a row up to kMaxBackoff.
inline constexpr std::chrono::seconds kInitialBackoff{1};
inline constexpr std::chrono::seconds kMaxBackoff{30};
// Between asks for a connection while none is ready.
inline constexpr std::chrono::milliseconds kConnectionPoll{100};
// How long a connection due for its replacement may wait for the
// settlements of what is out before it is replaced anyway.
inline constexpr std::chrono::seconds kRenewDrain{5};

// Why a connection was given up; each transport words it in its own log line.
struct Trouble {
  enum class Kind {
    SendFailed,    // a send failed; detail: the error
    ResendFailed,  // a send of the unsettled messages on a fresh connection failed; detail: the error
    Refused,       // the broker refused a message
    NoSettlement,  // nothing settled within the time-out
    Broken,        // the transport saw the connection end; detail: its words
  };
  Kind kind;
  std::string detail;
};

// What a transport reports while the loop waits on it (Transport::Await).
class Settlements {
 public:
  virtual ~Settlements() = default;
  // The broker holds the message sent under `id`. An id that names no
  // message in flight, and 0, are ignored.
  virtual void Settled(uint64_t id) = 0;
  // The broker refused the message sent under `id`; ignored as in Settled.
  virtual void Refused(uint64_t id) = 0;
  // The connection has ended or cannot be used, in the transport's words.
  virtual void Broken(std::string why) = 0;
};

// What the loop knows when it waits on the broker.
struct AwaitHint {
  bool room = false;     // more messages may be sent now
  bool more = false;     // the turn's sends stopped at their limit: do not wait
  size_t unsettled = 0;  // messages in flight
  Clock::time_point deadline{};  // the next time-out check, for a wait that can end there
};

// One broker connection as the loop drives it; used by the loop's thread
// only.
class Transport {
 public:
  virtual ~Transport() = default;
  // Makes or adopts a connection to send on: false while there is none (the
  // loop asks again after kConnectionPoll). May wait, until `st`.
  virtual bool Open(std::stop_token st) = 0;
  // Sends one message on the open connection and gives the id its
  // settlement will carry; ids ascend in send order. An error: not sent.
  virtual Result<uint64_t> Send(const queue::MessageStruct& m) = 0;
  // Writes what the sends since the last flush gathered, for a transport
  // that writes them together.
  virtual Status Flush() { return Ok(); }
  // Reports to `s` what the broker has said; when nothing is there, waits a
  // little first (for a new message too, while there is room).
  virtual void Await(Settlements& s, const AwaitHint& hint) = 0;
  // Gives the open connection up after `t`, with `unsettled` messages still
  // out: says why in the log and lets the connection go without waiting for
  // the broker. The next Open makes or adopts another.
  virtual void Abandon(const Trouble& t, size_t unsettled) = 0;
  // A connection due for its scheduled replacement: the loop sends nothing
  // new until the messages out are settled (or kRenewDrain has passed), then
  // calls Renew and opens the next connection; what is still unsettled goes
  // again there.
  virtual bool RenewDue() { return false; }
  virtual void Renew() {}
  // At the stop, with `unsettled` messages out on the open connection: a
  // transport may first read the settlements already on their way and
  // report them to `s` (never Broken: the loop is over), so that only what
  // is still unsettled is handed back and sent again at the next start.
  virtual void DrainAtStop(Settlements& s, size_t unsettled) {
    (void)s;
    (void)unsettled;
  }
};

struct CustodyOptions {
  size_t window = 1;  // the most unsettled messages at once
  std::chrono::nanoseconds confirmTimeout = kConfirmTimeout;
  // How the time-out is measured: from the last settlement (a broker that
  // settles nothing at all), or from the oldest unsettled message's send (a
  // broker that settles later messages but never one of them).
  bool timeoutPerMessage = false;
  // How often the time-out is looked at; zero: at every turn.
  std::chrono::nanoseconds checkEvery = kTimeoutCheckPeriod;
  std::chrono::nanoseconds firstBackoff = kInitialBackoff;
  std::chrono::nanoseconds maxBackoff = kMaxBackoff;
  // The first failure after a settlement opens the next connection at once;
  // only failures in a row pause.
  bool firstRetryAtOnce = false;
  std::chrono::nanoseconds connectionPoll = kConnectionPoll;
  std::chrono::nanoseconds renewDrain = kRenewDrain;
  // The most messages sent in one turn before the broker's answers are read
  // again; zero: as many as the window takes.
  size_t sendsPerTurn = 0;
};

class Custody final : private Settlements {
 public:
  // The next message to send, if one is waiting; never waits.
  using Next = std::function<std::optional<queue::MessageStruct>()>;
  // The messages settled in one turn, in the order they were settled.
  using Delivered = std::function<void(std::vector<queue::MessageStruct>&)>;

  Custody(Transport& transport, Clock& clock, CustodyOptions options, Next next, Delivered delivered);

  // Runs until `st` is stopped and gives back every message not settled, in
  // send order.
  std::vector<queue::MessageStruct> Run(std::stop_token st);

 private:
  struct inflight {
    queue::MessageStruct msg;
    uint64_t id = 0;  // 0: not sent on the current connection
    Clock::time_point sentAt{};  // its last send
  };

  void Settled(uint64_t id) override;
  void Refused(uint64_t id) override;
  void Broken(std::string why) override;

  void openStep(std::stop_token st);
  // Sends what waits while there is room; true when it stopped at the
  // turn's limit.
  bool fill();
  void sendOne(queue::MessageStruct m);
  void deliver();
  void checkTimeout();
  void renew();
  void failure(Trouble t);
  std::deque<inflight>::iterator find(uint64_t id);

  Transport& transport_;
  Clock& clock_;
  const CustodyOptions opts_;
  Next next_;
  Delivered delivered_;

  std::deque<inflight> records_;  // in send order, so ids ascend along it
  std::vector<queue::MessageStruct> done_;
  bool open_ = false;
  bool draining_ = false;
  Clock::time_point drainUntil_{};
  Clock::time_point retryAt_{};
  Clock::time_point lastProgress_{};
  Clock::time_point nextCheck_{};
  std::chrono::nanoseconds backoff_;
  int failuresInRow_ = 0;
};

// Delivered for a queue: the settled messages leave its custody.
Custody::Delivered ConfirmIn(std::shared_ptr<queue::ConfirmationQueue> q);

}  // namespace corvane::publish
