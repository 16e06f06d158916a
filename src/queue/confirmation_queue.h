// The durable queue between the outputs and the bus publisher. It keeps
// custody of every message from the moment an enqueue returns until the
// publisher confirms it: each message is written to the main disk queue
// when it arrives and removed only by Confirm, so a process killed at any
// moment loses nothing it accepted; a restart serves again what was still
// unconfirmed. Short backlogs are also kept in memory, so that serving them
// reads nothing back; from the 100th waiting message on they are read from
// disk, and again from memory once 50 or fewer wait. Messages handed back
// unconfirmed go to a separate in-flight disk queue that is served first,
// also after a restart. Thread-safe: one lock guards everything.
#pragma once

#include <chrono>
#include <condition_variable>
#include <climits>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/error.h"
#include "queue/disk_queue.h"
#include "queue/message.h"

namespace corvane::queue {

// Where the queue named by a "queue_directory" setting lives: the name is
// the last path element (trailing "/" ignored), the parent the path with
// everything after its last "/" removed, then cleaned. So "/a/b" is the queue
// "b" in "/a", and "/a/b/" the queue "b" in "/a/b".
struct QueueLocation {
  std::string name;
  std::string parent;
};
QueueLocation LocateQueue(std::string_view queue_directory);

class ConfirmationQueue {
 public:
  static constexpr size_t kMemoryLimit = 100;  // memory holds at most kMemoryLimit - 1
  static constexpr int64_t kLowWater = 50;
  static constexpr std::chrono::seconds kSizeInterval{5};
  // Confirmed messages are removed from disk together, once this many have
  // gathered or kRemoveInterval after the last removal, whichever is first.
  static constexpr size_t kRemoveBatch = 256;
  static constexpr std::chrono::milliseconds kRemoveInterval{200};

  // Opens or creates the main and in-flight disk queues for
  // `queue_directory`, restores their state and starts the size task.
  // `max_messages` <= 0 means unbounded. A failure of the main queue is the
  // library's error, to be logged after "Failed to create queue:"; a failure
  // of the in-flight queue carries kErrInflightOpen and belongs after
  // "Failed to create the in-flight queue:" (see InitFailureLabel).
  static Result<std::shared_ptr<ConfirmationQueue>> Init(
      std::string_view queue_directory, int64_t max_messages,
      std::chrono::milliseconds size_interval = kSizeInterval);

  // The log label for an error returned by Init.
  static std::string_view InitFailureLabel(const Error& e);

  // Stops the size task; a queue not yet closed is closed, so its memory
  // list is kept.
  ~ConfirmationQueue();
  ConfirmationQueue(const ConfirmationQueue&) = delete;
  ConfirmationQueue& operator=(const ConfirmationQueue&) = delete;

  // Adds a message at the tail and returns once it is on disk; never waits
  // for a consumer and never fails towards the caller (disk errors are
  // logged and cost that message).
  void Enqueue(std::string payload) { EnqueueToExchange(std::move(payload), std::string()); }
  void EnqueueToExchange(std::string payload, std::string exchange);
  // EnqueueToExchange for each message, in order, with the same outcome;
  // what goes to disk is written in one transaction instead of one per
  // message, and the call returns after it.
  void EnqueueBatch(std::vector<MessageStruct> messages);

  // The next message, waiting while the queue is empty. The message stays
  // on disk, in custody, under the id it carries (`Custody`) until Confirm
  // or SaveInFlight is called with it; a restart before that serves it
  // again. Fails with kErrInterrupted ("queue wait interrupted for
  // shutdown") once Wake was called or `stop` requested and the queue is
  // empty, with kErrClosed after Close, or with a disk error.
  Result<MessageStruct> Dequeue(std::stop_token stop = {});

  // The broker has confirmed these messages: they leave the queue's custody.
  // Removals from disk are batched (see kRemoveBatch), so until the next one
  // a crash may still serve a confirmed message again. Ids that are not
  // held (already confirmed or handed back, or never stored) are ignored.
  void Confirm(CustodyId id);
  void Confirm(std::span<const CustodyId> ids);

  // Hands back unconfirmed messages; they come out before everything else,
  // in the given order and ahead of earlier hand-backs, also after a
  // restart. Messages that carry a custody id leave their old place.
  void SaveInFlight(std::vector<MessageStruct> messages);

  // Ends every current and future wait of Dequeue on an empty queue.
  void Wake();

  // Removes what was confirmed and closes both disk queues. Messages
  // dequeued and neither confirmed nor handed back stay on disk and are
  // served again by the next run, ahead of the rest of the backlog.
  Status Close();

  // Messages waiting to be dequeued: the in-flight hand-backs plus the
  // backlog (disk or memory). Dequeued, unconfirmed ones are not counted.
  int64_t Size();

  // Where the messages are right now, for diagnostics and tests.
  struct Counts {
    int64_t inflight = 0;  // hand-backs waiting
    int64_t disk = 0;      // backlog served from disk (disk mode)
    int64_t memory = 0;    // backlog served from memory (and on disk too)
    bool usingDisk = false;
    int64_t unconfirmed = 0;  // dequeued, neither confirmed nor handed back
    int64_t stored = 0;       // rows on disk, both stores, removals done so far
  };
  Counts Snapshot();

  // One tick of the size task: sets "corvane_queue_size" and logs the size.
  void ReportSize();

 private:
  ConfirmationQueue() = default;

  // Where a stored message waits to be served: in memory while the backlog
  // is short, else it is read from disk when its turn comes.
  void placeLocked(MessageStruct m, int64_t row);
  void applyBoundLocked();
  // Takes the head as Dequeue does, into custody: nullopt when the queue is
  // empty.
  std::optional<Result<MessageStruct>> takeHeadLocked();
  // Disk mode: fills readAhead_, or goes back to memory when the backlog is
  // short again.
  Status readBacklogLocked();
  void confirmLocked(CustodyId id);
  void removeConfirmedLocked();
  void maybeRemoveLocked();
  int64_t diskWaitingLocked() const;
  int64_t sizeLocked() const;
  void sizeLoop(std::stop_token stop, std::chrono::milliseconds interval);

  std::unique_ptr<DiskQueue> diskQueue_;
  std::unique_ptr<DiskQueue> inflight_;
  bool interrupted_ = false;
  std::mutex mutex_;
  std::condition_variable_any emptyCond_;
  std::deque<MessageStruct> memQueue_;
  bool usingDisk_ = false;
  int64_t maxMessages_ = 0;
  bool dropping_ = false;

  // Disk mode: main rows from nextRow_ on wait to be served; readAhead_ holds
  // the next of them, already read.
  int64_t nextRow_ = INT64_MIN;
  std::deque<MessageStruct> readAhead_;
  // In-flight rows waiting, in serving order (a hand-back goes in front).
  std::deque<int64_t> inflightOrder_;
  // Dequeued and not yet confirmed or handed back, per store.
  std::unordered_set<int64_t> heldMain_, heldInflight_;
  // Confirmed, or replaced by a hand-back copy: to be removed from disk.
  std::vector<int64_t> doneMain_, doneInflight_;
  std::chrono::steady_clock::time_point lastRemoval_;
  bool removalFailing_ = false;

  std::jthread sizeTask_;
};

}  // namespace corvane::queue
