// Shared helpers for the queue tests: a log capture, and the scratch
// directory of all tests.
#pragma once

#include "testing/capture_sink.h"
#include "testing/temp_dir.h"
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ops/log.h"

namespace corvane::queue::testing {

using corvane::testing::CaptureSink;
using corvane::testing::TempDir;

// Installs a capturing logger for one test and puts a stderr logger back.
class LogCapture {
 public:
  explicit LogCapture(ops::Level level = ops::Level::Debug) : sink_(std::make_shared<CaptureSink>()) {
    ops::SetLogger(std::make_shared<ops::Logger>(level, sink_));
  }
  ~LogCapture() { ops::SetLogger(std::make_shared<ops::Logger>(ops::Level::Info, ops::StderrSink())); }
  CaptureSink& Sink() { return *sink_; }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace corvane::queue::testing
