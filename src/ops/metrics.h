// The process-wide metrics registry and the collector's metrics.
// Updates are lock-free atomics; the exposition reads them concurrently.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::ops {

class Counter {
 public:
  // Returns the count this increment made, for callers that act on every
  // n-th event without a second read that another thread may have moved on.
  uint64_t Inc(uint64_t n = 1) { return v_.fetch_add(n, std::memory_order_relaxed) + n; }
  uint64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

class Gauge {
 public:
  void Set(double v) { v_.store(v, std::memory_order_relaxed); }
  void Add(double d) { v_.fetch_add(d, std::memory_order_relaxed); }
  double Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void Observe(double v);
  // Observe for each value, with one update per bucket touched instead of
  // three per value: for loops that observe many values at once on several
  // threads.
  void ObserveAll(std::span<const double> values);
  const std::vector<double>& Bounds() const { return bounds_; }
  // Non-cumulative count of bucket i (i == Bounds().size() is +Inf).
  uint64_t BucketCount(size_t i) const { return counts_[i].load(std::memory_order_relaxed); }
  uint64_t Count() const { return count_.load(std::memory_order_relaxed); }
  double Sum() const { return sum_.load(std::memory_order_relaxed); }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  std::atomic<uint64_t> count_{0};
  std::atomic<double> sum_{0};
};

// A counter with one label; a series exists once a label value was used.
class CounterVec {
 public:
  explicit CounterVec(std::string label) : label_(std::move(label)) {}
  // The returned counter lives as long as the vector: hot paths may keep the
  // reference and skip the lookup (which takes a short lock).
  Counter& WithLabel(std::string_view value);
  const std::string& Label() const { return label_; }
  // Label values and their counters in byte order of the value.
  std::vector<std::pair<std::string, uint64_t>> Snapshot() const;

 private:
  std::string label_;
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Counter>, std::less<>> series_;
};

// The collector's metrics, created and registered once at program start.
struct Metrics {
  Counter packets_received;
  Counter validations_failed;
  Counter messages_published;
  Counter rabbitmq_reconnects;
  Counter queue_dropped;
  Gauge queue_size;
  Counter packets_parsed_ok;
  Counter parse_errors;
  Counter ttl_evictions;
  Counter state_collisions;
  Gauge state_size;
  Counter records_emitted;
  Histogram parse_time_ms{{0.01, 0.02, 0.04, 0.08, 0.16, 0.32, 0.64, 1.28, 2.56, 5.12}};
  Histogram request_latency_ms{
      {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384}};
  Counter gstream_packets_enqueued;
  Counter gstream_queue_dropped;
  Gauge gstream_queue_size;
  CounterVec records_dropped{"reason"};
  Counter enrichment_queue_dropped;
  Gauge enrichment_queue_size;
  Counter udp_packets_dropped;
  // Beyond the original table: messages an output failed to store, by
  // output ("file", "queue"); both series exist from the start so that an
  // alert sees the first failure as an increase.
  CounterVec output_write_failures{"output"};
  Counter udp_packets_refused;
  // Monitoring packets that never arrived, from the gaps in every server's
  // sequence numbers (once a gap has waited out reordering).
  Counter packets_lost;
  // New keys a full state map refused, by map ("files", "users", "dict",
  // "servers", "dns_cache"), summed over the correlation shards; every series
  // exists from the start, so the first refusal shows as an increase.
  CounterVec state_refused{"map"};

  Metrics();
};

// The process-wide metrics.
Metrics& M();

// The Prometheus text exposition (format 0.0.4) of every metric, with HELP and
// TYPE lines, families in name order.
std::string RenderMetrics();

// The version and commit the build_info series carries; set once at start.
void SetBuildLabels(std::string version, std::string commit);

// The process's own families, read from /proc/self at each call:
// process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds,
// process_start_time_seconds, and corvane_build_info{version,commit} 1.
// The scrape writes them after RenderMetrics's.
std::string RenderProcessMetrics();

// One family with a sample per label value, for series made at scrape time.
void AppendLabelledFamily(std::string& out, std::string_view name, std::string_view type,
                          std::string_view help, std::string_view label,
                          const std::vector<std::pair<std::string, double>>& samples);

// A sample value as Prometheus writes it: shortest round-trip digits, exponent
// form only for very large or small magnitudes, "+Inf", "-Inf", "NaN".
std::string FormatSampleValue(double v);

}  // namespace corvane::ops
