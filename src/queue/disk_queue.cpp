/*
 * Stores messages as rows of an SQLite table ordered by integer id: appends take ids above tail_,
 * pushes to the front take ids below front_. NewDiskQueue opens the file, refuses a foreign one,
 * creates or converts the tables, prepares the statements and has loadEnds rebuild count_, front_
 * and tail_. After that these three change only once the write behind them has succeeded, so a
 * failed call leaves them as they were. The connection has no lock of its own, so calls on one
 * queue must not overlap.
 */
#include "queue/disk_queue.h"

#include <algorithm>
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

// Copies both columns out, since SQLite's pointers last only until the statement is stepped or
// reset. A zero-length blob comes back as a null pointer, hence the fallback to "" with length 0.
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

// Runs the statements in order and stops at the first that fails. Inside a BEGIN ... COMMIT text
// that leaves the transaction open; NewDiskQueue then drops the queue, and closing the connection
// rolls it back.
Status DiskQueue::exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    Error e = Error::Format("failed to set up queue {}: {}", path_, msg ? msg : sqlite3_errmsg(db_));
    sqlite3_free(msg);
    return e;
  }
  return Ok();
}

Result<std::unique_ptr<DiskQueue>> NewDiskQueue(std::string_view name, std::string_view parent) {
  std::unique_ptr<DiskQueue> q(new DiskQueue());
  std::string dir = joinPath(parent, name);
  // Creates only the last level, so the parent must exist. EEXIST is normal on a restart, but a
  // plain file of that name gives it too, which is why the type is checked next.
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
    // Even a failed open usually yields a handle that must be closed, and the message has to be
    // read from it first. Clearing db_ keeps the destructor from closing it again.
    Error e = q->sqlError("failed to open queue");
    sqlite3_close(q->db_);
    q->db_ = nullptr;
    return e;
  }
  // One process owns a queue directory: the exclusive lock makes a second
  // opener fail instead of interleaving with us, and keeps the WAL index in
  // process memory.
  if (auto s = q->exec("PRAGMA locking_mode=EXCLUSIVE"); !s) return s.error();

  // Is this an empty file, one of our queues (of this version or the one
  // before, which kept a head pointer), or something else? Asked before
  // anything is written, so a foreign file keeps every byte.
  sqlite3_stmt* probe = nullptr;
  if (sqlite3_prepare_v2(q->db_,
                         "SELECT (SELECT application_id FROM pragma_application_id),"
                         " (SELECT count(*) FROM sqlite_schema),"
                         " (SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_schema"
                         "   WHERE type='table' ORDER BY name))",
                         -1, &probe, nullptr) != SQLITE_OK ||
      sqlite3_step(probe) != SQLITE_ROW) {
    Error e = q->sqlError("failed to read queue");
    sqlite3_finalize(probe);
    return e;
  }
  int app_id = sqlite3_column_int(probe, 0);
  int64_t objects = sqlite3_column_int64(probe, 1);
  const auto* names = reinterpret_cast<const char*>(sqlite3_column_text(probe, 2));
  std::string tables = names ? names : "";
  sqlite3_finalize(probe);
  // A new file has application id 0 and no schema objects. Both queue layouts carry kApplicationId
  // and are told apart by their table names; id 0 with existing objects, or our id with other
  // tables, is refused.
  const bool fresh = app_id == 0 && objects == 0;
  const bool old_format = app_id == kApplicationId && tables == "head,items";
  if (!fresh && !old_format && (app_id != kApplicationId || tables != "items,ledger")) {
    return Error::Format("failed to open queue {}: file is not a queue database", q->path_);
  }
  if (auto s = q->exec("PRAGMA journal_mode=WAL"); !s) return s.error();
  if (auto s = q->exec("PRAGMA synchronous=FULL"); !s) return s.error();
  if (auto s = q->exec(kJournalSizeLimit); !s) return s.error();
  if (auto s = q->createOrConvert(fresh, old_format); !s) return s.error();

  struct {
    sqlite3_stmt** st;
    const char* sql;
  } stmts[] = {
      {&q->insertAt_, "INSERT INTO items(id, exchange, payload) VALUES(?1, ?2, ?3)"},
      {&q->readFrom_, "SELECT id, exchange, payload FROM items WHERE id >= ?1 ORDER BY id LIMIT ?2"},
      {&q->readOne_, "SELECT id, exchange, payload FROM items WHERE id = ?1"},
      {&q->ids_, "SELECT id FROM items ORDER BY id"},
      {&q->delete_, "DELETE FROM items WHERE id = ?1"},
      {&q->ledger_, "UPDATE ledger SET count = ?1, tail = ?2 WHERE k = 0"},
      {&q->begin_, "BEGIN IMMEDIATE"},
      {&q->commit_, "COMMIT"},
      {&q->rollback_, "ROLLBACK"},
  };
  for (auto& s : stmts) {
    if (sqlite3_prepare_v3(q->db_, s.sql, -1, SQLITE_PREPARE_PERSISTENT, s.st, nullptr) != SQLITE_OK) {
      return q->sqlError("failed to prepare queue");
    }
  }
  if (auto s = q->loadEnds(); !s) return s.error();
  return q;
}

