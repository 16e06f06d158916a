#include "queue/confirmation_queue.h"

#include "common/path.h"

#include "ops/log.h"
#include "ops/metrics.h"

namespace corvane::queue {

namespace {

// A message the disk refused is lost: logged, and counted so an alert can
// fire on it.
void enqueueFailed(const Error& e) {
  ops::Log().Error("Failed to enqueue message: {}", e);
  ops::M().output_write_failures.WithLabel("queue").Inc();
}

Error interruptedError() { return Error("queue wait interrupted for shutdown", kErrInterrupted); }

// How many messages the disk backlog reads at a time when it is its turn.
constexpr int64_t kReadAhead = 128;

}  // namespace

QueueLocation LocateQueue(std::string_view dir) {
  QueueLocation loc;
  // The name: the last element, trailing slashes ignored.
  std::string_view base = dir;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (dir.empty()) {
    loc.name = ".";
  } else if (base.empty()) {
    loc.name = "/";
  } else {
    size_t slash = base.rfind('/');
    loc.name = std::string(slash == std::string_view::npos ? base : base.substr(slash + 1));
  }
  // The parent: everything after the last slash removed, then cleaned.
  size_t slash = dir.rfind('/');
  loc.parent = common::CleanPath(slash == std::string_view::npos ? std::string_view() : dir.substr(0, slash + 1));
  return loc;
}

Result<std::shared_ptr<ConfirmationQueue>> ConfirmationQueue::Init(std::string_view queue_directory,
                                                                   int64_t max_messages,
                                                                   std::chrono::milliseconds size_interval) {
  std::shared_ptr<ConfirmationQueue> q(new ConfirmationQueue());
  QueueLocation loc = LocateQueue(queue_directory);

  auto main = NewDiskQueue(loc.name, loc.parent);
  if (!main) return std::move(main).error();
  q->diskQueue_ = std::move(*main);
  if (auto s = q->diskQueue_->SetFastMode(true); !s) {
    ops::Log().Error("Failed to switch on the queue's fast mode, the queue will be safer but much slower: {}",
                     s.error());
  }
  // What the previous run left (waiting, or taken and never confirmed) is
  // served from disk before anything new.
  if (q->diskQueue_->Size() > 0) q->usingDisk_ = true;

  // The in-flight queue keeps a flush per commit: it only sees hand-backs,
  // and holds messages that already left once.
  auto infl = NewDiskQueue(loc.name + "-inflight", loc.parent);
  if (!infl) return Error(infl.error().Text(), kErrInflightOpen);
  q->inflight_ = std::move(*infl);
  auto ids = q->inflight_->Ids();
  if (!ids) return Error(ids.error().Text(), kErrInflightOpen);
  q->inflightOrder_.assign(ids->begin(), ids->end());
  if (!q->inflightOrder_.empty()) {
    ops::Log().Info("{} messages saved at the last shutdown will be sent first", q->inflightOrder_.size());
  }

  q->maxMessages_ = max_messages;
  q->lastRemoval_ = std::chrono::steady_clock::now();
  if (size_interval.count() > 0) {
    q->sizeTask_ = std::jthread([raw = q.get(), size_interval](std::stop_token st) { raw->sizeLoop(st, size_interval); });
  }
  return q;
}

std::string_view ConfirmationQueue::InitFailureLabel(const Error& e) {
  return e.Is(kErrInflightOpen) ? "Failed to create the in-flight queue:" : "Failed to create queue:";
}

ConfirmationQueue::~ConfirmationQueue() {
  sizeTask_.request_stop();
  if (sizeTask_.joinable()) sizeTask_.join();
  // A queue dropped without Close still removes what was confirmed.
  if (diskQueue_ && inflight_ && !diskQueue_->Closed()) (void)Close();
}

void ConfirmationQueue::EnqueueToExchange(std::string payload, std::string exchange) {
  {
    std::lock_guard lk(mutex_);
    MessageStruct m{std::move(payload), std::move(exchange), {}};
    if (auto row = diskQueue_->Push(m); !row) {
      enqueueFailed(row.error());
    } else {
      placeLocked(std::move(m), *row);
    }
    applyBoundLocked();
  }
  emptyCond_.notify_all();
}

void ConfirmationQueue::EnqueueBatch(std::vector<MessageStruct> messages) {
  if (messages.empty()) return;
  {
    std::lock_guard lk(mutex_);
    // One transaction for the batch; when that fails, message by message,
    // so that a disk fault costs only the messages it actually hits.
    if (auto first = diskQueue_->PushBatch(messages)) {
      for (size_t i = 0; i < messages.size(); ++i) {
        placeLocked(std::move(messages[i]), *first + static_cast<int64_t>(i));
      }
    } else {
      for (auto& m : messages) {
        if (auto row = diskQueue_->Push(m); !row) {
          enqueueFailed(row.error());
        } else {
          placeLocked(std::move(m), *row);
        }
      }
    }
    // Dropping the oldest after the whole batch leaves what dropping after
    // each message would: the newest queue_max_messages.
    applyBoundLocked();
  }
  emptyCond_.notify_all();
}

void ConfirmationQueue::placeLocked(MessageStruct m, int64_t row) {
  m.Custody = CustodyId(CustodyId::Store::Main, row);
  if (usingDisk_) return;  // read back when its turn comes
  if (memQueue_.size() + 1 < kMemoryLimit) {
    memQueue_.push_back(std::move(m));
    return;
  }
  // A backlog: from now on it is served from disk. What memory holds is the
  // head of it, already read.
  readAhead_ = std::move(memQueue_);
  memQueue_.clear();
  readAhead_.push_back(std::move(m));
  nextRow_ = row + 1;
  usingDisk_ = true;
}

void ConfirmationQueue::applyBoundLocked() {
  if (maxMessages_ <= 0) return;
  int64_t excess = sizeLocked() - maxMessages_;
  if (excess <= 0) {
    dropping_ = false;
    return;
  }
  if (!dropping_) {
    ops::Log().Warning("Queue is full at {} messages (queue_max_messages); dropping the oldest until it drains",
                       maxMessages_);
    dropping_ = true;
  }
  for (; excess > 0; --excess) {
    auto head = takeHeadLocked();
    if (!head || !*head) break;
    confirmLocked((*head)->Custody);
    ops::M().queue_dropped.Inc();
  }
}

std::optional<Result<MessageStruct>> ConfirmationQueue::takeHeadLocked() {
  if (diskQueue_->Closed() || inflight_->Closed()) return Result<MessageStruct>(Error("queue is closed", kErrClosed));
  if (!inflightOrder_.empty()) {
    const int64_t row = inflightOrder_.front();
    auto m = inflight_->Read(row);
    if (!m) return m;
    inflightOrder_.pop_front();
    heldInflight_.insert(row);
    m->Custody = CustodyId(CustodyId::Store::Inflight, row);
    return m;
  }
  if (usingDisk_ && diskWaitingLocked() > 0) {
    if (auto s = readBacklogLocked(); !s) return Result<MessageStruct>(s.error());
  }
  if (usingDisk_) {
    if (readAhead_.empty()) return std::nullopt;
    MessageStruct m = std::move(readAhead_.front());
    readAhead_.pop_front();
    heldMain_.insert(m.Custody.Row());
    return m;
  }
  if (memQueue_.empty()) return std::nullopt;
  MessageStruct m = std::move(memQueue_.front());
  memQueue_.pop_front();
  heldMain_.insert(m.Custody.Row());
  return m;
}

Status ConfirmationQueue::readBacklogLocked() {
  // The backlog is short again: all of it back to memory.
  if (diskWaitingLocked() <= kLowWater) {
    std::vector<DiskQueue::Row> rows;
    if (auto s = diskQueue_->ReadFrom(nextRow_, -1, rows); !s) {
      ops::Log().Error("Failed to dequeue: {}", s.error());
      return s;
    }
    for (auto& m : readAhead_) memQueue_.push_back(std::move(m));
    readAhead_.clear();
    for (auto& r : rows) {
      r.message.Custody = CustodyId(CustodyId::Store::Main, r.id);
      memQueue_.push_back(std::move(r.message));
    }
    usingDisk_ = false;
    return Ok();
  }
  if (!readAhead_.empty()) return Ok();
  std::vector<DiskQueue::Row> rows;
  if (auto s = diskQueue_->ReadFrom(nextRow_, kReadAhead, rows); !s) {
    ops::Log().Error("Failed to dequeue: {}", s.error());
    return s;
  }
  for (auto& r : rows) {
    r.message.Custody = CustodyId(CustodyId::Store::Main, r.id);
    readAhead_.push_back(std::move(r.message));
  }
  if (rows.empty()) {
    Error e = Error::Format("failed to read queue {}: the {} waiting messages are missing", diskQueue_->Path(),
                            diskWaitingLocked());
    ops::Log().Error("Failed to dequeue: {}", e);
    return e;
  }
  nextRow_ = rows.back().id + 1;
  return Ok();
}

Result<MessageStruct> ConfirmationQueue::Dequeue(std::stop_token stop) {
  std::unique_lock lk(mutex_);
  auto ready = [&] { return interrupted_ || diskQueue_->Closed() || sizeLocked() > 0; };
  auto removalsPending = [&] { return !doneMain_.empty() || !doneInflight_.empty(); };
  while (true) {
    if (auto head = takeHeadLocked()) return std::move(*head);
    if (interrupted_ || stop.stop_requested()) return interruptedError();
    // Idle: the moment to remove what was confirmed meanwhile, so that a
    // quiet queue does not keep confirmed messages on disk for long.
    if (removalsPending()) {
      emptyCond_.wait_for(lk, stop, kRemoveInterval, ready);
      maybeRemoveLocked();
    } else {
      emptyCond_.wait(lk, stop, [&] { return ready() || removalsPending(); });
    }
  }
}

void ConfirmationQueue::confirmLocked(CustodyId id) {
  switch (id.Where()) {
    case CustodyId::Store::Main:
      if (heldMain_.erase(id.Row()) > 0) doneMain_.push_back(id.Row());
      break;
    case CustodyId::Store::Inflight:
      if (heldInflight_.erase(id.Row()) > 0) doneInflight_.push_back(id.Row());
      break;
    case CustodyId::Store::None:
      break;
  }
}

void ConfirmationQueue::Confirm(CustodyId id) { Confirm(std::span<const CustodyId>(&id, 1)); }

void ConfirmationQueue::Confirm(std::span<const CustodyId> ids) {
  bool first;
  {
    std::lock_guard lk(mutex_);
    first = doneMain_.empty() && doneInflight_.empty();
    for (CustodyId id : ids) confirmLocked(id);
    first = first && !(doneMain_.empty() && doneInflight_.empty());
    maybeRemoveLocked();
  }
  // An idle consumer takes care of removing these if nothing else comes.
  if (first) emptyCond_.notify_all();
}

void ConfirmationQueue::maybeRemoveLocked() {
  const size_t pending = doneMain_.size() + doneInflight_.size();
  if (pending == 0) return;
  const auto now = std::chrono::steady_clock::now();
  if ((pending >= kRemoveBatch && !removalFailing_) || now - lastRemoval_ >= kRemoveInterval) {
    removeConfirmedLocked();
  }
}

void ConfirmationQueue::removeConfirmedLocked() {
  lastRemoval_ = std::chrono::steady_clock::now();
  // After Close the next run serves them again; nothing to do here.
  if (diskQueue_->Closed() || inflight_->Closed()) return;
  Status s = diskQueue_->Remove(doneMain_);
  if (s) doneMain_.clear();
  Status t = inflight_->Remove(doneInflight_);
  if (t) doneInflight_.clear();
  if (s && t) {
    removalFailing_ = false;
    return;
  }
  // Kept for the next try; until then a restart would serve them again.
  if (!removalFailing_) {
    ops::Log().Error("Failed to remove confirmed messages from the queue, they stay on disk until a later try: {}",
                     s ? t.error() : s.error());
  }
  removalFailing_ = true;
}

void ConfirmationQueue::SaveInFlight(std::vector<MessageStruct> messages) {
  if (messages.empty()) return;
  {
    std::lock_guard lk(mutex_);
    // The copies go in front of what the in-flight queue already holds, in
    // one transaction, before the originals are let go: a crash in between
    // can only serve a message twice, never lose it.
    if (auto first = inflight_->PushFront(messages)) {
      for (size_t i = messages.size(); i-- > 0;) inflightOrder_.push_front(*first + static_cast<int64_t>(i));
      for (const auto& m : messages) confirmLocked(m.Custody);
    } else {
      // One by one from the last, so that the front still reads in the
      // given order. A message whose copy fails stays where it was: on disk,
      // served again by the next run.
      for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        auto row = inflight_->PushFront(std::span(&*it, 1));
        if (!row) {
          ops::Log().Error("Failed to save an in-flight message: {}", row.error());
          continue;
        }
        inflightOrder_.push_front(*row);
        confirmLocked(it->Custody);
      }
    }
  }
  emptyCond_.notify_all();
}

