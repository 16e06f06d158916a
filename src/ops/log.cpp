#include "ops/log.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "common/json_writer.h"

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

Result<Level> ParseLevel(std::string_view name) {
  std::string lower;
  for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  static constexpr Level kAll[] = {Level::Panic, Level::Fatal, Level::Error, Level::Warning,
                                   Level::Info,  Level::Debug, Level::Trace};
  for (Level l : kAll) {
    if (lower == LevelName(l)) return l;
  }
  if (lower == "warn") return Level::Warning;
  return Error::Format("not a valid log level: \"{}\"", name);
}

namespace {

// The line is complete when it reaches spdlog, so the formatter only copies it.
class VerbatimFormatter : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<VerbatimFormatter>();
  }
};

class SpdlogStderrSink : public LogSink {
 public:
  SpdlogStderrSink() { sink_.set_formatter(std::make_unique<VerbatimFormatter>()); }
  void Write(std::string_view line) override {
    // spdlog's sink serialises writers, so lines from many tasks never interleave.
    spdlog::details::log_msg msg(spdlog::string_view_t{}, spdlog::level::info,
                                 spdlog::string_view_t(line.data(), line.size()));
    sink_.log(msg);
  }
  void Flush() override { sink_.flush(); }

 private:
  spdlog::sinks::stderr_sink_mt sink_;
};

void appendTimestamp(std::string& out, std::chrono::system_clock::time_point when) {
  auto secs = std::chrono::floor<std::chrono::seconds>(when);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(micros));
  out.append(buf);
}

// logfmt value quoting: backslash, quote and control characters escaped, so a
// message can never break a line or forge another key.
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
        if (c < 0x20 || c == 0x7f) {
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

// A field value needs no quotes when it is a plain word or number: nothing
// a logfmt reader would take for the end of the value or for another key.
bool isBareValue(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '=' || c == '\\') return false;
  }
  return true;
}

std::mutex g_mu;
std::atomic<Logger*> g_current{nullptr};
// Every logger ever installed, the current one last. Replaced loggers are
// kept alive, since references handed out by Log() must stay valid for tasks
// that still hold them; and the list is never destroyed, like the metrics,
// since a task still running as the process exits (a worker abandoned when
// its stop timed out, a session's goodbye) may log after static destructors
// have run.
std::vector<std::shared_ptr<Logger>>& loggers() {
  static auto* all = new std::vector<std::shared_ptr<Logger>>();
  return *all;
}

}  // namespace

std::shared_ptr<LogSink> StderrSink() {
  static std::shared_ptr<LogSink> sink = std::make_shared<SpdlogStderrSink>();
  return sink;
}

std::string FormatLine(Level l, std::string_view msg, std::chrono::system_clock::time_point when,
                       std::span<const LogField> fields) {
  std::string line;
  line.reserve(msg.size() + 64);
  line.append("time=\"");
  appendTimestamp(line, when);
  line.append("\" level=");
  line.append(LevelName(l));
  line.append(" msg=");
  appendQuoted(line, msg);
  for (const LogField& f : fields) {
    line.push_back(' ');
    line.append(f.key);
    line.push_back('=');
    if (isBareValue(f.value)) {
      line.append(f.value);
    } else {
      appendQuoted(line, f.value);
    }
  }
  line.push_back('\n');
  return line;
}

std::string FormatJsonLine(Level l, std::string_view msg, std::chrono::system_clock::time_point when,
                           std::span<const LogField> fields) {
  std::string time;
  appendTimestamp(time, when);
  common::JsonWriter w(msg.size() + 96);
  w.BeginObject();
  w.Key("time");
  w.String(time);
  w.Key("level");
  w.String(LevelName(l));
  w.Key("msg");
  w.String(msg);
  for (const LogField& f : fields) {
    w.Key(f.key);
    w.String(f.value);
  }
  w.EndObject();
  std::string line = w.Take();
  line.push_back('\n');
  return line;
}

