// The last stage of the pipeline: where records and g-stream events go, in
// which form, and what the packet loop does when the g-stream queue is full.
#include "testing/capture_sink.h"
#include "testing/log_capture.h"
#include "app/emission.h"
#include "app/run_mode.h"

#include <cmath>
#include <limits>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "ops/metrics.h"

namespace corvane::app {
namespace {

using corvane::testing::CaptureSink;
using corvane::testing::LogCapture;

// One recorded write. The strings are copies because the views handed to the output need not
// outlive the call. The WriteBatch overrides below set plain to false for whatever they record, so
// the flag tells something only for Write and WriteToExchange.
struct Written {
  std::string data, exchange;
  bool plain;  // Write rather than WriteToExchange
};

// Records what reaches the output, in order of arrival, and reports success. The tests that look
// at batches derive from it and override WriteBatch.
class FakeOutput : public connectors::OutputConnector {
 public:
  Status Close() override { return Ok(); }
  Status Sync() override { return Ok(); }
  Status Write(std::string_view d) override {
    std::lock_guard l(mu);
    got.push_back({std::string(d), "", true});
    return Ok();
  }
  Status WriteToExchange(std::string_view d, std::string_view ex) override {
    std::lock_guard l(mu);
    got.push_back({std::string(d), std::string(ex), false});
    return Ok();
  }
  // Taken by the writes because g-stream workers call them from their own threads. The tests read
  // got without it once the writers have finished, which is why Wait comes before the checks.
  std::mutex mu;
  std::vector<Written> got;
};

// Gives each route its own exchange name, so a misrouted event shows where it went. The worker
// counts, queue sizes and path prefixes are left alone; tests that start workers set the counts
// themselves.
config::Config exchanges() {
  config::Config c;
  c.AmqpExchange = "ex.default";
  c.AmqpExchangeCache = "ex.cache";
  c.AmqpExchangeTCP = "ex.tcp";
  c.AmqpExchangeTPC = "ex.tpc";
  c.AmqpExchangeWLCG = "ex.wlcg";
  c.AmqpExchangeWLCGCache = "ex.wlcg.cache";
  c.AmqpExchangeWLCGTPC = "ex.wlcg.tpc";
  c.WLCG.GStreamProducer = "gsprod";
  return c;
}

// The stream type picks the family of exchanges, and for 'C' and 'P' the paths then choose between
// the WLCG form and the ordinary one. 'T' and unknown types ignore the path: "/store/x" still goes
// to ex.tcp or ex.default.
TEST(EmitGStreamEvent, RoutesByStreamTypeAndConvertsWLCGPaths) {
  using nlohmann::json;
  struct Case {
    std::string name;
    uint8_t type;
    json event;
    std::string exchange;
    bool wlcg;            // wrapped with WLCG metadata
    std::string present;  // a member the written document must have at its top level
  };
  // Finite by itself, so it is a valid event value, but the sum of two is +Inf, which JSON has no
  // number for. The last part of the test relies on that.
  const double big = std::numeric_limits<double>::max();
  // For a transfer, one passing end is enough: the source under /data fails, the destination under
  // /store passes, and the event goes to ex.wlcg.tpc. A path that is not text (7.0, 3.0) counts as
  // not passing, and the event is still converted and written. The member names show the
  // conversion: "lfn" becomes "file_path" for 'C' but stays "lfn" for 'T' and 'X'.
  const std::vector<Case> cases = {
      {"cache, WLCG path", 'C', {{"lfn", "/store/mc/a.root"}, {"b_hit", 1.0}}, "ex.wlcg.cache", true,
       "file_path"},
      {"cache, other path", 'C', {{"lfn", "/data/a.root"}}, "ex.cache", false, "file_path"},
      {"cache, path not text", 'C', {{"lfn", 7.0}}, "ex.cache", false, "file_path"},
      {"tpc, destination passes", 'P',
       {{"Src", "root://h:1094//data/x"}, {"Dst", "root://h:1094//store/x"}}, "ex.wlcg.tpc", true,
       "destination"},
      {"tpc, neither passes", 'P', {{"Src", "root://h//data/x"}, {"Dst", 3.0}}, "ex.tpc", false,
       "source"},
      {"tcp, untouched", 'T', {{"lfn", "/store/x"}}, "ex.tcp", false, "lfn"},
      {"unknown type", 'X', {{"lfn", "/store/x"}}, "ex.default", false, "lfn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new output and log for each case, so that the counts below start from zero.
    FakeOutput out;
    LogCapture log(ops::Level::Info);
    CaptureSink* sink = &log.Sink();
    emitGStreamEvent(c.event, c.type, exchanges(), out);
    // An ASSERT because the lines below index got[0]; the log text shows why an event was dropped.
    ASSERT_EQ(out.got.size(), 1u) << sink->Text();
    EXPECT_EQ(out.got[0].exchange, c.exchange);
    // Even the fallback names its exchange: an unknown type goes to ex.default through
    // WriteToExchange, not through Write.
    EXPECT_FALSE(out.got[0].plain);
    json doc = json::parse(out.got[0].data);
    if (c.wlcg) {
      ASSERT_TRUE(doc.contains("metadata")) << doc.dump();
      EXPECT_EQ(doc["metadata"]["producer"], "gsprod");
      EXPECT_EQ(doc["metadata"]["type"], c.type == 'P' ? "tpc" : "metric");
      // The event's members sit beside "metadata", not inside a wrapper.
      EXPECT_FALSE(doc.contains("data")) << doc.dump();
      EXPECT_TRUE(doc.contains(c.present)) << doc.dump();
    } else {
      EXPECT_FALSE(doc.contains("metadata")) << doc.dump();
      EXPECT_TRUE(doc.contains(c.present)) << doc.dump();
    }
    // Checked for the known types too, which must not give the warning. The type is shown both as
    // a character and in hexadecimal, 'X' being 0x58.
    EXPECT_EQ(sink->Count("Unknown gstream type: X (0x58), using default exchange"),
              c.type == 'X' ? 1u : 0u);
  }

  // A derived byte count that overflows cannot be encoded: logged, dropped.
  FakeOutput out;
  LogCapture log(ops::Level::Info);
  CaptureSink* sink = &log.Sink();
  // The path lies outside the WLCG prefixes, so this is the ordinary cache form. The failure comes
  // while encoding, before the output is called.
  emitGStreamEvent(json{{"lfn", "/data/a"}, {"b_bypass", big}, {"b_todisk", big}}, 'C', exchanges(),
                   out);
  EXPECT_TRUE(out.got.empty());
  EXPECT_EQ(sink->Count("level=error msg=\"Failed to marshal gstream event: json: unsupported value: +Inf\""),
            1u)
      << sink->Text();
}

TEST(PublishEnrichedRecord, CountsTimesAndChoosesTheWrite) {
  FakeOutput out;
  LogCapture quiet(ops::Level::Info);
  // The last two fields are the start and end in seconds: 100 to 103 is 3000 ms. A zero means the
  // time is unknown, and such a record must stay out of the histogram; taken literally, the second
  // would last 103 s and the third would end before it began.
  const collector::EnrichedRecord timed{"plain", "", 100, 103};
  const collector::EnrichedRecord untimed{"wlcg", "ex.wlcg", 0, 103};
  const collector::EnrichedRecord unended{"none", "", 100, 0};
  auto& h = ops::M().request_latency_ms;
  // The metrics are shared by the whole process and other tests move them too, so the test
  // compares differences from these readings, not absolute values.
  const uint64_t emitted = ops::M().records_emitted.Value();
  const uint64_t count = h.Count();
  const uint64_t bucket4096 = h.BucketCount(12);  // (2048, 4096]
  // Pins the bucket layout first: if the bounds change, the test stops here instead of failing
  // later with a puzzling count for 3000 ms.
  ASSERT_EQ(h.Bounds()[12], 4096);

  publishEnrichedRecord(timed, out);
  publishEnrichedRecord(untimed, out);
  publishEnrichedRecord(unended, out);

  // Records without usable times are still counted as emitted; just the latency is left out.
  EXPECT_EQ(ops::M().records_emitted.Value() - emitted, 3u);
  EXPECT_EQ(h.Count() - count, 1u);  // 3000 ms, only for the timed record
  EXPECT_EQ(h.BucketCount(12) - bucket4096, 1u);
  ASSERT_EQ(out.got.size(), 3u);
  // An empty exchange selects Write, a named one WriteToExchange.
  EXPECT_TRUE(out.got[0].plain);
  EXPECT_FALSE(out.got[1].plain);
  EXPECT_EQ(out.got[1].exchange, "ex.wlcg");
  EXPECT_TRUE(out.got[2].plain);
}

// The publisher's batch: every record counted and timed, all written in
// one WriteBatch in order, and each failed record logged with the line its
// own write would have given (with or without an exchange).
TEST(PublishEnrichedRecord, BatchCountsEachAndLogsEachFailure) {
  // Fails the messages at odd indexes, so of four records 1 and 3 fail. It reports through the
  // callback during the call, by the message's index in the batch, from which the publisher has to
  // find the record it belongs to.
  class FailingSecond : public FakeOutput {
   public:
    void WriteBatch(std::span<const connectors::OutgoingMessage> messages,
                    const connectors::BatchFailure& failed) override {
      ++batches;
      for (size_t i = 0; i < messages.size(); ++i) {
        got.push_back({std::string(messages[i].data), std::string(messages[i].exchange), false});
        if (i % 2 == 1) failed(i, Error("disk on fire " + std::to_string(i)));
      }
    }
    int batches = 0;
  };
  FailingSecond out;
  LogCapture log(ops::Level::Info);
  CaptureSink* sink = &log.Sink();
  std::vector<collector::EnrichedRecord> records;
  for (int i = 0; i < 4; ++i) {
    // Only record 3 names an exchange. As 1 and 3 are the ones that fail, both wordings of the
    // error line are covered. Each record lasts 1 s, so all four are timed.
    records.push_back({"r" + std::to_string(i), i == 3 ? "ex.wlcg" : "", 100, 101});
  }
  auto& h = ops::M().request_latency_ms;
  const uint64_t emitted = ops::M().records_emitted.Value();
  const uint64_t timed = h.Count();

  publishEnrichedRecords(records, out);

  EXPECT_EQ(out.batches, 1);
  ASSERT_EQ(out.got.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out.got[i].data, "r" + std::to_string(i));
  EXPECT_EQ(out.got[3].exchange, "ex.wlcg");
  // The two failed records are counted and timed as well: these metrics do not depend on the
  // result of the write.
  EXPECT_EQ(ops::M().records_emitted.Value() - emitted, 4u);
  EXPECT_EQ(h.Count() - timed, 4u);
  EXPECT_EQ(sink->Count("Failed to write record: disk on fire 1"), 1);
  EXPECT_EQ(sink->Count("Failed to write record to exchange: disk on fire 3"), 1);
  // This text begins both lines above, so a total of 2 rules out a third failure line or a
  // repeated one.
  EXPECT_EQ(sink->Count("Failed to write record"), 2);
}

TEST(GStreamWorkers, DefaultsAndThrottledDropWarnings) {
  config::Config cfg = exchanges();
  // The defaults table uses 0 workers and a queue size of -1; here the two are swapped, so zero
  // and negative are both tried for each setting.
  cfg.State.GStreamWorkers = -1;
  cfg.State.GStreamQueueSize = 0;
  FakeOutput out;
  LogCapture log(ops::Level::Info);
  CaptureSink* sink = &log.Sink();
  collector::CorrelatorConfig settings;
  collector::EnrichmentPipeline pipeline(settings);
  // The configuration holds a plain pointer, so the pipeline is declared before the correlator and
  // outlives it.
  settings.Pipeline = &pipeline;
  auto correlator = collector::NewCorrelatorWithConfig(settings);
  auto workersStarted = startGStreamWorkers(pipeline, cfg, out);
  ASSERT_TRUE(workersStarted) << workersStarted.error().Text();
  auto& workers = *workersStarted;
  // The counts themselves are in the defaults table (defaults_test.cpp).
  EXPECT_EQ(sink->Count("Started 4 gstream workers with queue size 20000"), 1u);
  workers->queue->Close();
  workers->Wait();

  // A full g-stream queue: 25 drops give warnings at the 1st and 10th only.
  cfg.State.GStreamWorkers = 1;
  cfg.State.GStreamQueueSize = 1;
  auto smallStarted = startGStreamWorkers(pipeline, cfg, out);
  ASSERT_TRUE(smallStarted) << smallStarted.error().Text();
  auto& small = *smallStarted;
  small->queue->Close();  // nothing is taken any more: every offer fails
  small->Wait();
  collector::EnrichmentDestination dest{std::make_shared<collector::RecordQueue>(10), ""};
  const uint64_t dropped = ops::M().gstream_queue_dropped.Value();
  // 25 goes past the 20th drop, so a warning at each tenth one would give three lines (1, 10, 20)
  // and fail the total of two below.
  for (int i = 0; i < 25; ++i) {
    parser::Packet p;
    p.PacketType = 'g';
    p.GStreamRecord.emplace();
    handleParsedPacket(p, *correlator, pipeline, *small, dest);
  }
  EXPECT_EQ(ops::M().gstream_queue_dropped.Value() - dropped, 25u);
  // This count belongs to the one set of workers and starts at zero, so it is compared directly,
  // unlike the process-wide metric above.
  EXPECT_EQ(small->dropCount->load(), 25);
  EXPECT_EQ(sink->Count("gstream queue full (capacity 1); 1 packets dropped total"), 1u);
  EXPECT_EQ(sink->Count("gstream queue full (capacity 1); 10 packets dropped total"), 1u);
  EXPECT_EQ(sink->Count("gstream queue full"), 2u);
  correlator->Stop();
}

// A worker writes a packet's events as one batch, in packet order, each as
// emitGStreamEvent would write it; a failed write is logged per event.
TEST(GStreamWorkers, WriteEachPacketsEventsAsOneBatch) {
  class Batches : public FakeOutput {
   public:
    void WriteBatch(std::span<const connectors::OutgoingMessage> messages,
                    const connectors::BatchFailure& failed) override {
      std::lock_guard l(mu);
      sizes.push_back(messages.size());
      for (size_t i = 0; i < messages.size(); ++i) {
        got.push_back({std::string(messages[i].data), std::string(messages[i].exchange), false});
      }
      // Fails the first event of the batch whatever it holds, after recording them all, so one log
      // line is due while got still has the full batch.
      failed(0, Error("queue is closed"));
    }
    // One entry for each WriteBatch call; got alone would not show where one batch ends and the
    // next begins.
    std::vector<size_t> sizes;
  };
  config::Config cfg = exchanges();
  // With a single worker the order of writes is fixed, so the results can be checked by index.
  cfg.State.GStreamWorkers = 1;
  Batches out;
  LogCapture log(ops::Level::Info);
  CaptureSink* sink = &log.Sink();
  collector::EnrichmentPipeline pipeline{collector::CorrelatorConfig{}};
  auto workersStarted = startGStreamWorkers(pipeline, cfg, out);
  ASSERT_TRUE(workersStarted) << workersStarted.error().Text();
  auto& workers = *workersStarted;
  auto p = std::make_unique<parser::Packet>();
  p->PacketType = 'g';
  p->RemoteAddr = "192.0.2.7:1094";
  p->GStreamRecord.emplace();
  p->GStreamRecord->StreamType = 'C';
  // The middle path is outside the WLCG prefixes, so a single batch has to carry messages for two
  // different exchanges.
  for (const char* lfn : {"/store/a", "/data/b", "/store/c"}) p->GStreamRecord->Events.push_back({{"lfn", lfn}});
  ASSERT_TRUE(workers->queue->TrySend(std::move(p)));
  // Closing stops new packets but does not discard those accepted: the worker still writes this
  // one before Wait returns.
  workers->queue->Close();
  workers->Wait();
  EXPECT_EQ(out.sizes, (std::vector<size_t>{3}));
  ASSERT_EQ(out.got.size(), 3u);
  EXPECT_EQ(out.got[0].exchange, "ex.wlcg.cache");
  EXPECT_EQ(out.got[1].exchange, "ex.cache");
  EXPECT_EQ(out.got[2].exchange, "ex.wlcg.cache");
  EXPECT_NE(out.got[1].data.find("\"file_path\":\"/data/b\""), std::string::npos);
  EXPECT_EQ(sink->Count("Failed to write gstream event: queue is closed"), 1);
  pipeline.Stop();
}

// An encoded event with its conversion's clock reading and UUID blanked.
std::string withoutStamps(std::string s) {
  // The key with its quotes and colon is 12 characters, so p + 12 is the first digit. Digits are
  // overwritten one for one, 1234 becoming 0000, so a difference in length still shows.
  for (size_t p = s.find("\"timestamp\":"); p != std::string::npos; p = s.find("\"timestamp\":", p + 1)) {
    for (size_t i = p + 12; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) s[i] = '0';
  }
  // The key up to the opening quote of its value is 7 characters, and a UUID in text form is 36. A
  // shorter value would have the text after it overwritten as well.
  for (size_t p = s.find("\"_id\":\""); p != std::string::npos; p = s.find("\"_id\":\"", p + 1)) {
    s.replace(p + 7, 36, 36, '0');
  }
  return s;
}

// Fixed header and address values, so that two packets built from the same events differ in
// nothing the documents could show.
std::unique_ptr<parser::Packet> gstreamPacket(uint8_t type, std::vector<nlohmann::json> events) {
  auto p = std::make_unique<parser::Packet>();
  p->PacketType = 'g';
  p->Header.ServerStart = 1700000000;
  p->RemoteAddr = "192.0.2.7:1094";
  p->GStreamRecord.emplace();
  p->GStreamRecord->StreamType = type;
  p->GStreamRecord->Events = std::move(events);
  return p;
}

// The workers write each event without the copies: the same documents to
// the same exchanges as ProcessGStreamPacket and emitGStreamEvent give.
TEST(GStreamWorkers, WriteWhatEmitGStreamEventWrites) {
  using nlohmann::json;
  // Awkward input on purpose: an event with its own "metadata", the member the WLCG form adds, a
  // port that is not a number, numbers where text or an object is expected, and characters that
  // JSON encoders may escape differently.
  const std::vector<json> events = {
      {{"lfn", "/store/a"}, {"b_bypass", 5.0}, {"sid", "theirs"}, {"metadata", "theirs"}},
      {{"lfn", "/data/b"}, {"from", "x"}, {"zz", json::array({1.0, "<&>"})}},
      {{"Src", "root://h:1094//store/x"}, {"Dst", "/data"}, {"Xeq", {{"Beg", "b"}, {"RC", 0.0}}}},
      {{"Src", "root://h:bad/store/x"}, {"Dst", 3.0}, {"Xeq", 1.0}},
      {{"a", 1.0}, {"server_ip", "theirs"}},
  };
  // The five events are sent under each type, including ones they do not fit, such as "Src" and
  // "Dst" under 'C'.
  for (uint8_t type : {'C', 'P', 'T', 'X'}) {
    SCOPED_TRACE(std::string(1, static_cast<char>(type)));
    config::Config cfg = exchanges();
    cfg.State.GStreamWorkers = 1;
    FakeOutput viaWorker, viaEmit;
    LogCapture quiet(ops::Level::Info);
    collector::CorrelatorConfig settings;
    collector::EnrichmentPipeline pipeline(settings);
    settings.Pipeline = &pipeline;
    auto correlator = collector::NewCorrelatorWithConfig(settings);
    // The reference result: the packet goes through the correlator and its events are then written
    // one by one, on this thread.
    for (const auto& e : correlator->ProcessGStreamPacket(*gstreamPacket(type, events)).Events) {
      emitGStreamEvent(e, type, cfg, viaEmit);
    }
    auto workersStarted = startGStreamWorkers(pipeline, cfg, viaWorker);
    ASSERT_TRUE(workersStarted) << workersStarted.error().Text();
    auto& workers = *workersStarted;
    // A second packet from the same events, since the queue takes ownership of what it is sent.
    ASSERT_TRUE(workers->queue->TrySend(gstreamPacket(type, events)));
    workers->queue->Close();
    workers->Wait();
    ASSERT_EQ(viaWorker.got.size(), viaEmit.got.size());
    for (size_t i = 0; i < viaEmit.got.size(); ++i) {
      // The two ways convert at different moments and draw their own UUIDs, so those are blanked;
      // everything else must match to the byte, member order included.
      EXPECT_EQ(withoutStamps(viaWorker.got[i].data), withoutStamps(viaEmit.got[i].data));
      EXPECT_EQ(viaWorker.got[i].exchange, viaEmit.got[i].exchange);
    }
    correlator->Stop();
  }
}

// Packets that queued up while a worker was writing go out together with
// its next write, at most 64 packets to a write; a packet that finds the
// queue empty goes out on its own at once.
TEST(GStreamWorkers, PacketsQueuedDuringAWriteShareTheNext) {
  // Holds the worker inside its first write until the test sets released. The batch is recorded
  // and announced before the wait, and waiting gives up mu, so the test can look at sizes
  // meanwhile. released stays true, so later batches pass straight through.
  class Held : public FakeOutput {
   public:
    void WriteBatch(std::span<const connectors::OutgoingMessage> messages,
                    const connectors::BatchFailure&) override {
      std::unique_lock l(mu);
      sizes.push_back(messages.size());
      for (const auto& m : messages) got.push_back({std::string(m.data), std::string(m.exchange), false});
      changed.notify_all();
      changed.wait(l, [&] { return released; });
    }
    // Serves both directions: the worker announces a batch with it, and the test announces the
    // release.
    std::condition_variable changed;
    bool released = false;
    std::vector<size_t> sizes;
  };
  config::Config cfg = exchanges();
  cfg.State.GStreamWorkers = 1;
  Held out;
  LogCapture quiet(ops::Level::Info);
  collector::EnrichmentPipeline pipeline{collector::CorrelatorConfig{}};
  auto workersStarted = startGStreamWorkers(pipeline, cfg, out);
  ASSERT_TRUE(workersStarted) << workersStarted.error().Text();
  auto& workers = *workersStarted;
  auto lfn = [](int i) { return nlohmann::json{{"lfn", "/data/" + std::to_string(i)}}; };
  ASSERT_TRUE(workers->queue->TrySend(gstreamPacket('C', {lfn(0)})));
  {
    // The worker must be inside its first write before more packets are sent; otherwise some of
    // them could join that batch and the sizes would vary. The 30 s is only a limit for failure.
    std::unique_lock l(out.mu);
    ASSERT_TRUE(out.changed.wait_for(l, std::chrono::seconds(30), [&] { return !out.sizes.empty(); }));
  }
  for (int i = 1; i <= 70; ++i) ASSERT_TRUE(workers->queue->TrySend(gstreamPacket('C', {lfn(i)})));
  {
    // Set under the lock, so the change cannot fall between the worker's check of released and its
    // sleep, where the notification would be lost.
    std::lock_guard l(out.mu);
    out.released = true;
    out.changed.notify_all();
  }
  workers->queue->Close();
  workers->Wait();
  // Packet 0 went alone; of the 70 that queued up, 64 fill the next write and the remaining 6 make
  // the last.
  EXPECT_EQ(out.sizes, (std::vector<size_t>{1, 64, 6}));
  ASSERT_EQ(out.got.size(), 71u);
  // Position i must hold event i, which shows that order survives across batches. The closing
  // quote in the search keeps "/data/7" from matching "/data/70".
  for (int i = 0; i <= 70; ++i) {
    EXPECT_NE(out.got[i].data.find("\"file_path\":\"/data/" + std::to_string(i) + "\""), std::string::npos)
        << out.got[i].data;
  }
  pipeline.Stop();
}

// An IPv6 address is put in brackets, so that its own colons cannot be confused with the one
// before the port. An empty address leaves just the colon and the port.
TEST(ListenAddress, ModeLineForms) {
  EXPECT_EQ(listenAddress("::1", 9993), "[::1]:9993");
  EXPECT_EQ(listenAddress("127.0.0.1", 9993), "127.0.0.1:9993");
  EXPECT_EQ(listenAddress("", 9993), ":9993");
}

}  // namespace
}  // namespace corvane::app
