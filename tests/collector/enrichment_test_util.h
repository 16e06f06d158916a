// Test doubles for the enrichment tests: a scripted reverse resolver and a
// log sink that keeps the lines.
#pragma once

#include "testing/capture_sink.h"
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "collector/dns_resolver.h"
#include "collector/enrichment.h"
#include "ops/log.h"

namespace corvane::collector::testing {

using corvane::testing::CaptureSink;

// A text member of a delivered record's JSON, "" when it is absent: the
// tests check what the outputs are given.
inline std::string PayloadMember(const EnrichedRecord& r, const char* name) {
  const auto j = nlohmann::json::parse(r.Payload);
  const auto it = j.find(name);
  return it == j.end() || !it->is_string() ? std::string() : it->get<std::string>();
}

// Answers from a table; unknown addresses fail with "no such host". In
// blocking mode every call waits until Release(), the stop or the deadline,
// which lets a test hold a worker inside a lookup.
class FakeResolver : public DNSResolver {
 public:
  void Answer(const std::string& address, std::vector<std::string> names) {
    std::lock_guard lk(mu_);
    answers_[address] = std::move(names);
  }
  void Fail(const std::string& address, std::string error) {
    std::lock_guard lk(mu_);
    errors_[address] = std::move(error);
  }
  void SetBlocking(bool b) {
    std::lock_guard lk(mu_);
    blocking_ = b;
  }
  void Release() {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // Waits (test side) until `n` calls have started.
  void WaitForCalls(int n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return total_ >= n; });
  }
  int Calls(const std::string& address) const {
    std::lock_guard lk(mu_);
    auto it = calls_.find(address);
    return it == calls_.end() ? 0 : it->second;
  }
  int TotalCalls() const {
    std::lock_guard lk(mu_);
    return total_;
  }

  Result<std::vector<std::string>> LookupAddr(
      std::stop_token stop, std::string_view address,
      std::chrono::steady_clock::time_point deadline) override {
    const std::string a(address);
    std::unique_lock lk(mu_);
    ++calls_[a];
    ++total_;
    cv_.notify_all();
    if (blocking_) {
      std::condition_variable_any& cv = cv_;
      cv.wait_until(lk, stop, deadline, [&] { return released_; });
      if (!released_) {
        return Error(stop.stop_requested() ? "operation was canceled" : "i/o timeout");
      }
    }
    if (auto e = errors_.find(a); e != errors_.end()) return Error(e->second);
    if (auto n = answers_.find(a); n != answers_.end()) return n->second;
    return Error("no such host");
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, std::vector<std::string>> answers_;
  std::map<std::string, std::string> errors_;
  std::map<std::string, int> calls_;
  int total_ = 0;
  bool blocking_ = false;
  bool released_ = false;
};

}  // namespace corvane::collector::testing
