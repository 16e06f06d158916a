#include "input/file_reader.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "input/json_line.h"
#include "input/receive_helper.h"

namespace corvane::input {
namespace {

using testing::Eventually;
using testing::ReceiveWithin;
using testing::Text;

struct Delivered {
  std::string data;
  std::string remote;
  bool operator==(const Delivered&) const = default;
};

void PrintTo(const Delivered& d, std::ostream* os) {
  *os << "{data=\"" << d.data << "\" remote=\"" << d.remote << "\"}";
}

class TempFile {
 public:
  TempFile() {
    char tmpl[] = "/tmp/corvane-capture-XXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    path_ = tmpl;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

  void write(const std::string& content) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
  }
  void append(const std::string& content) {
    std::ofstream out(path_, std::ios::binary | std::ios::app);
    out << content;
  }

 private:
  std::string path_;
};

// Everything the reader delivers until it closes its queue; envelopes left
// undecoded are opened as a packet loop opens them, and those that do not
// open are skipped as the loop skips them.
std::vector<Delivered> drain(PacketQueue& q) {
  std::vector<Delivered> out;
  JsonLineDecoder decoder, check;
  while (auto p = ReceiveWithin(q)) {
    // The sender the reader gave the line (and routes it by) must be the one
    // the line itself names.
    std::optional<std::string> named;
    if (p->Form != PacketForm::Raw) {
      const std::string_view line =
          p->Shared ? p->Line
                    : std::string_view(reinterpret_cast<const char*>(p->Data.data()), p->Data.size());
      if (auto env = check.Decode(line)) named = std::string(env->Remote);
    }
    if (!OpenEnvelope(*p, decoder)) continue;
    if (named) {
      EXPECT_EQ(p->RemoteAddr, *named) << "routed by one sender, decoded as another";
    }
    out.push_back({Text(p->Data), p->RemoteAddr});
  }
  return out;
}

std::vector<Delivered> readAll(const std::string& content, bool base64, bool deferred = false) {
  TempFile f;
  f.write(content);
  FileReader r(f.path(), base64, false);
  r.SetDeferredDecoding(deferred);
  EXPECT_TRUE(r.Start());
  auto got = drain(r.PacketsWithAddr());
  EXPECT_TRUE(r.Stop());
  EXPECT_TRUE(r.Failure());
  return got;
}

// "AQID" is the base64 of bytes 01 02 03, "BAUG" of 04 05 06.
const std::string k123("\x01\x02\x03", 3);
const std::string k456("\x04\x05\x06", 3);

TEST(FileReader, DecodesCaptureLines) {
  struct Case {
    const char* name;
    bool base64;
    std::string content;
    std::vector<Delivered> want;
  };
  const std::string good = R"({"remote":"192.0.2.7:9993","version":"1","data":"AQID"})";
  const std::vector<Delivered> one = {{k123, "192.0.2.7:9993"}};
  const Case cases[] = {
      {"base64 line", true, good + "\n", one},
      {"crlf decodes like lf", true, good + "\r\n", one},
      {"last line without line feed", true, good + "\n" + R"({"data":"BAUG"})",
       {{k123, "192.0.2.7:9993"}, {k456, ""}}},
      {"last line without line feed, with carriage return", true, good + "\r", one},
      {"raw data is the string's bytes", false, R"({"remote":"h:1","data":"ab\u00e9\n"})" "\n",
       {{"ab\xc3\xa9\n", "h:1"}}},
      {"raw data is not base64-decoded", false, R"({"data":"AQID"})" "\n", {{"AQID", ""}}},
      {"invalid utf-8 in raw data becomes U+FFFD", false, "{\"data\":\"a\xff" "b\"}\n",
       {{"a\xef\xbf\xbd" "b", ""}}},
      {"remote missing gives empty address", true, R"({"data":"AQID"})" "\n", {{k123, ""}}},
      {"null members are empty", true, R"({"data":"AQID","remote":null,"version":null})" "\n",
       {{k123, ""}}},
      {"names matched without regard to case", true, R"({"REMOTE":"h:2","Data":"AQID"})" "\n",
       {{k123, "h:2"}}},
      {"last matching member wins", true, R"({"data":"AQID","DATA":"BAUG"})" "\n", {{k456, ""}}},
      {"unknown members ignored", true, R"({"x":[1,{"y":2}],"data":"AQID","n":5})" "\n",
       {{k123, ""}}},
      {"escaped member name", true, R"({"d\u0061ta":"AQID"})" "\n", {{k123, ""}}},
      {"bad lines skipped, good ones kept", true,
       "not json\n" + good + "\n" +
           "\n"                                   // empty line
           "   \n"                                // blank line
           "[1,2]\n"                              // not an object
           "\"text\"\n"                           // not an object
           R"({"data":5})" "\n"                   // wrong type
           R"({"remote":["x"],"data":"AQID"})" "\n"  // wrong type
           R"({"data":"AQID"} trailing)" "\n"     // more than one value
           R"({"data":"AQI"})" "\n"               // truncated base64
           R"({"data":"AQ*D"})" "\n"              // outside the alphabet
           R"({"data":"AQIDBA"})" "\n"            // padding missing
           R"({"data":"BAUG"})" "\n",
       {{k123, "192.0.2.7:9993"}, {k456, ""}}},
      {"missing data with base64 is an empty packet", true, R"({"remote":"h:3"})" "\n",
       {{"", "h:3"}}},
      {"empty file", true, "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readAll(c.content, c.base64), c.want) << c.name;
    // Left to the packet loops to decode, the same lines give the same packets.
    EXPECT_EQ(readAll(c.content, c.base64, true), c.want) << c.name << ", decoded by the loop";
  }
}

TEST(FileReader, LineLengthLimit) {
  // A raw-data line of exactly `len` bytes before its line feed.
  auto line = [](size_t len, char fill) {
    const std::string head = R"({"data":")", tail = R"("})";
    return head + std::string(len - head.size() - tail.size(), fill) + tail;
  };
  struct Case {
    const char* name;
    size_t length;  // of the middle line, line feed excluded
    bool delivered;
  };
  const Case cases[] = {
      {"fits with its line feed", kMaxCaptureLine - 1, true},
      {"one byte too long with its line feed", kMaxCaptureLine, false},
      {"far too long", kMaxCaptureLine + 3 * 65536 + 17, false},
  };
  for (const auto& c : cases) {
    std::string content = R"({"data":"first"})" "\n" + line(c.length, 'x') + "\n" +
                          R"({"data":"after"})" "\n";
    auto got = readAll(content, false);
    std::vector<std::string> datas;
    for (auto& d : got) datas.push_back(d.data.size() > 16 ? "<long>" : d.data);
    std::vector<std::string> want = {"first"};
    if (c.delivered) want.push_back("<long>");
    want.push_back("after");
    EXPECT_EQ(datas, want) << c.name;
    if (c.delivered) {
      ASSERT_EQ(got.size(), 3u);
      EXPECT_EQ(got[1].data.size(), c.length - 11);
    }
  }
}

TEST(FileReader, SlowConsumerGetsEveryLine) {
  TempFile f;
  std::string content;
  const size_t lines = 3 * kCaptureQueueCapacity + 17;
  for (size_t i = 0; i < lines; i++) content += fmt::format("{{\"data\":\"p{}\"}}\n", i);
  f.write(content);
  FileReader r(f.path(), false, false);
  ASSERT_TRUE(r.Start());
  // Let the reader fill the queue and wait before anything is taken.
  ASSERT_TRUE(Eventually([&] { return r.PacketsWithAddr().Size() == kCaptureQueueCapacity; }));

  auto got = drain(r.PacketsWithAddr());
  ASSERT_EQ(got.size(), lines);
  for (size_t i = 0; i < lines; i++) EXPECT_EQ(got[i].data, fmt::format("p{}", i));
  EXPECT_TRUE(r.Stop());
}

TEST(FileReader, UndecodedLinesOutliveTheReadBufferTheyCameIn) {
  // Lines of about 1 KB, several read buffers' worth, handed over undecoded
  // while the reader reads on: each must still hold its own bytes when a
  // loop decodes it.
  TempFile f;
  std::string content;
  const size_t lines = 3 * kCaptureQueueCapacity + 17;
  auto data = [](size_t i) { return fmt::format("p{}-{}", i, std::string(1000, 'a' + i % 26)); };
  for (size_t i = 0; i < lines; i++) {
    content += fmt::format("{{\"remote\":\"192.0.2.{}:1094\",\"data\":\"{}\"}}\n", i % 7, data(i));
  }
  f.write(content);
  FileReader r(f.path(), false, false);
  r.SetDeferredDecoding(true);
  ASSERT_TRUE(r.Start());
  ASSERT_TRUE(Eventually([&] { return r.PacketsWithAddr().Size() == kCaptureQueueCapacity; }));

  auto got = drain(r.PacketsWithAddr());
  ASSERT_EQ(got.size(), lines);
  for (size_t i = 0; i < lines; i++) {
    EXPECT_EQ(got[i], (Delivered{data(i), fmt::format("192.0.2.{}:1094", i % 7)})) << i;
  }
  EXPECT_TRUE(r.Stop());
}

TEST(FileReader, StopEndsReaderWaitingForRoom) {
  TempFile f;
  std::string content;
  for (size_t i = 0; i < 3 * kCaptureQueueCapacity; i++) {
    content += fmt::format("{{\"data\":\"p{}\"}}\n", i);
  }
  f.write(content);
  FileReader r(f.path(), false, false);
  ASSERT_TRUE(r.Start());
  ASSERT_TRUE(Eventually([&] { return r.PacketsWithAddr().Size() == kCaptureQueueCapacity; }));

  ASSERT_TRUE(r.Stop());
  // What was queued is still there, in order, and then the queue is closed.
  auto got = drain(r.PacketsWithAddr());
  ASSERT_EQ(got.size(), kCaptureQueueCapacity);
  EXPECT_EQ(got.front().data, "p0");
  EXPECT_EQ(got.back().data, fmt::format("p{}", kCaptureQueueCapacity - 1));
}

TEST(FileReader, FollowPicksUpAppendedLines) {
  TempFile f;
  f.write(R"({"data":"one"})" "\n");
  FileReader r(f.path(), false, true);
  ASSERT_TRUE(r.Start());
  auto& q = r.PacketsWithAddr();

  auto next = [&]() -> std::string {
    auto p = ReceiveWithin(q);
    return p ? Text(p->Data) : "<none>";
  };
  EXPECT_EQ(next(), "one");

  f.append(R"({"data":"two"})" "\n" R"({"data":"thr)");
  EXPECT_EQ(next(), "two");
  // The half-written line is held until its line feed arrives, then
  // delivered once, whole.
  f.append("ee\"}\n");
  EXPECT_EQ(next(), "three");
  f.append(R"({"data":"four"})" "\r\n");
  EXPECT_EQ(next(), "four");

  // Stop during the end-of-file wait ends the reader and closes the queue.
  ASSERT_TRUE(r.Stop());
  EXPECT_FALSE(ReceiveWithin(q).has_value());
}

TEST(FileReader, FollowSkipsOverlongLineAndGoesOn) {
  TempFile f;
  f.write(R"({"data":"one"})" "\n" + std::string(kMaxCaptureLine + 100, 'x'));
  FileReader r(f.path(), false, true);
  ASSERT_TRUE(r.Start());
  auto& q = r.PacketsWithAddr();
  auto p = ReceiveWithin(q);
  ASSERT_TRUE(p);
  EXPECT_EQ(Text(p->Data), "one");
  f.append("yyy\n" R"({"data":"two"})" "\n");
  p = ReceiveWithin(q);
  ASSERT_TRUE(p);
  EXPECT_EQ(Text(p->Data), "two");
  ASSERT_TRUE(r.Stop());
}

// A failed read ends the reader like the end of the file does, but is not
// one: the reader reports it, naming the file, with or without follow.
TEST(FileReader, ReadErrorIsReportedNotTakenForTheEnd) {
  // Opens as a regular file, but reading at offset 0 (an address the
  // process never maps) fails with EIO.
  const std::string unreadable = "/proc/self/mem";
  for (bool follow : {false, true}) {
    SCOPED_TRACE(follow ? "follow" : "no follow");
    FileReader r(unreadable, false, follow);
    ASSERT_TRUE(r.Start());
    EXPECT_TRUE(drain(r.PacketsWithAddr()).empty());  // the queue closes
    EXPECT_TRUE(r.Stop());
    ASSERT_FALSE(r.Failure());
    EXPECT_EQ(r.Failure().error().Text(),
              "failed to read capture file /proc/self/mem: Input/output error");
  }
}

TEST(FileReader, StartFailsOnMissingFile) {
  FileReader r("/nonexistent/corvane/capture.jsonl", true, false);
  Status s = r.Start();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "failed to open file /nonexistent/corvane/capture.jsonl: No such file or directory");
  EXPECT_TRUE(r.Stop());
  EXPECT_FALSE(r.PacketsWithAddr().Receive().has_value());
}

}  // namespace
}  // namespace corvane::input
