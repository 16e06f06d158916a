// A log capture for one test: the process-wide logger writes into a
// CaptureSink until the capture ends.
#pragma once

#include "testing/capture_sink.h"
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ops/log.h"

namespace corvane::testing {

// Installs a capturing logger for one test and puts a stderr logger back.
// A test whose sink does more than keep lines passes its own.
class LogCapture {
 public:
  explicit LogCapture(ops::Level level = ops::Level::Debug,
                      std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>())
      : sink_(std::move(sink)) {
    ops::SetLogger(std::make_shared<ops::Logger>(level, sink_));
  }
  ~LogCapture() { ops::SetLogger(std::make_shared<ops::Logger>(ops::Level::Info, ops::StderrSink())); }
  CaptureSink& Sink() { return *sink_; }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace corvane::testing
