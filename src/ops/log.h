// The structured logger: logfmt lines on stderr such as
//   time="2026-12-20T21:51:28.123456Z" level=warning msg="..."
// Timestamps are UTC with microseconds; level names are never shortened; msg is
// always quoted, so a reader never has to guess whether a value was escaped.
// A line may carry key=value fields after msg, for values an operator filters
// or alerts on (map=files).
// Messages are formatted with fmt; a line below the current level is never
// formatted. Fatal flushes and exits 1, Panic flushes and aborts.
#pragma once

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <functional>

#include <fmt/format.h>

#include "common/error.h"

namespace corvane::ops {

enum class Level { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level l);

// Reads a level name, case-insensitively; "warn" is accepted for warning.
Result<Level> ParseLevel(std::string_view name);

// How a line is written: logfmt, or one JSON object per line for log
// shippers that read JSON ({"time":"...","level":"...","msg":"...", then the
// fields as text members}).
enum class LogFormat { Text, Json };

// A field written after msg as key=value. Keys are plain words; the value is
// written bare when it is a plain word or number and quoted (escaped as msg
// is) otherwise, so a value can never end the line or forge another key.
struct LogField {
  std::string_view key;
  std::string value;
};

// Where finished lines go; the default writes to stderr. Tests swap in a
// capturing sink.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view line) = 0;  // one line, with its '\n'
  virtual void Flush() {}
};

class Logger {
 public:
  explicit Logger(Level level = Level::Info, std::shared_ptr<LogSink> sink = nullptr,
                  LogFormat format = LogFormat::Text);

  void SetLevel(Level l) { level_.store(l, std::memory_order_relaxed); }
  Level GetLevel() const { return level_.load(std::memory_order_relaxed); }
  bool Enabled(Level l) const { return l <= GetLevel(); }

  // Writes one line with an already formatted message, if l is enabled.
  void Log(Level l, std::string_view msg);
  // The same with fields after the message, in the order given.
  void Log(Level l, std::string_view msg, std::initializer_list<LogField> fields);
  // Pushes every written line out to the sink's destination.
  void Flush() { sink_->Flush(); }

  // Keeps enabled lines instead of writing them, until Release writes them
  // in `format`, which later lines keep. Start-up holds the loader's lines
  // until the configuration says how lines are written. A fatal or panic
  // line releases what is held in the text form first.
  void Hold();
  void Release(LogFormat format);

  template <typename... A>
  void Trace(fmt::format_string<A...> f, A&&... a) { logf(Level::Trace, f, std::forward<A>(a)...); }
  template <typename... A>
  void Debug(fmt::format_string<A...> f, A&&... a) { logf(Level::Debug, f, std::forward<A>(a)...); }
  template <typename... A>
  void Info(fmt::format_string<A...> f, A&&... a) { logf(Level::Info, f, std::forward<A>(a)...); }
  template <typename... A>
  void Warning(fmt::format_string<A...> f, A&&... a) { logf(Level::Warning, f, std::forward<A>(a)...); }
  template <typename... A>
  void Error(fmt::format_string<A...> f, A&&... a) { logf(Level::Error, f, std::forward<A>(a)...); }
  // Logs, flushes and ends the process with status 1, through the fatal
  // hook when one is installed.
  template <typename... A>
  [[noreturn]] void Fatal(fmt::format_string<A...> f, A&&... a) {
    Log(Level::Fatal, fmt::format(f, std::forward<A>(a)...));
    exitFatal();
  }
  // Logs, flushes and aborts the process.
  template <typename... A>
  [[noreturn]] void Panic(fmt::format_string<A...> f, A&&... a) {
    Log(Level::Panic, fmt::format(f, std::forward<A>(a)...));
    exitPanic();
  }

 private:
  template <typename... A>
  void logf(Level l, fmt::format_string<A...> f, A&&... a) {
    if (!Enabled(l)) return;
    Log(l, fmt::format(f, std::forward<A>(a)...));
  }
  [[noreturn]] void exitFatal();
  [[noreturn]] void exitPanic();

  struct Held {
    Level level;
    std::string msg;
    std::vector<std::pair<std::string, std::string>> fields;
    std::chrono::system_clock::time_point when;
  };
  void write(Level l, std::string_view msg, std::span<const LogField> fields,
             std::chrono::system_clock::time_point when);

  std::atomic<Level> level_;
  std::shared_ptr<LogSink> sink_;
  std::atomic<LogFormat> format_;
  std::mutex heldMu_;
  std::atomic<bool> holding_{false};
  std::vector<Held> held_;
};

// Called by every fatal line, of any logger and on any thread, once the line
// is written: the process's owner installs one that saves its state and then
// ends the process itself. Should it return, the process ends with status 1
// as without a hook. An empty hook removes it.
using FatalHook = std::function<void()>;
void SetFatalHook(FatalHook hook);

// The process-wide logger: at start an info-level logger on stderr; start-up
// replaces it with the configured one.
Logger& Log();
void SetLogger(std::shared_ptr<Logger> logger);

// A sink on stderr (spdlog's colourless stderr sink underneath).
std::shared_ptr<LogSink> StderrSink();

// A logger at the named level; a null sink means stderr.
Result<std::shared_ptr<Logger>> NewLogger(std::string_view level,
                                          std::shared_ptr<LogSink> sink = nullptr);

// The logfmt line (with its '\n') for msg at level l and the given instant,
// followed by the fields.
std::string FormatLine(Level l, std::string_view msg,
                       std::chrono::system_clock::time_point when,
                       std::span<const LogField> fields = {});
// The same line as a JSON object, with its '\n'.
std::string FormatJsonLine(Level l, std::string_view msg,
                           std::chrono::system_clock::time_point when,
                           std::span<const LogField> fields = {});

}  // namespace corvane::ops
