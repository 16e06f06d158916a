#include "testing/capture_sink.h"
#include "testing/log_capture.h"
#include "testing/small_filesystem.h"
#include "testing/temp_dir.h"
#include "connectors/file_connector.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <map>
#include <span>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "ops/metrics.h"

namespace corvane::connectors {
namespace {

namespace fs = std::filesystem;

using corvane::testing::CaptureSink;
using corvane::testing::LogCapture;
using corvane::testing::TempDir;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(FileConnector, AppendsLinesAfterExistingContentWith0644) {
  const TempDir tmp("corvane-conn");
  const fs::path p = fs::path(tmp.Path()) / "out.jsonl";
  { std::ofstream(p) << "old\n"; }
  fs::path fresh = p.parent_path() / "fresh.jsonl";
  auto fc = NewFileConnector(p.string());
  ASSERT_TRUE(fc) << fc.error().Text();
  ASSERT_TRUE((*fc)->Write(R"({"a":1})"));
  ASSERT_TRUE((*fc)->WriteToExchange(R"({"a":1})", "some.exchange"));
  ASSERT_TRUE((*fc)->Close());
  EXPECT_EQ(readFile(p), "old\n{\"a\":1}\n{\"a\":1}\n");

  mode_t old = ::umask(022);
  auto fc2 = NewFileConnector(fresh.string());
  ::umask(old);
  ASSERT_TRUE(fc2);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(FileConnector, ErrorsAfterCloseAndOnOpenFailure) {
  const TempDir tmp("corvane-conn");
  const fs::path p = fs::path(tmp.Path()) / "out.jsonl";
  auto fc = NewFileConnector(p.string());
  ASSERT_TRUE(fc);
  ASSERT_TRUE((*fc)->Close());
  auto w = (*fc)->Write("x");
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().Text().find("file already closed"), std::string::npos);
  EXPECT_FALSE((*fc)->Close());
  EXPECT_EQ(readFile(p), "");

  auto bad = NewFileConnector((p.parent_path() / "missing" / "x.jsonl").string());
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("No such file or directory"), std::string::npos);
}

// Log rotation: the file renamed away, then reopened at its path, again and
// again while two writers write. Every line lands whole in exactly one of
// the files, in each writer's order across them; a reopen after Close fails
// and leaves nothing open.
TEST(FileConnector, ReopenWhileWritingLosesAndDoublesNothing) {
  const TempDir tmp("corvane-conn");
  const fs::path p = fs::path(tmp.Path()) / "out.jsonl";
  auto fc = NewFileConnector(p.string());
  ASSERT_TRUE(fc);
  constexpr int kLines = 20000;
  std::atomic<int> done{0};
  auto writer = [&](char tag) {
    for (int i = 0; i < kLines; ++i) ASSERT_TRUE((*fc)->Write(fmt::format("{}{}", tag, i)));
    ++done;
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  std::vector<fs::path> rotated;
  while (done.load() < 2 && rotated.size() < 50) {
    fs::path to = p.string() + "." + std::to_string(rotated.size());
    fs::rename(p, to);
    rotated.push_back(to);
    ASSERT_TRUE((*fc)->Reopen());
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  a.join();
  b.join();
  ASSERT_TRUE((*fc)->Close());
  rotated.push_back(p);
  std::map<char, int> next;
  for (const fs::path& f : rotated) {
    std::ifstream in(f);
    std::string line;
    while (std::getline(in, line)) {
      ASSERT_FALSE(line.empty());
      ASSERT_EQ(line.substr(1), std::to_string(next[line[0]])) << f << ": lost, doubled or out of order";
      ++next[line[0]];
    }
  }
  EXPECT_EQ(next, (std::map<char, int>{{'a', kLines}, {'b', kLines}}));
  EXPECT_GT(rotated.size(), 2u);

  auto r = (*fc)->Reopen();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("file already closed"), std::string::npos);
}

// Single writes and batches from several threads at once (as the g-stream
// workers and the record publisher share the file): every line arrives
// whole, none lost, and each writer's lines keep its order.
TEST(FileConnector, ConcurrentWritersNeverInterleave) {
  const TempDir tmp("corvane-conn");
  const fs::path p = fs::path(tmp.Path()) / "out.jsonl";
  auto fc = NewFileConnector(p.string());
  ASSERT_TRUE(fc);
  constexpr int kLines = 6000;
  auto text = [](char tag, int i) {
    return fmt::format("{{\"w\":\"{}\",\"i\":{}}}", std::string(200 + i % 300, tag), i);
  };
  auto single = [&](char tag) {
    for (int i = 0; i < kLines; ++i) ASSERT_TRUE((*fc)->Write(text(tag, i)));
  };
  auto batches = [&](char tag) {
    for (int i = 0; i < kLines; i += 300) {
      std::vector<std::string> texts;
      for (int k = i; k < i + 300; ++k) texts.push_back(text(tag, k));
      std::vector<OutgoingMessage> batch;
      for (const auto& t : texts) batch.push_back({t, ""});
      (*fc)->WriteBatch(batch, [](size_t, const Error& e) { ADD_FAILURE() << e.Text(); });
    }
  };
  std::thread a(single, 'a'), b(single, 'b'), c(batches, 'c'), d(batches, 'd');
  a.join();
  b.join();
  c.join();
  d.join();
  ASSERT_TRUE((*fc)->Close());
  std::ifstream in(p);
  std::string line;
  std::map<char, int> next;
  while (std::getline(in, line)) {
    const char tag = line.size() > 6 ? line[6] : '?';
    ASSERT_EQ(line, text(tag, next[tag])) << "torn or out of order: " << line.substr(0, 40);
    ++next[tag];
  }
  EXPECT_EQ(next, (std::map<char, int>{{'a', kLines}, {'b', kLines}, {'c', kLines}, {'d', kLines}}));
}

// A batch writes what the same messages written one by one would, and
// reports each message that failed: past the 512 messages of one write,
// with lines that pass the write's mebibyte alone or together, after Close,
// and on a full disk (where every message fails on its own).
TEST(FileConnector, BatchWritesWhatSingleWritesWouldAndReportsEachFailure) {
  using Failures = std::vector<std::pair<size_t, std::string>>;
  auto collect = [](Failures& into) {
    return [&into](size_t i, const Error& e) { into.emplace_back(i, e.Text()); };
  };
  std::vector<std::string> texts;
  for (int i = 0; i < 1100; ++i) texts.push_back("{\"n\":" + std::to_string(i) + "}");
  std::vector<OutgoingMessage> batch;
  std::string want;
  for (const auto& t : texts) {
    batch.push_back({t, "ex"});
    want += t + "\n";
  }

  const TempDir tmp("corvane-conn");
  const fs::path p = fs::path(tmp.Path()) / "out.jsonl";
  auto fc = NewFileConnector(p.string());
  ASSERT_TRUE(fc);
  Failures none;
  (*fc)->WriteBatch(batch, collect(none));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(readFile(p), want);

  const std::vector<std::string> big = {"{\"a\":1}", std::string(3 << 20, 'x'), "{\"b\":2}",
                                        std::string(600 << 10, 'y'), std::string(600 << 10, 'z'),
                                        "{\"c\":3}"};
  std::vector<OutgoingMessage> bigBatch;
  for (const auto& t : big) {
    bigBatch.push_back({t, ""});
    want += t + "\n";
  }
  (*fc)->WriteBatch(bigBatch, collect(none));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(readFile(p), want);

  ASSERT_TRUE((*fc)->Close());
  Failures closed;
  (*fc)->WriteBatch(std::span(batch).first(3), collect(closed));
  const std::string closedText = "write " + p.string() + ": file already closed";
  EXPECT_EQ(closed, (Failures{{0, closedText}, {1, closedText}, {2, closedText}}));

  auto full = NewFileConnector("/dev/full");
  ASSERT_TRUE(full);
  Failures nospace;
  (*full)->WriteBatch(std::span(batch).first(3), collect(nospace));
  const std::string fullText = "write /dev/full: No space left on device";
  EXPECT_EQ(nospace, (Failures{{0, fullText}, {1, fullText}, {2, fullText}}));
}

// A file system that fills up part-way through a line: the file keeps only
// whole lines (the cut-off start of the failed one removed), every failed
// message is counted, and once space returns the next line starts on a line
// of its own.
TEST(FileConnector, FullDiskLeavesOnlyWholeLines) {
  const struct {
    std::string name;
    size_t batch;  // 1: Write; more: WriteBatch
  } cases[] = {{"single writes", 1}, {"batches", 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir tmp("corvane-conn");
    corvane::testing::SmallFileSystem small(fs::path(tmp.Path()) / "small", "64k");
    if (!small.mounted) GTEST_SKIP() << "cannot mount a tmpfs here (" << small.why << ")";
    // Room to free later.
    std::ofstream(small.dir / "filler") << std::string(16384, 'f');

    LogCapture quiet(ops::Level::Info);
    const fs::path out = small.dir / "out.jsonl";
    auto fc = NewFileConnector(out.string());
    ASSERT_TRUE(fc);
    ops::Counter& failures = ops::M().output_write_failures.WithLabel("file");
    const uint64_t before = failures.Value();

    // Lines of 1001 bytes never end on a page boundary of the file system.
    auto record = [](int n) {
      std::string r = "{\"n\":" + std::to_string(100000 + n) + ",\"pad\":\"";
      r += std::string(1000 - r.size() - 2, 'p') + "\"}";
      return r;
    };
    std::string stored;
    int n = 0;
    uint64_t failed = 0;
    while (failed == 0 && n < 1000) {
      std::vector<std::string> texts;
      for (size_t k = 0; k < c.batch; ++k) texts.push_back(record(n++));
      std::vector<OutgoingMessage> batch;
      for (const auto& t : texts) batch.push_back({t, ""});
      std::vector<bool> ok(texts.size(), true);
      if (c.batch == 1) {
        ok[0] = static_cast<bool>((*fc)->Write(texts[0]));
      } else {
        (*fc)->WriteBatch(batch, [&ok](size_t i, const Error&) { ok[i] = false; });
      }
      for (size_t k = 0; k < texts.size(); ++k) {
        if (ok[k]) {
          stored += texts[k] + "\n";
        } else {
          ++failed;
        }
      }
    }
    ASSERT_GT(failed, 0u) << "the file system never filled up";
    EXPECT_EQ(failures.Value() - before, failed);
    EXPECT_EQ(readFile(out), stored);

    fs::remove(small.dir / "filler");
    const std::string after = record(n);
    ASSERT_TRUE((*fc)->Write(after));
    EXPECT_EQ(readFile(out), stored + after + "\n");
  }
}

// Holds the file-size limit of the process at `bytes` while alive, with the
// signal the kernel sends on reaching it ignored, so that a write crossing it
// stops short and the next one fails with EFBIG: a disk that fills at an
// exact byte.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    set(bytes);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }
  void set(rlim_t bytes) {
    struct rlimit l = old_;
    l.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &l);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit old_ {};
  void (*oldHandler_)(int) = SIG_DFL;
};

// A batch whose write stops part-way: the lines before the stop are in the
// file whole and reported as written; the line the stop cut is removed and
// reported failed, as is every line after it, each once, under its own
// index, with the system's error; and a write after space returns starts on
// a line of its own. The stop falls inside a line, between a line and its
// line feed, right after a line feed, and in the second write of a batch.
TEST(FileConnector, BatchStoppedPartWayKeepsTheLinesBeforeAndFailsTheRest) {
  // Lines of 10 bytes with their line feed: "{\"n\":NNN}\n".
  auto line = [](size_t n) { return fmt::format("{{\"n\":{:03}}}", n); };
  const struct {
    std::string name;
    size_t messages;
    size_t limit;   // bytes the file may reach
    size_t landed;  // whole lines expected
  } cases[] = {
      {"inside a line", 5, 25, 2},
      {"before a line feed", 5, 29, 2},
      {"right after a line feed", 5, 30, 3},
      {"at the very start", 3, 0, 0},
      {"in the second write", 600, 5505, 550},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir tmp("corvane-conn");
    const fs::path p = fs::path(tmp.Path()) / "out.jsonl";
    LogCapture log(ops::Level::Info);
    CaptureSink* sink = &log.Sink();
    auto fc = NewFileConnector(p.string());
    ASSERT_TRUE(fc);
    std::vector<std::string> texts;
    for (size_t i = 0; i < c.messages; ++i) texts.push_back(line(i));
    std::vector<OutgoingMessage> batch;
    for (const auto& t : texts) batch.push_back({t, "ex"});
    ops::Counter& failures = ops::M().output_write_failures.WithLabel("file");
    const uint64_t before = failures.Value();

    std::vector<std::pair<size_t, std::string>> failed;
    {
      FileSizeLimit limit(c.limit);
      (*fc)->WriteBatch(batch, [&](size_t i, const Error& e) { failed.emplace_back(i, e.Text()); });
    }

    std::string want;
    for (size_t i = 0; i < c.landed; ++i) want += texts[i] + "\n";
    EXPECT_EQ(readFile(p), want);
    std::vector<std::pair<size_t, std::string>> wantFailed;
    for (size_t i = c.landed; i < c.messages; ++i) wantFailed.emplace_back(i, "write " + p.string() + ": File too large");
    EXPECT_EQ(failed, wantFailed);
    EXPECT_EQ(failures.Value() - before, c.messages - c.landed);
    // A cut line was removed, and the log says so; a clean stop needs no word.
    const std::string removed = fmt::format(
        "Removed the {} bytes of a record cut off by a failed write from {}", c.limit % 10, p.string());
    EXPECT_EQ(sink->Contains(removed), c.limit % 10 != 0) << sink->Text();

    ASSERT_TRUE((*fc)->Write("{\"after\":1}"));
    EXPECT_EQ(readFile(p), want + "{\"after\":1}\n");
  }
}

}  // namespace
}  // namespace corvane::connectors
