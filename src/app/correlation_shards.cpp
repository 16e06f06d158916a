/*
 * Spreads correlation over one or more packet loops that share an enrichment pipeline. With one
 * correlator, Run works through the source's queue on the calling thread; with more, it starts a
 * thread per correlator and then moves packets in batches from the source to the router, whose
 * queues those threads empty. Correlator, router queue and status table with the same index belong
 * together. Shutdown follows the packets: the source ends, the router closes, the threads are
 * joined.
 */
#include "app/correlation_shards.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>

#include "app/packet_router.h"
#include "app/run_mode.h"
#include "common/thread_name.h"
#include "input/file_reader.h"

namespace corvane::app {

namespace {

// Packets the router takes from the source's queue at once: whatever is
// there (up to a full capture reader's queue), so that each shard gets its
// share of it in one hand-over.
constexpr size_t kTakeAtOnce = input::kCaptureQueueCapacity;

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The number must fill the whole text: from_chars stops at the first character it can't use, so
// the end check refuses "12x" and "1.5". Empty or overflowing text fails through ec.
bool readMs(std::string_view text, int64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

}  // namespace

// "500:2000" pauses from 500 ms to 2500 ms after the first call to Pause. "1:2:3" is refused, as
// "2:3" is not a number.
std::unique_ptr<ShardStall> ParseShardStall(std::string_view text) {
  const auto colon = text.find(':');
  int64_t after = 0, length = 0;
  if (colon == std::string_view::npos || !readMs(text.substr(0, colon), after) ||
      !readMs(text.substr(colon + 1), length)) {
    return nullptr;
  }
  return std::make_unique<ShardStall>(std::chrono::milliseconds(after), std::chrono::milliseconds(length));
}

void ShardStall::Pause() {
  int64_t start = start_.load(std::memory_order_relaxed);
  if (start == 0) {
    const int64_t now = steadyNs();
    // Loops may race to set the start. The loser's exchange loads the winner's value into start;
    // the winner's leaves it 0, hence the next line. All loops thus share one window: with
    // 500:2000, a loop arriving at 900 ms sleeps 1600 ms.
    start_.compare_exchange_strong(start, now);
    if (start == 0) start = now;
  }
  const int64_t from = start + after_.count();
  const int64_t until = from + length_.count();
  const int64_t now = steadyNs();
  if (now >= from && now < until) std::this_thread::sleep_for(std::chrono::nanoseconds(until - now));
}

namespace {

collector::CorrelatorConfig handingTo(collector::CorrelatorConfig settings,
                                      collector::EnrichmentPipeline& pipeline) {
  settings.Pipeline = &pipeline;
  return settings;
}

}  // namespace

CorrelationShards::CorrelationShards(collector::CorrelatorConfig settings, size_t count,
                                     collector::EnrichmentPipeline& pipeline,
                                     collector::ServerStatusLimits status)
    : pipeline_(pipeline),
      correlators_(collector::NewCorrelatorShards(handingTo(std::move(settings), pipeline), count)),
      status_(std::make_shared<StatusTableList>()) {
  // Made before the loop so that each table is given the same counter.
  if (!status.Listed) status.Listed = std::make_shared<std::atomic<int64_t>>(0);
  for (size_t i = 0; i < correlators_.size(); ++i) {
    status_->push_back(std::make_unique<collector::ServerStatusTable>(status));
  }
}

CorrelationShards::~CorrelationShards() { Stop(); }

size_t CorrelationShards::GetStateSize() const {
  size_t n = 0;
  // Shards are read in turn, so during a run the sum need not match any single moment.
  for (const auto& c : correlators_) n += c->GetStateSize();
  return n;
}

Status CorrelationShards::Run(input::PacketSource& source, GStreamWorkers& gstream,
                              const collector::EnrichmentDestination& destination,
                              ShardStall* stall, LoopPauses* pauses) {
  if (correlators_.size() == 1) {
    processPacketQueue(source.PacketsWithAddr(), *correlators_.front(), pipeline_, gstream,
                       destination, stall, status_->front().get(), pauses);
    return Ok();
  }
  // Declared before the threads, which refer to it, so it is destroyed after them.
  PacketRouter router(correlators_.size());
  std::vector<std::jthread> loops;
  loops.reserve(correlators_.size());
  for (size_t i = 0; i < correlators_.size(); ++i) {
    try {
      // The index is captured by value because the loop goes on changing it.
      loops.emplace_back([&, i] {
        common::NameThisThread("shard-" + std::to_string(i + 1));
        processPacketQueue(router.Queue(i), *correlators_[i], pipeline_, gstream, destination,
                           stall, (*status_)[i].get(), pauses);
      });
    } catch (const std::system_error& e) {
      // The machine gives no more threads: say which setting asked for them.
      // Nothing has been routed yet, so the loops started end at once.
      router.Close();
      for (auto& l : loops) l.join();
      return Error::Format("Failed to start correlation shard {} of {} (state.correlation_shards): {}",
                           i + 1, correlators_.size(), e.what());
    }
  }
  std::vector<input::PacketWithAddr> batch;
  batch.reserve(kTakeAtOnce);
  while (source.PacketsWithAddr().ReceiveSome(batch, kTakeAtOnce)) router.RouteBatch(batch);
  // The source is done: every shard takes what it was given, then ends.
  router.Close();
  // Joining relies on the close above: a loop ends only once its queue is closed and drained.
  for (auto& l : loops) l.join();
  return Ok();
}

// The destructor calls this too, so a correlator can be stopped twice.
void CorrelationShards::Stop() {
  for (auto& c : correlators_) c->Stop();
}

}  // namespace corvane::app