// The ledger holds the item count and the highest id given out as of the
// last removal or push to the front; appends leave it alone (that would cost
// a second page per commit), and are counted from the ids above its tail.
Status DiskQueue::createOrConvert(bool fresh, bool old_format) {
  // The application id in this text is kApplicationId in decimal, and the two must stay equal. It
  // commits together with the tables, so a process killed halfway leaves a file that still counts
  // as fresh.
  if (fresh) {
    return exec("BEGIN IMMEDIATE;"
                "CREATE TABLE items(id INTEGER PRIMARY KEY, exchange TEXT NOT NULL, payload BLOB NOT NULL);"
                "CREATE TABLE ledger(k INTEGER PRIMARY KEY CHECK (k = 0), count INTEGER NOT NULL,"
                " tail INTEGER NOT NULL);"
                "INSERT INTO ledger VALUES(0, 0, 0);"
                "PRAGMA application_id=1129399601;"
                "COMMIT");
  }
  // The tail written below also covers an emptied queue: with the head at 8 and no rows left,
  // max(8 - 1, 0) records 7, and the next append gets 8, not 1.
  if (!old_format) return Ok();
  // The earlier layout removed an item by moving a head pointer over it:
  // the rows below the head are consumed, those from it on are live and
  // contiguous.
  return exec("BEGIN IMMEDIATE;"
              "DELETE FROM items WHERE id < (SELECT id FROM head WHERE k = 0);"
              "CREATE TABLE ledger(k INTEGER PRIMARY KEY CHECK (k = 0), count INTEGER NOT NULL,"
              " tail INTEGER NOT NULL);"
              "INSERT INTO ledger SELECT 0, (SELECT count(*) FROM items),"
              " max(id - 1, coalesce((SELECT max(id) FROM items), 0)) FROM head WHERE k = 0;"
              "DROP TABLE head;"
              "COMMIT");
}

// Rebuilds the counters without counting rows. With a ledger of count 3 and tail 10, and rows 8 to
// 12, the two ids above 10 are later appends: count_ becomes 3 + 2 = 5, front_ 8 and tail_ 12.
// This needs appends to take consecutive ids, and removals and front pushes to rewrite the ledger
// in their own transaction.
Status DiskQueue::loadEnds() {
  sqlite3_stmt* ends = nullptr;
  if (sqlite3_prepare_v2(db_,
                         "SELECT (SELECT count FROM ledger WHERE k = 0), (SELECT tail FROM ledger WHERE k = 0),"
                         " (SELECT min(id) FROM items), (SELECT max(id) FROM items)",
                         -1, &ends, nullptr) != SQLITE_OK ||
      sqlite3_step(ends) != SQLITE_ROW || sqlite3_column_type(ends, 0) == SQLITE_NULL) {
    Error e = sqlError("failed to read queue");
    sqlite3_finalize(ends);
    return e;
  }
  const int64_t ledger_count = sqlite3_column_int64(ends, 0);
  const int64_t ledger_tail = sqlite3_column_int64(ends, 1);
  const bool empty = sqlite3_column_type(ends, 2) == SQLITE_NULL;
  const int64_t min_id = sqlite3_column_int64(ends, 2);
  const int64_t max_id = sqlite3_column_int64(ends, 3);
  sqlite3_finalize(ends);
  tail_ = empty ? ledger_tail : std::max(ledger_tail, max_id);
  front_ = empty ? tail_ + 1 : std::min(min_id, tail_ + 1);
  // Appends since the last ledger write have the ids above its tail.
  count_ = empty ? 0 : ledger_count + std::max<int64_t>(0, max_id - ledger_tail);
  return Ok();
}

