// Shared helpers for the queue tests: a scratch directory and a log capture.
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

namespace corvane::queue::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-queue-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  std::string Sub(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

using corvane::testing::CaptureSink;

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
