// A persistent, ordered store of messages: one SQLite database per named
// queue in <parent>/<name>/queue.db. Every item has a row id; items are
// appended behind or put in front of everything stored, read in id order
// without being removed, and removed by id once their owner is done with
// them. The content survives a restart. Not thread-safe: its owner
// serialises every call.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "queue/message.h"

struct sqlite3;
struct sqlite3_stmt;

namespace corvane::queue {

class DiskQueue {
 public:
  // One stored item with its row id.
  struct Row {
    int64_t id = 0;
    MessageStruct message;
  };

  ~DiskQueue();
  DiskQueue(const DiskQueue&) = delete;
  DiskQueue& operator=(const DiskQueue&) = delete;

  // Fast mode writes without a synchronising flush per commit: a committed
  // item survives a crash of the process but not of the machine. Off (the
  // default) flushes every commit to stable storage.
  Status SetFastMode(bool on);

  // Adds one item behind everything stored; returns its id.
  Result<int64_t> Push(const MessageStruct& m);
  // Adds all items behind everything stored in one transaction (all or
  // none); returns the id of the first, the others follow one by one.
  Result<int64_t> PushBatch(std::span<const MessageStruct> items);
  // Puts all items, in the given order, ahead of every id this queue has
  // given out, in one transaction; returns the id of the first.
  Result<int64_t> PushFront(std::span<const MessageStruct> items);

  // Appends to `out` up to `limit` items (all when negative) with ids from
  // `from` on, in id order. Nothing is removed.
  Status ReadFrom(int64_t from, int64_t limit, std::vector<Row>& out);
  // The item stored under `id`.
  Result<MessageStruct> Read(int64_t id);
  // Every stored id, ascending.
  Result<std::vector<int64_t>> Ids();

  // Removes the items with these ids in one transaction; ids not stored are
  // skipped. On failure nothing is removed.
  Status Remove(std::span<const int64_t> ids);

  // Items stored.
  int64_t Size() const { return count_; }
  const std::string& Path() const { return path_; }

  // Releases the database; every later operation fails with kErrClosed.
  Status Close();
  bool Closed() const { return db_ == nullptr; }

 private:
  friend Result<std::unique_ptr<DiskQueue>> NewDiskQueue(std::string_view name,
                                                         std::string_view parent);
  DiskQueue() = default;

  Status exec(const char* sql);
  Error sqlError(std::string_view what) const;
  Status createOrConvert(bool fresh, bool old_format);
  Status loadEnds();
  Status begin();
  Status commit();
  void rollback();
  Status insertAt(int64_t id, const MessageStruct& m);
  Status writeLedger(int64_t count);

  sqlite3* db_ = nullptr;
  std::string path_;
  // Pushes take ids above tail_, PushFront below front_; neither end moves
  // back while the queue is open, so an id is never given out twice.
  int64_t front_ = 1;
  int64_t tail_ = 0;
  int64_t count_ = 0;
  sqlite3_stmt* insertAt_ = nullptr;
  sqlite3_stmt* readFrom_ = nullptr;
  sqlite3_stmt* readOne_ = nullptr;
  sqlite3_stmt* ids_ = nullptr;
  sqlite3_stmt* delete_ = nullptr;
  sqlite3_stmt* ledger_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* rollback_ = nullptr;
};

// Opens the queue `name` inside `parent`, creating its directory and database
// when missing. `parent` must exist. A database file that is not one of our
// queues is refused rather than overwritten; one written by an earlier
// version (a head pointer over consumed rows) is converted.
Result<std::unique_ptr<DiskQueue>> NewDiskQueue(std::string_view name, std::string_view parent);

}  // namespace corvane::queue