DiskQueue::~DiskQueue() { (void)Close(); }

// OFF hands writes to the operating system without waiting for the disk: commits survive a killed
// process, but a power loss can lose them or damage the file.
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
    // A failed COMMIT can leave the transaction open, which would make the next BEGIN fail. The
    // error text is taken first, because a rollback can replace it.
    rollback();
    return e;
  }
  return Ok();
}

void DiskQueue::rollback() {
  // SQLite ends the transaction itself on some errors, such as a full disk; autocommit is then on
  // again and a ROLLBACK would only fail.
  if (sqlite3_get_autocommit(db_)) return;
  sqlite3_step(rollback_);
  sqlite3_reset(rollback_);
}

// SQLITE_STATIC makes SQLite read the message's own buffers instead of copies, so they must stay
// unchanged until the bindings are cleared. Without a preceding begin the insert is a transaction
// of its own.
Status DiskQueue::insertAt(int64_t id, const MessageStruct& m) {
  sqlite3_bind_int64(insertAt_, 1, id);
  sqlite3_bind_text(insertAt_, 2, m.Exchange.data(), static_cast<int>(m.Exchange.size()), SQLITE_STATIC);
  sqlite3_bind_blob(insertAt_, 3, m.Message.data(), static_cast<int>(m.Message.size()), SQLITE_STATIC);
  int rc = sqlite3_step(insertAt_);
  sqlite3_reset(insertAt_);
  sqlite3_clear_bindings(insertAt_);
  if (rc != SQLITE_DONE) return sqlError("failed to write queue");
  return Ok();
}

Status DiskQueue::writeLedger(int64_t count) {
  sqlite3_bind_int64(ledger_, 1, count);
  sqlite3_bind_int64(ledger_, 2, tail_);
  int rc = sqlite3_step(ledger_);
  sqlite3_reset(ledger_);
  if (rc != SQLITE_DONE) return sqlError("failed to write queue");
  return Ok();
}

// A failed insert leaves tail_ alone, so the next push tries the same id and the ids stay
// consecutive, as loadEnds needs.
Result<int64_t> DiskQueue::Push(const MessageStruct& m) {
  if (Closed()) return closedError();
  if (auto s = insertAt(tail_ + 1, m); !s) return s.error();
  ++count_;
  return ++tail_;
}

Result<int64_t> DiskQueue::PushBatch(std::span<const MessageStruct> items) {
  if (Closed()) return closedError();
  const int64_t first = tail_ + 1;
  if (items.empty()) return first;
  if (auto s = begin(); !s) return s.error();
  for (size_t i = 0; i < items.size(); ++i) {
    if (auto s = insertAt(first + static_cast<int64_t>(i), items[i]); !s) {
      rollback();
      return s.error();
    }
  }
  if (auto s = commit(); !s) return s.error();
  tail_ += static_cast<int64_t>(items.size());
  count_ += static_cast<int64_t>(items.size());
  return first;
}

