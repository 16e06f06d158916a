#include "testing/capture_sink.h"
#include "testing/small_filesystem.h"
#include "connectors/file_connector.h"
#include "connectors/multi_output_connector.h"

#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ops/metrics.h"

namespace corvane::connectors {
namespace {

namespace fs = std::filesystem;

using corvane::testing::CaptureSink;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path tempDir() {
  fs::path d = fs::temp_directory_path() / ("corvane-conn-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

TEST(FileConnector, AppendsLinesAfterExistingContentWith0644) {
  fs::path p = tempDir() / "out.jsonl";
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
  fs::path p = tempDir() / "out.jsonl";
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

TEST(FileConnector, ConcurrentWritersNeverInterleave) {
  fs::path p = tempDir() / "out.jsonl";
  auto fc = NewFileConnector(p.string());
  ASSERT_TRUE(fc);
  auto writer = [&](char tag) {
    std::string msg = std::string("{\"w\":\"") + std::string(200, tag) + "\"}";
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE((*fc)->Write(msg));
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  ASSERT_TRUE((*fc)->Close());
  std::ifstream in(p);
  std::string line;
  int na = 0, nb = 0;
  while (std::getline(in, line)) {
    if (line == "{\"w\":\"" + std::string(200, 'a') + "\"}") ++na;
    else if (line == "{\"w\":\"" + std::string(200, 'b') + "\"}") ++nb;
    else FAIL() << "torn line: " << line.substr(0, 40);
  }
  EXPECT_EQ(na, 10000);
  EXPECT_EQ(nb, 10000);
}

// An output that records what it got, or fails every call.
class FakeOutput : public OutputConnector {
 public:
  FakeOutput(std::string name, bool fail, std::vector<std::string>* journal)
      : name_(std::move(name)), fail_(fail), journal_(journal) {}
  Status Close() override { return step("close"); }
  Status Sync() override { return step("sync"); }
  Status Write(std::string_view d) override { return WriteToExchange(d, ""); }
  Status WriteToExchange(std::string_view d, std::string_view ex) override {
    return step("write " + std::string(d) + " to '" + std::string(ex) + "'");
  }

 private:
  Status step(const std::string& what) {
    journal_->push_back(name_ + " " + what);
    if (fail_) return Error(name_ + " is broken");
    return Ok();
  }
  std::string name_;
  bool fail_;
  std::vector<std::string>* journal_;
};

TEST(MultiOutputConnector, WalksEveryOutputInOrderAndReturnsLastError) {
  struct Case {
    std::string name;
    std::vector<bool> failing;
    std::string wantErr;  // empty: success
    int wantErrorLines;
  };
  std::vector<Case> cases = {
      {"empty list", {}, "", 0},
      {"all fine", {false, false}, "", 0},
      {"first fails, second still gets it", {true, false}, "out0 is broken", 1},
      {"both fail, last error wins", {true, true}, "out1 is broken", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> journal;
    std::vector<std::unique_ptr<OutputConnector>> list;
    for (size_t i = 0; i < c.failing.size(); ++i) {
      list.push_back(std::make_unique<FakeOutput>("out" + std::to_string(i), c.failing[i], &journal));
    }
    auto sink = std::make_shared<CaptureSink>();
    ops::Logger logger(ops::Level::Info, sink);
    auto multi = NewMultiOutputConnector(std::move(list), &logger);

    Status w = multi->WriteToExchange("m", "ex");
    Status plain = multi->Write("p");
    Status cl = multi->Close();
    if (c.wantErr.empty()) {
      EXPECT_TRUE(w);
      EXPECT_TRUE(plain);
      EXPECT_TRUE(cl);
    } else {
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().Text(), c.wantErr);
      ASSERT_FALSE(cl);
      EXPECT_EQ(cl.error().Text(), c.wantErr);
    }
    std::vector<std::string> want;
    for (const char* step : {"write m to 'ex'", "write p to ''", "close"}) {
      for (size_t i = 0; i < c.failing.size(); ++i) want.push_back("out" + std::to_string(i) + " " + step);
    }
    EXPECT_EQ(journal, want);
    size_t writeLines = 0, closeLines = 0;
    for (size_t pos = 0; (pos = sink->Text().find("Failed to write to output connector: out", pos)) != std::string::npos; ++pos) ++writeLines;
    for (size_t pos = 0; (pos = sink->Text().find("Failed to close output connector: out", pos)) != std::string::npos; ++pos) ++closeLines;
    EXPECT_EQ(writeLines, static_cast<size_t>(2 * c.wantErrorLines));
    EXPECT_EQ(closeLines, static_cast<size_t>(c.wantErrorLines));
  }
}

TEST(MultiOutputConnector, FullDiskFileDoesNotKeepMessagesFromOtherOutputs) {
  std::vector<std::string> journal;
  auto full = NewFileConnector("/dev/full");
  ASSERT_TRUE(full) << full.error().Text();
  std::vector<std::unique_ptr<OutputConnector>> list;
  list.push_back(std::make_unique<FakeOutput>("queue", false, &journal));
  list.push_back(std::move(*full));
  auto sink = std::make_shared<CaptureSink>();
  ops::Logger logger(ops::Level::Info, sink);
  auto multi = NewMultiOutputConnector(std::move(list), &logger);
  for (int i = 0; i < 3; ++i) {
    Status s = multi->Write("rec" + std::to_string(i));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "write /dev/full: No space left on device");
  }
  EXPECT_EQ(journal, (std::vector<std::string>{"queue write rec0 to ''", "queue write rec1 to ''",
                                               "queue write rec2 to ''"}));
  EXPECT_NE(sink->Text().find("Failed to write to output connector: write /dev/full: No space left on device"),
            std::string::npos);
}


// A batch writes what the same messages written one by one would, and
// reports each message that failed: past the 512 messages of one writev,
// after Close, and on a full disk (where every message fails on its own).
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

  fs::path p = tempDir() / "out.jsonl";
  auto fc = NewFileConnector(p.string());
  ASSERT_TRUE(fc);
  Failures none;
  (*fc)->WriteBatch(batch, collect(none));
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

// The fan-out gives every output the whole batch; a message fails when an
// output failed it, with the last output's error, and each output failure
// is logged.
TEST(MultiOutputConnector, BatchReachesEveryOutputAndFailsWhatAnyFailed) {
  std::vector<std::string> journal;
  std::vector<std::unique_ptr<OutputConnector>> list;
  list.push_back(std::make_unique<FakeOutput>("good", false, &journal));
  list.push_back(std::make_unique<FakeOutput>("bad", true, &journal));
  auto sink = std::make_shared<CaptureSink>();
  ops::Logger logger(ops::Level::Info, sink);
  auto multi = NewMultiOutputConnector(std::move(list), &logger);
  const std::vector<OutgoingMessage> batch = {{"a", "ex"}, {"b", ""}};
  std::vector<std::pair<size_t, std::string>> failed;
  multi->WriteBatch(batch, [&](size_t i, const Error& e) { failed.emplace_back(i, e.Text()); });
  EXPECT_EQ(journal, (std::vector<std::string>{"good write a to 'ex'", "good write b to ''",
                                               "bad write a to 'ex'", "bad write b to ''"}));
  EXPECT_EQ(failed, (std::vector<std::pair<size_t, std::string>>{{0, "bad is broken"}, {1, "bad is broken"}}));
  EXPECT_EQ(sink->Count("Failed to write to output connector: bad is broken"), 2);
}

}  // namespace
}  // namespace corvane::connectors

namespace corvane::connectors {
namespace {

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
    corvane::testing::SmallFileSystem small(tempDir() / "small", "64k");
    if (!small.mounted) GTEST_SKIP() << "cannot mount a tmpfs here (" << small.why << ")";
    // Room to free later.
    std::ofstream(small.dir / "filler") << std::string(16384, 'f');

    auto sink = std::make_shared<CaptureSink>();
    ops::Logger logger(ops::Level::Info, sink);
    const fs::path out = small.dir / "out.jsonl";
    auto fc = NewFileConnector(out.string(), &logger);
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

}  // namespace
}  // namespace corvane::connectors