void ConfirmationQueue::Wake() {
  {
    std::lock_guard lk(mutex_);
    interrupted_ = true;
  }
  emptyCond_.notify_all();
}

Status ConfirmationQueue::Close() {
  Status mainResult, inflightResult;
  {
    std::lock_guard lk(mutex_);
    // Everything accepted is on disk already; only the removals are due.
    removeConfirmedLocked();
    memQueue_.clear();
    readAhead_.clear();
    inflightResult = inflight_->Close();
    mainResult = diskQueue_->Close();
  }
  emptyCond_.notify_all();
  if (!mainResult) return mainResult;
  return inflightResult;
}

int64_t ConfirmationQueue::diskWaitingLocked() const {
  return diskQueue_->Size() - static_cast<int64_t>(heldMain_.size() + doneMain_.size());
}

int64_t ConfirmationQueue::sizeLocked() const {
  return static_cast<int64_t>(inflightOrder_.size()) +
         (usingDisk_ ? diskWaitingLocked() : static_cast<int64_t>(memQueue_.size()));
}

int64_t ConfirmationQueue::Size() {
  std::lock_guard lk(mutex_);
  return sizeLocked();
}

ConfirmationQueue::Counts ConfirmationQueue::Snapshot() {
  std::lock_guard lk(mutex_);
  return Counts{static_cast<int64_t>(inflightOrder_.size()), usingDisk_ ? diskWaitingLocked() : 0,
                static_cast<int64_t>(memQueue_.size()), usingDisk_,
                static_cast<int64_t>(heldMain_.size() + heldInflight_.size()),
                diskQueue_->Size() + inflight_->Size()};
}
void ConfirmationQueue::ReportSize() {
  int64_t n = Size();
  ops::M().queue_size.Set(static_cast<double>(n));
  ops::Log().Debug("Queue Size: {}", n);
}

void ConfirmationQueue::sizeLoop(std::stop_token stop, std::chrono::milliseconds interval) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  while (!stop.stop_requested()) {
    cv.wait_for(lk, stop, interval, [] { return false; });
    if (stop.stop_requested()) break;
    ReportSize();
  }
}

}  // namespace corvane::queue
