#include "queue/disk_queue.h"

#include <cerrno>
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
                         " (SELECT count(*) FROM sqlite_schema WHERE type='table' AND name='items')",
                         -1, &probe, nullptr) != SQLITE_OK ||
      sqlite3_step(probe) != SQLITE_ROW) {
    Error e = q->sqlError("failed to read queue");
    sqlite3_finalize(probe);
    return e;
  }
  int app_id = sqlite3_column_int(probe, 0);
  int64_t objects = sqlite3_column_int64(probe, 1);
  int64_t items_table = sqlite3_column_int64(probe, 2);
  sqlite3_finalize(probe);
  const bool fresh = app_id == 0 && objects == 0;
  if (!fresh && (app_id != kApplicationId || items_table != 1)) {
    return Error::Format("failed to open queue {}: file is not a queue database", q->path_);
  }

  if (auto s = q->exec("PRAGMA journal_mode=WAL"); !s) return s.error();
  if (auto s = q->exec("PRAGMA synchronous=FULL"); !s) return s.error();
  if (auto s = q->exec(kJournalSizeLimit); !s) return s.error();

  if (fresh) {
    if (auto s = q->exec("BEGIN IMMEDIATE;"
                         "CREATE TABLE items(id INTEGER PRIMARY KEY, exchange TEXT NOT NULL,"
                         " payload BLOB NOT NULL);"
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
      {&q->insert_, "INSERT INTO items(exchange, payload) VALUES(?1, ?2)"},
      {&q->insert_at_, "INSERT INTO items(id, exchange, payload) VALUES(?1, ?2, ?3)"},
      {&q->pop_, "DELETE FROM items WHERE id = (SELECT min(id) FROM items) RETURNING exchange, payload"},
      {&q->min_id_, "SELECT min(id), max(id) FROM items"},
      {&q->select_all_, "SELECT exchange, payload FROM items ORDER BY id"},
      {&q->delete_all_, "DELETE FROM items"},
      {&q->begin_, "BEGIN IMMEDIATE"},
      {&q->commit_, "COMMIT"},
      {&q->rollback_, "ROLLBACK"},
  };
  for (auto& s : stmts) {
    if (sqlite3_prepare_v3(q->db_, s.sql, -1, SQLITE_PREPARE_PERSISTENT, s.st, nullptr) != SQLITE_OK) {
      return q->sqlError("failed to prepare queue");
    }
  }
  // Ids are contiguous: items are only added at max+1 or min-1 and removed at
  // the minimum, so the count follows from the two ends without a full scan.
  if (sqlite3_step(q->min_id_) != SQLITE_ROW) {
    Error e = q->sqlError("failed to read queue");
    sqlite3_reset(q->min_id_);
    return e;
  }
  if (sqlite3_column_type(q->min_id_, 0) != SQLITE_NULL) {
    q->count_ = sqlite3_column_int64(q->min_id_, 1) - sqlite3_column_int64(q->min_id_, 0) + 1;
  }
  sqlite3_reset(q->min_id_);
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

Status DiskQueue::insert(const MessageStruct& m) {
  sqlite3_bind_text(insert_, 1, m.Exchange.data(), static_cast<int>(m.Exchange.size()), SQLITE_STATIC);
  sqlite3_bind_blob(insert_, 2, m.Message.data(), static_cast<int>(m.Message.size()), SQLITE_STATIC);
  int rc = sqlite3_step(insert_);
  sqlite3_reset(insert_);
  sqlite3_clear_bindings(insert_);
  if (rc != SQLITE_DONE) return sqlError("failed to write queue");
  return Ok();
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

Result<int64_t> DiskQueue::minId() {
  int rc = sqlite3_step(min_id_);
  if (rc != SQLITE_ROW) {
    sqlite3_reset(min_id_);
    return sqlError("failed to read queue");
  }
  int64_t id = sqlite3_column_type(min_id_, 0) == SQLITE_NULL ? INT64_MIN : sqlite3_column_int64(min_id_, 0);
  sqlite3_reset(min_id_);
  return id;
}

Status DiskQueue::Push(const MessageStruct& m) {
  if (Closed()) return closedError();
  if (auto s = insert(m); !s) return s;
  ++count_;
  return Ok();
}

Status DiskQueue::PushBatch(std::span<const MessageStruct> items) {
  if (Closed()) return closedError();
  if (items.empty()) return Ok();
  if (auto s = begin(); !s) return s;
  for (const auto& m : items) {
    if (auto s = insert(m); !s) {
      rollback();
      return s;
    }
  }
  if (auto s = commit(); !s) return s;
  count_ += static_cast<int64_t>(items.size());
  return Ok();
}

Status DiskQueue::PushFront(std::span<const MessageStruct> items) {
  if (Closed()) return closedError();
  if (items.empty()) return Ok();
  if (auto s = begin(); !s) return s;
  auto head = minId();
  if (!head) {
    rollback();
    return head.error();
  }
  for (size_t i = 0; i < items.size(); ++i) {
    Status s = *head == INT64_MIN
                   ? insert(items[i])
                   : insertAt(*head - static_cast<int64_t>(items.size() - i), items[i]);
    if (!s) {
      rollback();
      return s;
    }
  }
  if (auto s = commit(); !s) return s;
  count_ += static_cast<int64_t>(items.size());
  return Ok();
}

Result<MessageStruct> DiskQueue::Pop() {
  if (Closed()) return closedError();
  int rc = sqlite3_step(pop_);
  if (rc == SQLITE_DONE) {
    sqlite3_reset(pop_);
    count_ = 0;
    return Error("queue is empty", kErrEmpty);
  }
  if (rc != SQLITE_ROW) {
    Error e = sqlError("failed to read queue");
    sqlite3_reset(pop_);
    return e;
  }
  MessageStruct m = ItemBuilder();
  readRow(pop_, 0, m);
  // The removal commits when the statement runs to its end.
  rc = sqlite3_step(pop_);
  if (rc != SQLITE_DONE) {
    Error e = sqlError("failed to remove from queue");
    sqlite3_reset(pop_);
    return e;
  }
  sqlite3_reset(pop_);
  --count_;
  return m;
}

Result<std::vector<MessageStruct>> DiskQueue::PopAll() {
  if (Closed()) return closedError();
  std::vector<MessageStruct> out;
  out.reserve(static_cast<size_t>(count_));
  if (auto s = begin(); !s) return s.error();
  int rc;
  while ((rc = sqlite3_step(select_all_)) == SQLITE_ROW) {
    MessageStruct m = ItemBuilder();
    readRow(select_all_, 0, m);
    out.push_back(std::move(m));
  }
  sqlite3_reset(select_all_);
  if (rc != SQLITE_DONE) {
    Error e = sqlError("failed to read queue");
    rollback();
    return e;
  }
  rc = sqlite3_step(delete_all_);
  sqlite3_reset(delete_all_);
  if (rc != SQLITE_DONE) {
    Error e = sqlError("failed to remove from queue");
    rollback();
    return e;
  }
  if (auto s = commit(); !s) return s.error();
  count_ = 0;
  return out;
}

Status DiskQueue::Close() {
  if (Closed()) return closedError();
  for (sqlite3_stmt* st : {insert_, insert_at_, pop_, min_id_, select_all_, delete_all_, begin_, commit_, rollback_}) {
    sqlite3_finalize(st);
  }
  insert_ = insert_at_ = pop_ = min_id_ = select_all_ = delete_all_ = begin_ = commit_ = rollback_ = nullptr;
  int rc = sqlite3_close(db_);
  Status result = Ok();
  if (rc != SQLITE_OK) result = sqlError("failed to close queue");
  if (rc != SQLITE_OK) sqlite3_close_v2(db_);
  db_ = nullptr;
  return result;
}

}  // namespace corvane::queue
