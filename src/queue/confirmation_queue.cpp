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

  auto main = DiskQueue::Open(loc.name, loc.parent);
  if (!main) return std::move(main).error();
  q->diskQueue = std::move(*main);
  if (auto s = q->diskQueue->SetFastMode(true); !s) {
    ops::Log().Error("Failed to switch on the queue's fast mode, the queue will be safer but much slower: {}",
                     s.error());
  }
  // What the previous run left (waiting, or taken and never confirmed) is
  // served from disk before anything new.
  if (q->diskQueue->Size() > 0) q->usingDisk = true;

  // The in-flight queue keeps a flush per commit: it only sees hand-backs,
  // and holds messages that already left once.
  auto infl = DiskQueue::Open(loc.name + "-inflight", loc.parent);
  if (!infl) return Error(infl.error().Text(), kErrInflightOpen);
  q->inflight = std::move(*infl);
  auto ids = q->inflight->Ids();
  if (!ids) return Error(ids.error().Text(), kErrInflightOpen);
  q->inflightOrder.assign(ids->begin(), ids->end());
  if (!q->inflightOrder.empty()) {
    ops::Log().Info("{} messages saved at the last shutdown will be sent first", q->inflightOrder.size());
  }

  q->maxMessages = max_messages;
  q->lastRemoval = std::chrono::steady_clock::now();
  if (size_interval.count() > 0) {
    q->sizeTask = std::jthread([raw = q.get(), size_interval](std::stop_token st) { raw->sizeLoop(st, size_interval); });
  }
  return q;
}

std::string_view ConfirmationQueue::InitFailureLabel(const Error& e) {
  return e.Is(kErrInflightOpen) ? "Failed to create the in-flight queue:" : "Failed to create queue:";
}

ConfirmationQueue::~ConfirmationQueue() {
  sizeTask.request_stop();
  if (sizeTask.joinable()) sizeTask.join();
  // A queue dropped without Close still removes what was confirmed.
  if (diskQueue && inflight && !diskQueue->Closed()) (void)Close();
}

void ConfirmationQueue::EnqueueToExchange(std::string payload, std::string exchange) {
  {
    std::lock_guard lk(mutex);
    MessageStruct m{std::move(payload), std::move(exchange), {}};
    if (auto row = diskQueue->Push(m); !row) {
      enqueueFailed(row.error());
    } else {
      placeLocked(std::move(m), *row);
    }
    applyBoundLocked();
  }
  emptyCond.notify_all();
}