Logger::Logger(Level level, std::shared_ptr<LogSink> sink, LogFormat format)
    : level_(level), sink_(sink ? std::move(sink) : StderrSink()), format_(format) {}

void Logger::Log(Level l, std::string_view msg) { Log(l, msg, {}); }

void Logger::Log(Level l, std::string_view msg, std::initializer_list<LogField> fields) {
  if (!Enabled(l)) return;
  std::span<const LogField> extra(fields.begin(), fields.size());
  auto now = std::chrono::system_clock::now();
  if (holding_.load(std::memory_order_acquire)) {
    if (l <= Level::Fatal) {
      Release(LogFormat::Text);
    } else {
      std::lock_guard lock(heldMu_);
      if (holding_.load(std::memory_order_relaxed)) {
        Held h{l, std::string(msg), {}, now};
        for (const LogField& f : extra) h.fields.emplace_back(f.key, f.value);
        held_.push_back(std::move(h));
        return;
      }
    }
  }
  write(l, msg, extra, now);
}

void Logger::write(Level l, std::string_view msg, std::span<const LogField> fields,
                   std::chrono::system_clock::time_point when) {
  sink_->Write(format_.load(std::memory_order_relaxed) == LogFormat::Json
                   ? FormatJsonLine(l, msg, when, fields)
                   : FormatLine(l, msg, when, fields));
  if (l <= Level::Error) sink_->Flush();
}

void Logger::Hold() {
  std::lock_guard lock(heldMu_);
  holding_.store(true, std::memory_order_release);
}

void Logger::Release(LogFormat format) {
  std::vector<Held> held;
  {
    std::lock_guard lock(heldMu_);
    format_.store(format, std::memory_order_relaxed);
    holding_.store(false, std::memory_order_release);
    held.swap(held_);
  }
  for (const Held& h : held) {
    std::vector<LogField> fields;
    for (const auto& [k, v] : h.fields) fields.push_back(LogField{k, v});
    write(h.level, h.msg, fields, h.when);
  }
}

namespace {
// Never destroyed: a fatal line may come while the process ends.
std::mutex& fatalHookMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
FatalHook& fatalHook() {
  static auto* hook = new FatalHook;
  return *hook;
}
}  // namespace

void SetFatalHook(FatalHook hook) {
  std::lock_guard lock(fatalHookMu());
  fatalHook() = std::move(hook);
}

void Logger::exitFatal() {
  if (holding_.load(std::memory_order_acquire)) Release(LogFormat::Text);
  sink_->Flush();
  FatalHook hook;
  {
    std::lock_guard lock(fatalHookMu());
    hook = fatalHook();
  }
  if (hook) hook();
  std::fflush(nullptr);
  // Other tasks may still be running: ending without static destructors
  // keeps them from touching torn-down globals and turning status 1 into a
  // crash.
  std::_Exit(1);
}

void Logger::exitPanic() {
  if (holding_.load(std::memory_order_acquire)) Release(LogFormat::Text);
  sink_->Flush();
  std::abort();
}

Result<std::shared_ptr<Logger>> NewLogger(std::string_view level, std::shared_ptr<LogSink> sink) {
  auto l = ParseLevel(level);
  if (!l) return l.error();
  return std::make_shared<Logger>(*l, std::move(sink));
}

Logger& Log() {
  Logger* l = g_current.load(std::memory_order_acquire);
  if (l != nullptr) return *l;
  std::lock_guard lock(g_mu);
  auto& all = loggers();
  if (all.empty()) {
    all.push_back(std::make_shared<Logger>(Level::Info));
    g_current.store(all.back().get(), std::memory_order_release);
  }
  return *all.back();
}

void SetLogger(std::shared_ptr<Logger> logger) {
  if (!logger) return;  // keep a usable logger: Log() must never hand out null
  std::lock_guard lock(g_mu);
  auto& all = loggers();
  all.push_back(std::move(logger));
  g_current.store(all.back().get(), std::memory_order_release);
}

// The root logger exists before main: info level on stderr.
static const bool g_rootLogger = (Log(), true);

}  // namespace corvane::ops
