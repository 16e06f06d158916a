#include "ops/metrics.h"

namespace corvane::ops {

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0);
}

void Histogram::Observe(double v) {
  size_t i = 0;
  while (i < bounds_.size() && v > bounds_[i]) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

Counter& CounterVec::WithLabel(std::string_view value) {
  std::lock_guard lock(mu_);
  auto it = series_.find(value);
  if (it == series_.end()) {
    it = series_.emplace(std::string(value), std::make_unique<Counter>()).first;
  }
  return *it->second;
}

std::vector<std::pair<std::string, uint64_t>> CounterVec::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const auto& [k, c] : series_) out.emplace_back(k, c->Value());
  return out;
}

Metrics& M() {
  static Metrics* m = new Metrics();  // never destroyed: tasks may update it during exit
  return *m;
}

// Created before main runs, so every metric exists from program start.
static const bool g_registered = (M(), true);

}  // namespace corvane::ops
