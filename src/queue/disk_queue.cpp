#include "queue/disk_queue.h"

#include <cerrno>
#include <algorithm>
#include <cstring>

#include <sqlite3.h>
#include <sys/stat.h>

namespace corvane::queue {

namespace {

// Marks a database as one of our queues, so that someone else's SQLite file
// is never mistaken for an empty queue and written into.
constexpr int kApplicationId = 0x43514531;  // "CQE1"

// Bounds the write-ahead log after checkpoints; a long backlog would
// otherwise leave a large log file behind.
constexpr const char* kJournalSizeLimit = "PRAGMA journal_size_limit=67108864";

Error closedError() { return Error("queue is closed", kErrClosed); }

std::string joinPath(std::string_view parent, std::string_view name) {
  std::string p(parent);
  if (p.empty() || p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

constexpr int kReadAhead = 128;
// Consumed rows are deleted once this many have gathered below the head.
constexpr int64_t kPurgeEvery = 256;

void readRow(sqlite3_stmt* st, int col, MessageStruct& m) {
  const auto* ex = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
  m.Exchange.assign(ex ? ex : "", static_cast<size_t>(sqlite3_column_bytes(st, col)));
  const auto* pl = static_cast<const char*>(sqlite3_column_blob(st, col + 1));
  m.Message.assign(pl ? pl : "", static_cast<size_t>(sqlite3_column_bytes(st, col + 1)));
}

}  // namespace

Error DiskQueue::sqlError(std::string_view what) const {
  return Error::Format("{} {}: {}", what, path_, db_ ? sqlite3_errmsg(db_) : "out of memory");
}

Status DiskQueue::exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    Error e = Error::Format("failed to set up queue {}: {}", path_, msg ? msg : sqlite3_errmsg(db_));
    sqlite3_free(msg);
    return e;
  }
  return Ok();
}

Result<std::unique_ptr<DiskQueue>> DiskQueue::Open(std::string_view name, std::string_view parent) {
  std::unique_ptr<DiskQueue> q(new DiskQueue());
  std::string dir = joinPath(parent, name);
  if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) {
    return Error::Format("failed to create queue directory {}: {}", dir, std::strerror(errno));
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Error::Format("queue directory {} is not a directory", dir);
  }
  q->path_ = joinPath(dir, "queue.db");
  int rc = sqlite3_open_v2(q->path_.c_str(), &q->db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error e = q->sqlError("failed to open queue");
    sqlite3_close(q->db_);
    q->db_ = nullptr;
    return e;
  }
  // One process owns a queue directory: the exclusive lock makes a second
  // opener fail instead of interleaving with us, and keeps the WAL index in
  // process memory.
  if (auto s = q->exec("PRAGMA locking_mode=EXCLUSIVE"); !s) return s.error();

  // Is this an empty file, one of our queues, or something else? Asked
  // before anything is written, so a foreign file keeps every byte.
  sqlite3_stmt* probe = nullptr;
  if (sqlite3_prepare_v2(q->db_,
                         "SELECT (SELECT application_id FROM pragma_application_id),"
                         " (SELECT count(*) FROM sqlite_schema),"
                         " (SELECT count(*) FROM sqlite_schema WHERE type='table' AND name IN ('items', 'head'))",
                         -1, &probe, nullptr) != SQLITE_OK ||
      sqlite3_step(probe) != SQLITE_ROW) {
    Error e = q->sqlError("failed to read queue");
    sqlite3_finalize(probe);
    return e;
  }
  int app_id = sqlite3_column_int(probe, 0);
  int64_t objects = sqlite3_column_int64(probe, 1);
  int64_t our_tables = sqlite3_column_int64(probe, 2);
  sqlite3_finalize(probe);
  const bool fresh = app_id == 0 && objects == 0;
  if (!fresh && (app_id != kApplicationId || our_tables != 2)) {
    return Error::Format("failed to open queue {}: file is not a queue database", q->path_);
  }
  if (auto s = q->exec("PRAGMA journal_mode=WAL"); !s) return s.error();
  if (auto s = q->exec("PRAGMA synchronous=FULL"); !s) return s.error();
  if (auto s = q->exec(kJournalSizeLimit); !s) return s.error();
  if (fresh) {
    if (auto s = q->exec("BEGIN IMMEDIATE;"
                         "CREATE TABLE items(id INTEGER PRIMARY KEY, exchange TEXT NOT NULL,"
                         " payload BLOB NOT NULL);"
                         "CREATE TABLE head(k INTEGER PRIMARY KEY CHECK (k = 0), id INTEGER NOT NULL);"
                         "INSERT INTO head VALUES(0, 1);"
                         "PRAGMA application_id=1129399601;"
                         "COMMIT");
        !s) {
      return s.error();
    }
  }