// Gives the messages the ids just below front_, in order: with front_ at 1, three messages get -2,
// -1 and 0, and front_ becomes -2. The ledger goes into the same transaction because loadEnds
// recognises only ids above the tail as new; these rows would go uncounted.
Result<int64_t> DiskQueue::PushFront(std::span<const MessageStruct> items) {
  if (Closed()) return closedError();
  const auto n = static_cast<int64_t>(items.size());
  const int64_t first = front_ - n;
  if (n == 0) return front_;
  if (auto s = begin(); !s) return s.error();
  Status s;
  for (int64_t i = 0; s && i < n; ++i) s = insertAt(first + i, items[static_cast<size_t>(i)]);
  if (s) s = writeLedger(count_ + n);
  if (!s) {
    rollback();
    return s.error();
  }
  if (auto c = commit(); !c) return c.error();
  front_ = first;
  count_ += n;
  return first;
}

// Reads by id order, so gaps left by removals do no harm; a negative limit means no limit. After
// an error `out` may already hold some rows, and the caller fills in the custody ids.
Status DiskQueue::ReadFrom(int64_t from, int64_t limit, std::vector<Row>& out) {
  if (Closed()) return closedError();
  sqlite3_bind_int64(readFrom_, 1, from);
  sqlite3_bind_int64(readFrom_, 2, limit);
  int rc;
  while ((rc = sqlite3_step(readFrom_)) == SQLITE_ROW) {
    Row r{sqlite3_column_int64(readFrom_, 0), ItemBuilder()};
    readRow(readFrom_, 1, r.message);
    out.push_back(std::move(r));
  }
  sqlite3_reset(readFrom_);
  if (rc != SQLITE_DONE) return sqlError("failed to read queue");
  return Ok();
}

Result<MessageStruct> DiskQueue::Read(int64_t id) {
  if (Closed()) return closedError();
  sqlite3_bind_int64(readOne_, 1, id);
  int rc = sqlite3_step(readOne_);
  MessageStruct m = ItemBuilder();
  if (rc == SQLITE_ROW) readRow(readOne_, 1, m);
  sqlite3_reset(readOne_);
  if (rc == SQLITE_DONE) return Error::Format("failed to read queue {}: item {} is missing", path_, id);
  if (rc != SQLITE_ROW) return sqlError("failed to read queue");
  return m;
}

// Ascending ids are the serving order, since pushes to the front take lower ids;
// ConfirmationQueue::Init relies on this to restore the hand-backs after a restart.
Result<std::vector<int64_t>> DiskQueue::Ids() {
  if (Closed()) return closedError();
  std::vector<int64_t> out;
  out.reserve(static_cast<size_t>(count_));
  int rc;
  while ((rc = sqlite3_step(ids_)) == SQLITE_ROW) out.push_back(sqlite3_column_int64(ids_, 0));
  sqlite3_reset(ids_);
  if (rc != SQLITE_DONE) return sqlError("failed to read queue");
  return out;
}

Status DiskQueue::Remove(std::span<const int64_t> ids) {
  if (Closed()) return closedError();
  if (ids.empty()) return Ok();
  if (auto s = begin(); !s) return s;
  int64_t removed = 0;
  Status s;
  for (int64_t id : ids) {
    sqlite3_bind_int64(delete_, 1, id);
    int rc = sqlite3_step(delete_);
    sqlite3_reset(delete_);
    if (rc != SQLITE_DONE) {
      s = sqlError("failed to remove from queue");
      break;
    }
    // Counts rows really deleted, so an id that is missing or given twice does not skew the
    // ledger: with count_ at 5, removing 7, 8 and 8 deletes two rows and records 3.
    removed += sqlite3_changes(db_);
  }
  if (s) s = writeLedger(count_ - removed);
  if (!s) {
    rollback();
    return s;
  }
  if (auto c = commit(); !c) return c;
  // tail_ stays where it is even when the last row goes, so a removed message's id is not given to
  // a later append.
  count_ -= removed;
  return Ok();
}

Status DiskQueue::Close() {
  if (Closed()) return closedError();
  // The statements go first, because sqlite3_close refuses to close a connection that still has
  // any.
  for (sqlite3_stmt* st : {insertAt_, readFrom_, readOne_, ids_, delete_, ledger_, begin_, commit_, rollback_}) {
    sqlite3_finalize(st);
  }
  insertAt_ = readFrom_ = readOne_ = ids_ = delete_ = ledger_ = begin_ = commit_ = rollback_ = nullptr;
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
