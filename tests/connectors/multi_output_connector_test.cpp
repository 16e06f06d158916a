#include "connectors/multi_output_connector.h"
#include "testing/capture_sink.h"
#include "testing/log_capture.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/file_connector.h"

namespace corvane::connectors {
namespace {

using corvane::testing::CaptureSink;
using corvane::testing::LogCapture;

// An output that records what it got, or fails every call.
class FakeOutput : public OutputConnector {
 public:
  FakeOutput(std::string name, bool fail, std::vector<std::string>* journal)
      : name_(std::move(name)), fail_(fail), journal_(journal) {}
  Status Close() override { return step("close"); }
  Status Sync() override { return step("sync"); }
  // Forwards with an empty exchange, so a plain write shows up in the journal as "to ''".
  Status Write(std::string_view d) override { return WriteToExchange(d, ""); }
  Status WriteToExchange(std::string_view d, std::string_view ex) override {
    return step("write " + std::string(d) + " to '" + std::string(ex) + "'");
  }

 private:
  // Records the call before deciding to fail, so the journal also proves that a broken output was
  // reached. For "out0" and "close" it appends "out0 close", then returns "out0 is broken" if the
  // output is set to fail.
  Status step(const std::string& what) {
    journal_->push_back(name_ + " " + what);
    if (fail_) return Error(name_ + " is broken");
    return Ok();
  }
  std::string name_;
  bool fail_;
  // Not owned: the journal has to outlive the output, so the tests declare it before the list and
  // the connector.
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
    LogCapture log(ops::Level::Info);
    CaptureSink* sink = &log.Sink();
    auto multi = NewMultiOutputConnector(std::move(list));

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
  LogCapture log(ops::Level::Info);
  CaptureSink* sink = &log.Sink();
  auto multi = NewMultiOutputConnector(std::move(list));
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


// The fan-out gives every output the whole batch; a message fails when an
// output failed it, with the last output's error, and each output failure
// is logged.
TEST(MultiOutputConnector, BatchReachesEveryOutputAndFailsWhatAnyFailed) {
  std::vector<std::string> journal;
  std::vector<std::unique_ptr<OutputConnector>> list;
  list.push_back(std::make_unique<FakeOutput>("good", false, &journal));
  list.push_back(std::make_unique<FakeOutput>("bad", true, &journal));
  LogCapture log(ops::Level::Info);
  CaptureSink* sink = &log.Sink();
  auto multi = NewMultiOutputConnector(std::move(list));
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
