// A persistent FIFO of messages: one SQLite database per named queue in
// <parent>/<name>/queue.db. Items leave in the order they came in and survive
// a restart. Not thread-safe: its owner serialises every call.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "queue/message.h"

struct sqlite3;
struct sqlite3_stmt;

namespace corvane::queue {

class DiskQueue {
 public:
  // Opens the queue `name` inside `parent`, creating its directory and
  // database when missing. `parent` must exist. A database file that is not
  // one of our queues is refused rather than overwritten.
  static Result<std::unique_ptr<DiskQueue>> Open(std::string_view name, std::string_view parent);

  ~DiskQueue();
  DiskQueue(const DiskQueue&) = delete;
  DiskQueue& operator=(const DiskQueue&) = delete;

  // Fast mode writes without a synchronising flush per commit: a committed
  // item survives a crash of the process but not of the machine. Off (the
  // default) flushes every commit to stable storage.
  Status SetFastMode(bool on);

  // Adds one item at the tail.
  Status Push(const MessageStruct& m);
  // Adds all items at the tail in one transaction: all or none are stored.
  Status PushBatch(std::span<const MessageStruct> items);
  // Puts all items at the head, in the given order, in one transaction.
  Status PushFront(std::span<const MessageStruct> items);
  // Removes the head item; kErrEmpty when there is none.
  Result<MessageStruct> Pop();
  // Removes every item in one transaction and returns them oldest first.
  Result<std::vector<MessageStruct>> PopAll();

  int64_t Size() const { return count_; }
  const std::string& Path() const { return path_; }

  // Releases the database; every later operation fails with kErrClosed.
  Status Close();
  bool Closed() const { return db_ == nullptr; }

 private:
  DiskQueue() = default;

  Status exec(const char* sql);
  Error sqlError(std::string_view what) const;
  Status begin();
  Status commit();
  void rollback();
  Status insertAt(int64_t id, const MessageStruct& m);
  Status setHead(int64_t id);
  Status purgeBelow(int64_t id);
  Status fillCache();

  sqlite3* db_ = nullptr;
  std::string path_;
  // Live items have ids head_..tail_. Removal only moves the persisted head;
  // rows below it are deleted in bulk now and then.
  int64_t head_ = 1;
  int64_t tail_ = 0;
  int64_t purged_ = 1;  // no rows below this id remain
  int64_t count_ = 0;
  // The next items from the head, read ahead in one query.
  std::deque<std::pair<int64_t, MessageStruct>> cache_;
  sqlite3_stmt* insert_at_ = nullptr;
  sqlite3_stmt* set_head_ = nullptr;
  sqlite3_stmt* read_from_ = nullptr;
  sqlite3_stmt* purge_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* rollback_ = nullptr;
};

}  // namespace corvane::queue
