#include "ops/log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>

namespace corvane::ops {

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

namespace {

class SpdlogStderrSink : public LogSink {
 public:
  void Write(std::string_view line) override {
    // The line is complete already; the sink only serialises writes to stderr.
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  void Flush() override {
    std::lock_guard lock(mu_);
    std::fflush(stderr);
  }

 private:
  std::mutex mu_;
};

void appendTimestamp(std::string& out) {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(micros));
  out.append(buf);
}

// logfmt value quoting: backslash, quote and control characters escaped.
void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out.append(buf);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

std::mutex g_mu;
std::shared_ptr<Logger> g_logger;
std::atomic<Logger*> g_current{nullptr};
// Replaced loggers are kept alive: references handed out by Log() must stay
// valid for tasks that still hold them.
std::vector<std::shared_ptr<Logger>> g_retired;

}  // namespace

std::shared_ptr<LogSink> StderrSink() {
  static std::shared_ptr<LogSink> sink = std::make_shared<SpdlogStderrSink>();
  return sink;
}

Logger::Logger(Level level, std::shared_ptr<LogSink> sink)
    : level_(level), sink_(sink ? std::move(sink) : StderrSink()) {}

void Logger::Log(Level l, std::string_view msg) {
  std::string line;
  line.reserve(msg.size() + 64);
  line.append("time=\"");
  appendTimestamp(line);
  line.append("\" level=");
  line.append(LevelName(l));
  line.append(" msg=");
  appendQuoted(line, msg);
  line.push_back('\n');
  sink_->Write(line);
  if (l <= Level::Error) sink_->Flush();
}

void Logger::exitFatal() {
  sink_->Flush();
  std::exit(1);
}

void Logger::exitPanic() {
  sink_->Flush();
  std::abort();
}

Logger& Log() {
  Logger* l = g_current.load(std::memory_order_acquire);
  if (l != nullptr) return *l;
  std::lock_guard lock(g_mu);
  if (!g_logger) {
    g_logger = std::make_shared<Logger>(Level::Info);
    g_current.store(g_logger.get(), std::memory_order_release);
  }
  return *g_logger;
}

void SetLogger(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(g_mu);
  if (g_logger) g_retired.push_back(g_logger);
  g_logger = std::move(logger);
  g_current.store(g_logger.get(), std::memory_order_release);
}

}  // namespace corvane::ops
