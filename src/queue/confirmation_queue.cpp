#include "queue/confirmation_queue.h"

#include "ops/log.h"
#include "ops/metrics.h"

namespace corvane::queue {

namespace {

Error interruptedError() { return Error("queue wait interrupted for shutdown", kErrInterrupted); }

std::vector<MessageStruct> drainList(std::deque<MessageStruct>& list) {
  std::vector<MessageStruct> out;
  out.reserve(list.size());
  for (auto& m : list) out.push_back(std::move(m));
  list.clear();
  return out;
}

// Stores `items` at the tail in one transaction; when that fails, item by
// item, so that a disk fault costs only the messages it actually hits.
void pushAll(DiskQueue& q, std::span<const MessageStruct> items, std::string_view failure) {
  if (items.empty() || q.PushBatch(items)) return;
  for (const auto& m : items) {
    if (auto s = q.Push(m); !s) ops::Log().Error("{} {}", failure, s.error());
  }
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::string out;
  size_t dotdot = 0;  // out[0:dotdot] cannot be backtracked over
  if (rooted) {
    out.push_back('/');
    dotdot = 1;
  }
  size_t r = 0;
  const size_t n = path.size();
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < n && path[r] != '/') out.push_back(path[r++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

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
  loc.parent = CleanPath(slash == std::string_view::npos ? std::string_view() : dir.substr(0, slash + 1));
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
  // A backlog left by the previous run is served from disk before anything new.
  if (q->diskQueue->Size() > 0) q->usingDisk = true;

  // The in-flight queue keeps a flush per commit: it only sees hand-backs
  // and shutdown, and holds messages that already left once.
  auto infl = DiskQueue::Open(loc.name + "-inflight", loc.parent);
  if (!infl) return Error(infl.error().Text(), kErrInflightOpen);
  q->inflight = std::move(*infl);
  if (int64_t n = q->inflight->Size(); n > 0) {
    ops::Log().Info("{} messages saved at the last shutdown will be sent first", n);
  }

  q->maxMessages = max_messages;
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
  // A queue dropped without Close still keeps its memory list.
  if (diskQueue && inflight && !diskQueue->Closed()) (void)Close();
}

void ConfirmationQueue::EnqueueToExchange(std::string payload, std::string exchange) {
  {
    std::lock_guard lk(mutex);
    enqueueLocked(MessageStruct{std::move(payload), std::move(exchange)});
    applyBoundLocked();
  }
  emptyCond.notify_all();
}

void ConfirmationQueue::EnqueueBatch(std::vector<MessageStruct> messages) {
  if (messages.empty()) return;
  {
    std::lock_guard lk(mutex);
    // The memory list takes messages one by one (it may spill to disk on
    // the way); once the queue is on disk, the rest go in one transaction.
    size_t i = 0;
    for (; i < messages.size() && !usingDisk; ++i) enqueueLocked(std::move(messages[i]));
    if (i < messages.size()) {
      pushAll(*diskQueue, std::span<const MessageStruct>(messages).subspan(i),
              "Failed to enqueue message:");
    }
    // Dropping the oldest after the whole batch leaves what dropping after
    // each message would: the newest queue_max_messages.
    applyBoundLocked();
  }
  emptyCond.notify_all();
}

void ConfirmationQueue::enqueueLocked(MessageStruct m) {
  if (usingDisk) {
    if (auto s = diskQueue->Push(m); !s) ops::Log().Error("Failed to enqueue message: {}", s.error());
    return;
  }
  if (memQueue.size() + 1 < kMemoryLimit) {
    memQueue.push_back(std::move(m));
    return;
  }
  // Spill: the whole memory list, oldest first, then the new message.
  std::vector<MessageStruct> batch = drainList(memQueue);
  batch.push_back(std::move(m));
  pushAll(*diskQueue, batch, "Failed to enqueue message:");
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
    ops::M().queue_dropped.Inc();
  }
}

std::optional<Result<MessageStruct>> ConfirmationQueue::takeHeadLocked() {
  if (diskQueue->Closed() || inflight->Closed()) return Result<MessageStruct>(Error("queue is closed", kErrClosed));
  if (inflight->Size() > 0) return inflight->Pop();
  if (!usingDisk) {
    if (memQueue.empty()) return std::nullopt;
    MessageStruct m = std::move(memQueue.front());
    memQueue.pop_front();
    return m;
  }
  const int64_t onDisk = diskQueue->Size();
  if (onDisk == 0) return std::nullopt;
  if (onDisk <= kLowWater) {
    // The backlog is short again: back to memory, all at once.
    auto all = diskQueue->PopAll();
    if (!all) {
      ops::Log().Error("Failed to dequeue: {}", all.error());
      return Result<MessageStruct>(std::move(all).error());
    }
    for (auto& m : *all) memQueue.push_back(std::move(m));
    usingDisk = false;
    if (memQueue.empty()) return std::nullopt;
    MessageStruct m = std::move(memQueue.front());
    memQueue.pop_front();
    return m;
  }
  auto m = diskQueue->Pop();
  if (!m) ops::Log().Error("Failed to dequeue: {}", m.error());
  return m;
}

Result<MessageStruct> ConfirmationQueue::Dequeue(std::stop_token stop) {
  std::unique_lock lk(mutex);
  while (true) {
    if (auto head = takeHeadLocked()) return std::move(*head);
    if (interrupted || stop.stop_requested()) return interruptedError();
    emptyCond.wait(lk, stop, [&] { return interrupted || diskQueue->Closed() || sizeLocked() > 0; });
  }
}

void ConfirmationQueue::SaveInFlight(std::vector<MessageStruct> messages) {
  if (messages.empty()) return;
  {
    std::lock_guard lk(mutex);
    // The hand-back goes in front of what the in-flight queue already holds,
    // in one transaction, so a crash never leaves it half rewritten.
    if (auto s = inflight->PushFront(messages); !s) {
      for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (auto one = inflight->PushFront(std::span(&*it, 1)); !one) {
          ops::Log().Error("Failed to save an in-flight message: {}", one.error());
        }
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
    if (!usingDisk) {
      std::vector<MessageStruct> batch = drainList(memQueue);
      pushAll(*diskQueue, batch, "Failed to save a queued message:");
    }
    // Whatever arrives after Close goes to the closed disk queue and is
    // reported there, rather than vanishing in memory.
    usingDisk = true;
    inflightResult = inflight->Close();
    mainResult = diskQueue->Close();
  }
  emptyCond.notify_all();
  if (!mainResult) return mainResult;
  return inflightResult;
}

int64_t ConfirmationQueue::sizeLocked() const {
  return inflight->Size() + (usingDisk ? diskQueue->Size() : static_cast<int64_t>(memQueue.size()));
}

int64_t ConfirmationQueue::Size() {
  std::lock_guard lk(mutex);
  return sizeLocked();
}

ConfirmationQueue::Counts ConfirmationQueue::Snapshot() {
  std::lock_guard lk(mutex);
  return Counts{inflight->Size(), diskQueue->Size(), static_cast<int64_t>(memQueue.size()), usingDisk};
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
