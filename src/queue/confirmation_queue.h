// The durable queue between the outputs and the bus publisher. Short
// backlogs live in memory; from the 100th waiting message on they move to a
// disk queue, and back to memory once 50 or fewer remain. Messages handed
// back unconfirmed go to a separate in-flight disk queue that is served
// first, also after a restart. Thread-safe: one lock guards everything.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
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

// Lexical clean-up of a slash-separated path: repeated and trailing "/"
// removed, "." and ".." resolved; "." when nothing remains.
std::string CleanPath(std::string_view path);

class ConfirmationQueue {
 public:
  static constexpr size_t kMemoryLimit = 100;  // memory holds at most kMemoryLimit - 1
  static constexpr int64_t kLowWater = 50;
  static constexpr std::chrono::seconds kSizeInterval{5};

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

  // Adds a message at the tail; never waits for a consumer and never fails
  // towards the caller (disk errors are logged and cost that message).
  void Enqueue(std::string payload) { EnqueueToExchange(std::move(payload), std::string()); }
  void EnqueueToExchange(std::string payload, std::string exchange);
  // EnqueueToExchange for each message, in order, with the same outcome;
  // what goes to disk is written in one transaction instead of one per
  // message, and the call returns after it.
  void EnqueueBatch(std::vector<MessageStruct> messages);

  // The next message, waiting while the queue is empty. Fails with
  // kErrInterrupted ("queue wait interrupted for shutdown") once Wake was
  // called or `stop` requested and the queue is empty, with kErrClosed after
  // Close, or with a disk error.
  Result<MessageStruct> Dequeue(std::stop_token stop = {});

  // Hands back unconfirmed messages; they come out before everything else,
  // in the given order and ahead of earlier hand-backs.
  void SaveInFlight(std::vector<MessageStruct> messages);

  // Ends every current and future wait of Dequeue on an empty queue.
  void Wake();

  // Persists the memory list and closes both disk queues.
  Status Close();

  // In-flight count plus the backlog (disk or memory).
  int64_t Size();

  // Where the messages are right now, for diagnostics and tests.
  struct Counts {
    int64_t inflight = 0;
    int64_t disk = 0;
    int64_t memory = 0;
    bool usingDisk = false;
  };
  Counts Snapshot();

  // One tick of the size task: sets "corvane_queue_size" and logs the size.
  void ReportSize();

 private:
  ConfirmationQueue() = default;

  void enqueueLocked(MessageStruct m);
  void applyBoundLocked();
  // Takes the head as Dequeue does: nullopt when the queue is empty.
  std::optional<Result<MessageStruct>> takeHeadLocked();
  int64_t sizeLocked() const;
  void sizeLoop(std::stop_token stop, std::chrono::milliseconds interval);

  std::unique_ptr<DiskQueue> diskQueue;
  std::unique_ptr<DiskQueue> inflight;
  bool interrupted = false;
  std::mutex mutex;
  std::condition_variable_any emptyCond;
  std::deque<MessageStruct> memQueue;
  bool usingDisk = false;
  int64_t maxMessages = 0;
  bool dropping = false;

  std::jthread sizeTask;
};

}  // namespace corvane::queue
