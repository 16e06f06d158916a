#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ops/log.h"
#include "ops_test_util.h"

namespace {

// Counts how often it is formatted, to prove disabled lines cost nothing.
struct Counted {
  int* calls;
};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  auto format(const Counted& c, format_context& ctx) const {
    ++*c.calls;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace corvane::ops {
namespace {

using testing::CaptureSink;

// time="YYYY-MM-DDTHH:MM:SS.ffffffZ" level=<warning|error> msg="<no bare quote>"\n
bool isLogfmtLine(const std::string& l) {
  const std::string shape = "time=\"dddd-dd-ddTdd:dd:dd.ddddddZ\" level=";
  if (l.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(l[i])) != 0 : l[i] == shape[i];
    if (!ok) return false;
  }
  std::string rest = l.substr(shape.size());
  size_t sp = rest.find(' ');
  if (sp == std::string::npos) return false;
  std::string level = rest.substr(0, sp);
  if (level != "warning" && level != "error") return false;
  std::string msg = rest.substr(sp + 1);
  if (msg.rfind("msg=\"", 0) != 0 || msg.size() < 7 || msg.substr(msg.size() - 2) != "\"\n") return false;
  std::string inner = msg.substr(5, msg.size() - 7);
  return inner.find('"') == std::string::npos && inner.find('\n') == std::string::npos;
}

TEST(FormatLine, LogfmtWithFullTimestampAndQuotedMessage) {
  using namespace std::chrono;
  const auto when = sys_days{year{2026} / 12 / 20} + hours{21} + minutes{51} + seconds{28} +
                    microseconds{123456};
  const auto on_second = sys_days{year{2026} / 1 / 2} + hours{3} + minutes{4} + seconds{5};
  struct Case {
    Level level;
    std::string msg;
    std::chrono::system_clock::time_point when;
    const char* want;
    std::vector<LogField> fields = {};
  } cases[] = {
      {Level::Warning, "Starting metrics at :8000/metrics", when,
       "time=\"2026-12-20T21:51:28.123456Z\" level=warning msg=\"Starting metrics at :8000/metrics\"\n"},
      {Level::Info, "plain", on_second,
       "time=\"2026-01-02T03:04:05.000000Z\" level=info msg=\"plain\"\n"},
      {Level::Error, "say \"hi\" to C:\\tmp", when,
       "time=\"2026-12-20T21:51:28.123456Z\" level=error msg=\"say \\\"hi\\\" to C:\\\\tmp\"\n"},
      // A message can never end the line early or forge another key.
      {Level::Debug, "two\nlines\tand\r\x01\x7f end", when,
       "time=\"2026-12-20T21:51:28.123456Z\" level=debug msg=\"two\\nlines\\tand\\r\\x01\\x7f end\"\n"},
      {Level::Trace, "", when, "time=\"2026-12-20T21:51:28.123456Z\" level=trace msg=\"\"\n"},
      {Level::Panic, "ünïcode stays", when,
       "time=\"2026-12-20T21:51:28.123456Z\" level=panic msg=\"ünïcode stays\"\n"},
      // Fields follow msg in their order, plain words and numbers bare.
      {Level::Warning, "State map full: refused a new key", when,
       "time=\"2026-12-20T21:51:28.123456Z\" level=warning msg=\"State map full: refused a new key\" "
       "map=dns_cache max_entries=1000000 refused=10\n",
       {{"map", "dns_cache"}, {"max_entries", "1000000"}, {"refused", "10"}}},
      // Any other value is quoted and escaped: it can neither end the line
      // nor pass for another key, and an empty one stays visible.
      {Level::Info, "m", when,
       "time=\"2026-12-20T21:51:28.123456Z\" level=info msg=\"m\" a=\"x level=error\" "
       "b=\"k=v\" c=\"\" d=\"say \\\"hi\\\"\" e=\"one\\ntwo\" f=\"é\" g=\"C:\\\\tmp\"\n",
       {{"a", "x level=error"}, {"b", "k=v"}, {"c", ""}, {"d", "say \"hi\""}, {"e", "one\ntwo"},
        {"f", "é"}, {"g", "C:\\tmp"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLine(c.level, c.msg, c.when, c.fields), c.want);
  }
}

// The JSON form: one object per line, time, level and msg first, fields as
// text members; whatever the message holds, the line parses and is one line.
TEST(FormatJsonLine, OneObjectPerLine) {
  using namespace std::chrono;
  const auto when = sys_days{year{2026} / 12 / 20} + hours{21} + minutes{51} + seconds{28} +
                    microseconds{123456};
  struct Case {
    Level level;
    std::string msg;
    std::vector<LogField> fields;
    const char* want;
  } cases[] = {
      {Level::Info, "plain", {},
       "{\"time\":\"2026-12-20T21:51:28.123456Z\",\"level\":\"info\",\"msg\":\"plain\"}\n"},
      {Level::Error, "two\nlines \"quoted\" <tag> \x01", {{"map", "files"}, {"n", "10"}},
       "{\"time\":\"2026-12-20T21:51:28.123456Z\",\"level\":\"error\",\"msg\":\"two\\nlines "
       "\\\"quoted\\\" \\u003ctag\\u003e \\u0001\",\"map\":\"files\",\"n\":\"10\"}\n"},
      {Level::Warning, std::string("bad \xff byte"), {},
       "{\"time\":\"2026-12-20T21:51:28.123456Z\",\"level\":\"warning\",\"msg\":\"bad \\ufffd byte\"}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatJsonLine(c.level, c.msg, when, c.fields), c.want);
  }
  auto sink = std::make_shared<CaptureSink>();
  Logger log(Level::Info, sink, LogFormat::Json);
  log.Info("started {}", 1);
  log.Debug("hidden");
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_NE(sink->Lines()[0].find("\"level\":\"info\",\"msg\":\"started 1\"}"), std::string::npos);
}

// Start-up holds the loader's lines until it knows the format: nothing is
// written while held, and the release writes them in order in the format
// given, which later lines keep, whatever the level set meanwhile.
TEST(Logger, HeldLinesComeOutInTheReleasedFormat) {
  auto sink = std::make_shared<CaptureSink>();
  Logger log(Level::Info, sink);
  log.Hold();
  log.Info("loaded {}", "a");
  log.Log(Level::Warning, "key", {{"map", "files"}});
  log.Debug("not enabled when held");
  EXPECT_TRUE(sink->Lines().empty());
  log.SetLevel(Level::Warning);
  log.Release(LogFormat::Json);
  log.Warning("after");
  log.Info("below the new level");
  ASSERT_EQ(sink->Lines().size(), 3u);
  EXPECT_NE(sink->Lines()[0].find("\"level\":\"info\",\"msg\":\"loaded a\"}"), std::string::npos);
  EXPECT_NE(sink->Lines()[1].find("\"msg\":\"key\",\"map\":\"files\"}"), std::string::npos);
  EXPECT_NE(sink->Lines()[2].find("\"msg\":\"after\"}"), std::string::npos);
}

TEST(Logger, WritesLinesAtOrAboveItsLevelAndFormatsNothingBelow) {
  auto sink = std::make_shared<CaptureSink>();
  Logger log(Level::Warning, sink);
  int calls = 0;
  log.Debug("debug {}", Counted{&calls});
  log.Trace("trace {}", Counted{&calls});
  log.Info("info {}", Counted{&calls});
  EXPECT_EQ(calls, 0);
  log.Log(Level::Debug, "pre-formatted debug");
  log.Warning("queue {} full after {} drops", "gstream", 10);
  log.Error("Failed to write record: {}", Counted{&calls});
  EXPECT_EQ(calls, 1);

  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_TRUE(isLogfmtLine(l)) << l;
  EXPECT_NE(lines[0].find("level=warning msg=\"queue gstream full after 10 drops\""),
            std::string::npos);
  EXPECT_NE(lines[1].find("level=error msg=\"Failed to write record: counted\""),
            std::string::npos);

  log.SetLevel(Level::Debug);
  log.Debug("now {}", Counted{&calls});
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(sink->Lines().size(), 3u);
}

TEST(Level, NamesAndParsing) {
  struct Case {
    const char* name;
    Level level;
  } cases[] = {
      {"panic", Level::Panic}, {"fatal", Level::Fatal}, {"error", Level::Error},
      {"warning", Level::Warning}, {"info", Level::Info}, {"debug", Level::Debug},
      {"trace", Level::Trace},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LevelName(c.level), c.name);
    auto parsed = ParseLevel(c.name);
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(*parsed, c.level);
  }
  struct Alias {
    const char* name;
    Level level;
  } aliases[] = {{"WARN", Level::Warning}, {"warn", Level::Warning}, {"Debug", Level::Debug}};
  for (const auto& a : aliases) {
    auto parsed = ParseLevel(a.name);
    ASSERT_TRUE(parsed) << a.name;
    EXPECT_EQ(*parsed, a.level);
  }
  for (const char* bad : {"", "verbose", "warnings", "inf"}) {
    auto parsed = ParseLevel(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().Text(), fmt::format("not a valid log level: \"{}\"", bad));
  }
}

TEST(Logger, NewLoggerForLevelNameAndSetLoggerReplacesRoot) {
  auto sink = std::make_shared<CaptureSink>();
  auto made = NewLogger("debug", sink);
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)->GetLevel(), Level::Debug);
  EXPECT_FALSE(NewLogger("loud"));

  Logger& before = Log();
  SetLogger(*made);
  EXPECT_EQ(&Log(), made->get());
  Log().Debug("config {}", "loaded");
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_NE(sink->Lines()[0].find("level=debug msg=\"config loaded\""), std::string::npos);
  // The replaced logger stays usable for tasks that still hold it.
  before.Info("still alive");
  SetLogger(nullptr);  // ignored: there is always a logger
  EXPECT_EQ(&Log(), made->get());
}

TEST(LoggerDeathTest, FatalExitsWithOneAndPanicAborts) {
  EXPECT_EXIT(Logger(Level::Warning).Fatal("cannot open {}", "queue"),
              ::testing::ExitedWithCode(1), "level=fatal msg=\"cannot open queue\"");
  EXPECT_DEATH(Logger(Level::Warning).Panic("broken {}", 1), "level=panic msg=\"broken 1\"");
}

// Set in the child of the test below: lines its logging task has asked for,
// and whether the end of the process waits for more of them.
std::atomic<uint64_t> g_logged{0};
std::atomic<bool> g_waitAtExit{false};

// Runs after every static destructor (the executable's finalisers come after
// the handlers that destroy its statics): the child's logging task goes on
// through that time, so a logger freed by then is used before the end.
[[gnu::destructor]] void letTheLoggingTaskRunAfterStaticDestruction() {
  if (!g_waitAtExit) return;
  const uint64_t seen = g_logged.load();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (g_logged.load() < seen + 1000 && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
}

// A task still running as the process exits (a worker abandoned when its stop
// timed out) may log while static destructors run: the loggers must outlive
// them. Under AddressSanitizer a freed logger ends the child with an error.
TEST(LoggerDeathTest, LoggersOutliveStaticDestructionForTasksStillRunning) {
  EXPECT_EXIT(
      {
        SetLogger(std::make_shared<Logger>(Level::Warning));
        g_waitAtExit = true;
        std::thread([] {
          for (;;) {
            Log().Debug("below the level: reads the logger and writes nothing");
            ++g_logged;
          }
        }).detach();
        while (g_logged.load() == 0) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane::ops
