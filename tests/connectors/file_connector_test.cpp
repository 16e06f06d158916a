#include "testing/capture_sink.h"
#include "connectors/file_connector.h"
#include "connectors/multi_output_connector.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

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

}  // namespace
}  // namespace corvane::connectors