  struct {
    sqlite3_stmt** st;
    const char* sql;
  } stmts[] = {
      {&q->insert_at_, "INSERT INTO items(id, exchange, payload) VALUES(?1, ?2, ?3)"},
      {&q->set_head_, "UPDATE head SET id = ?1 WHERE k = 0"},
      {&q->read_from_, "SELECT id, exchange, payload FROM items WHERE id >= ?1 ORDER BY id LIMIT ?2"},
      {&q->purge_, "DELETE FROM items WHERE id < ?1"},
      {&q->begin_, "BEGIN IMMEDIATE"},
      {&q->commit_, "COMMIT"},
      {&q->rollback_, "ROLLBACK"},
  };
  for (auto& s : stmts) {
    if (sqlite3_prepare_v3(q->db_, s.sql, -1, SQLITE_PREPARE_PERSISTENT, s.st, nullptr) != SQLITE_OK) {
      return q->sqlError("failed to prepare queue");
    }
  }
  // Ids are contiguous from the head to the largest id, so both ends give
  // the count without a scan.
  sqlite3_stmt* ends = nullptr;
  if (sqlite3_prepare_v2(q->db_,
                         "SELECT (SELECT id FROM head WHERE k = 0), (SELECT min(id) FROM items),"
                         " (SELECT max(id) FROM items)",
                         -1, &ends, nullptr) != SQLITE_OK ||
      sqlite3_step(ends) != SQLITE_ROW || sqlite3_column_type(ends, 0) == SQLITE_NULL) {
    Error e = q->sqlError("failed to read queue");
    sqlite3_finalize(ends);
    return e;
  }
  q->head_ = sqlite3_column_int64(ends, 0);
  q->purged_ = sqlite3_column_type(ends, 1) == SQLITE_NULL ? q->head_ : std::min<int64_t>(q->head_, sqlite3_column_int64(ends, 1));
  q->tail_ = sqlite3_column_type(ends, 2) == SQLITE_NULL ? q->head_ - 1
                                                          : std::max<int64_t>(q->head_ - 1, sqlite3_column_int64(ends, 2));
  sqlite3_finalize(ends);
  q->count_ = q->tail_ - q->head_ + 1;
  return q;
}

DiskQueue::~DiskQueue() { (void)Close(); }

Status DiskQueue::SetFastMode(bool on) {
  if (Closed()) return closedError();
  return exec(on ? "PRAGMA synchronous=OFF" : "PRAGMA synchronous=FULL");
}

Status DiskQueue::begin() {
  int rc = sqlite3_step(begin_);
  sqlite3_reset(begin_);
  if (rc != SQLITE_DONE) return sqlError("failed to write queue");
  return Ok();
}

Status DiskQueue::commit() {
  int rc = sqlite3_step(commit_);
  sqlite3_reset(commit_);
  if (rc != SQLITE_DONE) {
    Error e = sqlError("failed to write queue");
    rollback();
    return e;
  }
  return Ok();
}

void DiskQueue::rollback() {
  if (sqlite3_get_autocommit(db_)) return;
  sqlite3_step(rollback_);
  sqlite3_reset(rollback_);
}

Status DiskQueue::insertAt(int64_t id, const MessageStruct& m) {
  sqlite3_bind_int64(insert_at_, 1, id);
  sqlite3_bind_text(insert_at_, 2, m.Exchange.data(), static_cast<int>(m.Exchange.size()), SQLITE_STATIC);
  sqlite3_bind_blob(insert_at_, 3, m.Message.data(), static_cast<int>(m.Message.size()), SQLITE_STATIC);
  int rc = sqlite3_step(insert_at_);
  sqlite3_reset(insert_at_);
  sqlite3_clear_bindings(insert_at_);
  if (rc != SQLITE_DONE) return sqlError("failed to write queue");
  return Ok();
}

Status DiskQueue::setHead(int64_t id) {
  sqlite3_bind_int64(set_head_, 1, id);
  int rc = sqlite3_step(set_head_);
  sqlite3_reset(set_head_);
  if (rc != SQLITE_DONE) return sqlError("failed to remove from queue");
  return Ok();
}

Status DiskQueue::purgeBelow(int64_t id) {
  sqlite3_bind_int64(purge_, 1, id);
  int rc = sqlite3_step(purge_);
  sqlite3_reset(purge_);
  if (rc != SQLITE_DONE) return sqlError("failed to remove from queue");
  return Ok();
}

Status DiskQueue::Push(const MessageStruct& m) {
  if (Closed()) return closedError();
  if (auto s = insertAt(tail_ + 1, m); !s) return s;
  ++tail_;
  ++count_;
  return Ok();
}