void ConfirmationQueue::EnqueueBatch(std::vector<MessageStruct> messages) {
  if (messages.empty()) return;
  {
    std::lock_guard lk(mutex);
    // One transaction for the batch; when that fails, message by message,
    // so that a disk fault costs only the messages it actually hits.
    if (auto first = diskQueue->PushBatch(messages)) {
      for (size_t i = 0; i < messages.size(); ++i) {
        placeLocked(std::move(messages[i]), *first + static_cast<int64_t>(i));
      }
    } else {
      for (auto& m : messages) {
        if (auto row = diskQueue->Push(m); !row) {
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
  emptyCond.notify_all();
}

void ConfirmationQueue::placeLocked(MessageStruct m, int64_t row) {
  m.Custody = CustodyId(CustodyId::Store::Main, row);
  if (usingDisk) return;  // read back when its turn comes
  if (memQueue.size() + 1 < kMemoryLimit) {
    memQueue.push_back(std::move(m));
    return;
  }
  // A backlog: from now on it is served from disk. What memory holds is the
  // head of it, already read.
  readAhead = std::move(memQueue);
  memQueue.clear();
  readAhead.push_back(std::move(m));
  nextRow = row + 1;
  usingDisk = true;
}

void ConfirmationQueue::applyBoundLocked() {
  if (maxMessages <= 0) return;
  int64_t excess = sizeLocked() - maxMessages;
  if (excess <= 0) {
    dropping = false;
    return;
  }
  if (!dropping) {
    ops::Log().Warning("Queue is full at {} messages (queue_max_messages); dropping the oldest until it drains",
                       maxMessages);
    dropping = true;
  }
  for (; excess > 0; --excess) {
    auto head = takeHeadLocked();
    if (!head || !*head) break;
    confirmLocked((*head)->Custody);
    ops::M().queue_dropped.Inc();
  }
}

std::optional<Result<MessageStruct>> ConfirmationQueue::takeHeadLocked() {
  if (diskQueue->Closed() || inflight->Closed()) return Result<MessageStruct>(Error("queue is closed", kErrClosed));
  if (!inflightOrder.empty()) {
    const int64_t row = inflightOrder.front();
    auto m = inflight->Read(row);
    if (!m) return m;
    inflightOrder.pop_front();
    heldInflight.insert(row);
    m->Custody = CustodyId(CustodyId::Store::Inflight, row);
    return m;
  }
  if (usingDisk && diskWaitingLocked() > 0) {
    if (auto s = readBacklogLocked(); !s) return Result<MessageStruct>(s.error());
  }
  if (usingDisk) {
    if (readAhead.empty()) return std::nullopt;
    MessageStruct m = std::move(readAhead.front());
    readAhead.pop_front();
    heldMain.insert(m.Custody.Row());
    return m;
  }
  if (memQueue.empty()) return std::nullopt;
  MessageStruct m = std::move(memQueue.front());
  memQueue.pop_front();
  heldMain.insert(m.Custody.Row());
  return m;
}

Status ConfirmationQueue::readBacklogLocked() {
  // The backlog is short again: all of it back to memory.
  if (diskWaitingLocked() <= kLowWater) {
    std::vector<DiskQueue::Row> rows;
    if (auto s = diskQueue->ReadFrom(nextRow, -1, rows); !s) {
      ops::Log().Error("Failed to dequeue: {}", s.error());
      return s;
    }
    for (auto& m : readAhead) memQueue.push_back(std::move(m));
    readAhead.clear();
    for (auto& r : rows) {
      r.message.Custody = CustodyId(CustodyId::Store::Main, r.id);
      memQueue.push_back(std::move(r.message));
    }
    usingDisk = false;
    return Ok();
  }
  if (!readAhead.empty()) return Ok();
  std::vector<DiskQueue::Row> rows;
  if (auto s = diskQueue->ReadFrom(nextRow, kReadAhead, rows); !s) {
    ops::Log().Error("Failed to dequeue: {}", s.error());
    return s;
  }
  for (auto& r : rows) {
    r.message.Custody = CustodyId(CustodyId::Store::Main, r.id);
    readAhead.push_back(std::move(r.message));
  }
  if (rows.empty()) {
    Error e = Error::Format("failed to read queue {}: the {} waiting messages are missing", diskQueue->Path(),
                            diskWaitingLocked());
    ops::Log().Error("Failed to dequeue: {}", e);
    return e;
  }
  nextRow = rows.back().id + 1;
  return Ok();
}

Result<MessageStruct> ConfirmationQueue::Dequeue(std::stop_token stop) {
  std::unique_lock lk(mutex);
  auto ready = [&] { return interrupted || diskQueue->Closed() || sizeLocked() > 0; };
  auto removalsPending = [&] { return !doneMain.empty() || !doneInflight.empty(); };
  while (true) {
    if (auto head = takeHeadLocked()) return std::move(*head);
    if (interrupted || stop.stop_requested()) return interruptedError();
    // Idle: the moment to remove what was confirmed meanwhile, so that a
    // quiet queue does not keep confirmed messages on disk for long.
    if (removalsPending()) {
      emptyCond.wait_for(lk, stop, kRemoveInterval, ready);
      maybeRemoveLocked();
    } else {
      emptyCond.wait(lk, stop, [&] { return ready() || removalsPending(); });
    }
  }
}

void ConfirmationQueue::confirmLocked(CustodyId id) {
  switch (id.Where()) {
    case CustodyId::Store::Main:
      if (heldMain.erase(id.Row()) > 0) doneMain.push_back(id.Row());
      break;
    case CustodyId::Store::Inflight:
      if (heldInflight.erase(id.Row()) > 0) doneInflight.push_back(id.Row());
      break;
    case CustodyId::Store::None:
      break;
  }
}

void ConfirmationQueue::Confirm(CustodyId id) { Confirm(std::span<const CustodyId>(&id, 1)); }

void ConfirmationQueue::Confirm(std::span<const CustodyId> ids) {
  bool first;
  {
    std::lock_guard lk(mutex);
    first = doneMain.empty() && doneInflight.empty();
    for (CustodyId id : ids) confirmLocked(id);
    first = first && !(doneMain.empty() && doneInflight.empty());
    maybeRemoveLocked();
  }
  // An idle consumer takes care of removing these if nothing else comes.
  if (first) emptyCond.notify_all();
}

void ConfirmationQueue::maybeRemoveLocked() {
  const size_t pending = doneMain.size() + doneInflight.size();
  if (pending == 0) return;
  const auto now = std::chrono::steady_clock::now();
  if ((pending >= kRemoveBatch && !removalFailing) || now - lastRemoval >= kRemoveInterval) {
    removeConfirmedLocked();
  }
}

void ConfirmationQueue::removeConfirmedLocked() {
  lastRemoval = std::chrono::steady_clock::now();
  // After Close the next run serves them again; nothing to do here.
  if (diskQueue->Closed() || inflight->Closed()) return;
  Status s = diskQueue->Remove(doneMain);
  if (s) doneMain.clear();
  Status t = inflight->Remove(doneInflight);
  if (t) doneInflight.clear();
  if (s && t) {
    removalFailing = false;
    return;
  }
  // Kept for the next try; until then a restart would serve them again.
  if (!removalFailing) {
    ops::Log().Error("Failed to remove confirmed messages from the queue, they stay on disk until a later try: {}",
                     s ? t.error() : s.error());
  }
  removalFailing = true;
}

void ConfirmationQueue::SaveInFlight(std::vector<MessageStruct> messages) {
  if (messages.empty()) return;
  {
    std::lock_guard lk(mutex);
    // The copies go in front of what the in-flight queue already holds, in
    // one transaction, before the originals are let go: a crash in between
    // can only serve a message twice, never lose it.
    if (auto first = inflight->PushFront(messages)) {
      for (size_t i = messages.size(); i-- > 0;) inflightOrder.push_front(*first + static_cast<int64_t>(i));
      for (const auto& m : messages) confirmLocked(m.Custody);
    } else {
      // One by one from the last, so that the front still reads in the
      // given order. A message whose copy fails stays where it was: on disk,
      // served again by the next run.
      for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        auto row = inflight->PushFront(std::span(&*it, 1));
        if (!row) {
          ops::Log().Error("Failed to save an in-flight message: {}", row.error());
          continue;
        }
        inflightOrder.push_front(*row);
        confirmLocked(it->Custody);
      }
    }
  }
  emptyCond.notify_all();
}

void ConfirmationQueue::Wake() {
  {
    std::lock_guard lk(mutex);
    interrupted = true;
  }
  emptyCond.notify_all();
}

Status ConfirmationQueue::Close() {
  Status mainResult, inflightResult;
  {
    std::lock_guard lk(mutex);
    // Everything accepted is on disk already; only the removals are due.
    removeConfirmedLocked();
    memQueue.clear();
    readAhead.clear();
    inflightResult = inflight->Close();
    mainResult = diskQueue->Close();
  }
  emptyCond.notify_all();
  if (!mainResult) return mainResult;
  return inflightResult;
}

int64_t ConfirmationQueue::diskWaitingLocked() const {
  return diskQueue->Size() - static_cast<int64_t>(heldMain.size() + doneMain.size());
}

int64_t ConfirmationQueue::sizeLocked() const {
  return static_cast<int64_t>(inflightOrder.size()) +
         (usingDisk ? diskWaitingLocked() : static_cast<int64_t>(memQueue.size()));
}

int64_t ConfirmationQueue::Size() {
  std::lock_guard lk(mutex);
  return sizeLocked();
}

ConfirmationQueue::Counts ConfirmationQueue::Snapshot() {
  std::lock_guard lk(mutex);
  return Counts{static_cast<int64_t>(inflightOrder.size()), usingDisk ? diskWaitingLocked() : 0,
                static_cast<int64_t>(memQueue.size()), usingDisk,
                static_cast<int64_t>(heldMain.size() + heldInflight.size()),
                diskQueue->Size() + inflight->Size()};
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