Status DiskQueue::PushBatch(std::span<const MessageStruct> items) {
  if (Closed()) return closedError();
  if (items.empty()) return Ok();
  if (auto s = begin(); !s) return s;
  for (size_t i = 0; i < items.size(); ++i) {
    if (auto s = insertAt(tail_ + 1 + static_cast<int64_t>(i), items[i]); !s) {
      rollback();
      return s;
    }
  }
  if (auto s = commit(); !s) return s;
  tail_ += static_cast<int64_t>(items.size());
  count_ += static_cast<int64_t>(items.size());
  return Ok();
}

Status DiskQueue::PushFront(std::span<const MessageStruct> items) {
  if (Closed()) return closedError();
  if (items.empty()) return Ok();
  const auto n = static_cast<int64_t>(items.size());
  if (auto s = begin(); !s) return s;
  // The ids below the head are about to be reused: drop the consumed rows.
  Status s = purgeBelow(head_);
  for (int64_t i = 0; s && i < n; ++i) s = insertAt(head_ - n + i, items[static_cast<size_t>(i)]);
  if (s) s = setHead(head_ - n);
  if (!s) {
    rollback();
    return s;
  }
  if (auto c = commit(); !c) return c;
  head_ -= n;
  purged_ = head_;
  count_ += n;
  cache_.clear();
  return Ok();
}

Status DiskQueue::fillCache() {
  sqlite3_bind_int64(read_from_, 1, head_);
  sqlite3_bind_int64(read_from_, 2, kReadAhead);
  int rc;
  while ((rc = sqlite3_step(read_from_)) == SQLITE_ROW) {
    MessageStruct m = ItemBuilder();
    readRow(read_from_, 1, m);
    cache_.emplace_back(sqlite3_column_int64(read_from_, 0), std::move(m));
  }
  sqlite3_reset(read_from_);
  if (rc != SQLITE_DONE) {
    cache_.clear();
    return sqlError("failed to read queue");
  }
  return Ok();
}

Result<MessageStruct> DiskQueue::Pop() {
  if (Closed()) return closedError();
  if (count_ <= 0) return Error("queue is empty", kErrEmpty);
  if (cache_.empty()) {
    if (auto s = fillCache(); !s) return s.error();
    if (cache_.empty()) return Error::Format("failed to read queue {}: items {} to {} are missing", path_, head_, tail_);
  }
  const int64_t next = cache_.front().first + 1;
  // Moving the head is the removal; the row itself goes with the next purge.
  Status s;
  if (next - purged_ >= kPurgeEvery) {
    s = begin();
    if (s) s = setHead(next);
    if (s) s = purgeBelow(next);
    if (s) s = commit();
    if (!s) rollback();
    if (s) purged_ = next;
  } else {
    s = setHead(next);
  }
  if (!s) return s.error();
  MessageStruct m = std::move(cache_.front().second);
  cache_.pop_front();
  count_ = tail_ - next + 1;
  head_ = next;
  return m;
}

Result<std::vector<MessageStruct>> DiskQueue::PopAll() {
  if (Closed()) return closedError();
  std::vector<MessageStruct> out;
  out.reserve(static_cast<size_t>(count_));
  if (auto s = begin(); !s) return s.error();
  sqlite3_bind_int64(read_from_, 1, head_);
  sqlite3_bind_int64(read_from_, 2, -1);
  int rc;
  while ((rc = sqlite3_step(read_from_)) == SQLITE_ROW) {
    MessageStruct m = ItemBuilder();
    readRow(read_from_, 1, m);
    out.push_back(std::move(m));
  }
  sqlite3_reset(read_from_);
  Status s = rc == SQLITE_DONE ? Ok() : Status(sqlError("failed to read queue"));
  if (s) s = purgeBelow(tail_ + 1);
  if (s) s = setHead(tail_ + 1);
  if (!s) {
    rollback();
    return s.error();
  }
  if (auto c = commit(); !c) return c.error();
  head_ = purged_ = tail_ + 1;
  count_ = 0;
  cache_.clear();
  return out;
}

Status DiskQueue::Close() {
  if (Closed()) return closedError();
  for (sqlite3_stmt* st : {insert_at_, set_head_, read_from_, purge_, begin_, commit_, rollback_}) {
    sqlite3_finalize(st);
  }
  insert_at_ = set_head_ = read_from_ = purge_ = begin_ = commit_ = rollback_ = nullptr;
  cache_.clear();
  int rc = sqlite3_close(db_);
  Status result = Ok();
  if (rc != SQLITE_OK) {
    result = sqlError("failed to close queue");
    sqlite3_close_v2(db_);
  }
  db_ = nullptr;
  return result;
}

}  // namespace corvane::queue
