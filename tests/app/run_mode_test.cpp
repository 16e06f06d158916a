// The run mode's wiring: how the configuration reaches the correlator, and
// what the packet loop measures.
#include "testing/file_records.h"
#include "testing/list_source.h"
#include "testing/log_capture.h"
#include "testing/null_output.h"
#include "app/run_mode.h"
#include "testing/env_map.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "ops/metrics.h"
#include "testing/packet_bytes.h"
#include "testing/temp_dir.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using corvane::testing::LogCapture;
using corvane::testing::CloseRecord;
using corvane::testing::OpenRecord;
using Env = std::map<std::string, std::string>;

// The configuration loaded from `yaml` (nothing when empty) and `env` alone.
config::Config load(const std::string& yaml, const Env& env) {
  const corvane::testing::TempDir tmp("corvane-run-mode");
  const fs::path dir = tmp.Path();
  config::LoadOptions o;
  if (!yaml.empty()) {
    o.path = (dir / "cfg.yaml").string();
    std::ofstream(o.path) << yaml;
  }
  o.prefix = "COLLECTOR";
  o.search_dirs = {(dir / "none").string()};
  o.env = corvane::testing::EnvMap(env);
  o.hostname = "node1.example.org";
  auto cfg = config::LoadConfig(o);
  EXPECT_TRUE(cfg) << cfg.error().Text();
  return cfg ? *cfg : config::Config{};
}

parser::Packet packet(uint8_t code) {
  parser::Packet p;
  p.Header.Code = code;
  p.PacketType = code;
  p.RemoteAddr = "192.0.2.1:9930";
  return p;
}

// An empty list in the file or in the environment is no list: the defaults
// ("cms"; "/store", "/user/dteam") still select records for the WLCG form.
// Only a list with entries replaces them.
TEST(BuildCorrelatorConfig, OnlyListsWithEntriesReplaceTheWLCGDefaults) {
  struct Case {
    const char* name;
    std::string yaml;
    Env env;
    bool cmsConverted;    // VO cms, file outside the prefixes
    bool storeConverted;  // no VO, file under /store
  };
  const Case cases[] = {
      {"nothing given", "", {}, true, true},
      {"both empty in the file", "wlcg:\n  vos: []\n  path_prefixes: []\n", {}, true, true},
      {"empty prefixes alone", "wlcg:\n  path_prefixes: []\n", {}, true, true},
      {"empty variables", "", {{"COLLECTOR_WLCG_VOS", ""}, {"COLLECTOR_WLCG_PATH_PREFIXES", ""}},
       true, true},
      {"lists with entries", "wlcg:\n  vos: [atlas]\n  path_prefixes: [/atlas]\n", {}, false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture quiet(ops::Level::Info);
    config::Config cfg = load(c.yaml, c.env);
    cfg.State.EntryTTL = 300;
    const collector::CorrelatorConfig settings = buildCorrelatorConfig(cfg);
    collector::EnrichmentPipeline pipeline(settings);
    auto correlator = collector::NewCorrelatorWithConfig(settings);

    parser::Packet login = packet('u');
    login.UserRecord = parser::UserRecord{{}, 7, {"xrootd", "jdoe", 1, 2, "node1.lab"}, {}, {}};
    login.UserRecord->AuthInfo.Org = "cms";
    correlator->ProcessPacket(login);
    parser::Packet opens = packet('f');
    opens.FileRecords = {OpenRecord(1, 7, 0, "/data/a.root"), OpenRecord(2, 0, 0, "/store/b.root")};
    correlator->ProcessPacket(opens);
    parser::Packet closes = packet('f');
    closes.FileRecords = {CloseRecord(1), CloseRecord(2)};
    collector::RecordList records = correlator->ProcessPacket(closes);
    ASSERT_EQ(records.size(), 2u);
    ASSERT_EQ(records[0]->VO, "cms");
    ASSERT_EQ(records[1]->VO, "");
    EXPECT_EQ(pipeline.matchesWLCG(*records[0]), c.cmsConverted);
    EXPECT_EQ(pipeline.matchesWLCG(*records[1]), c.storeConverted);
    correlator->Stop();
  }
}

// Every parse takes well under a millisecond; observed in whole milliseconds
// they would all be 0 and the histogram's sum would never move.
TEST(ProcessPackets, ObservesParseTimeInFractionsOfAMillisecond) {
  namespace pt = corvane::testing;
  std::vector<std::vector<uint8_t>> packets;
  for (int i = 0; i < 20; ++i) packets.push_back(pt::mapPacket('d', i + 1, "/store/f.root"));
  packets.push_back({0x01, 0x02});  // too short to parse: timed all the same
  std::vector<input::PacketWithAddr> delivered;
  for (auto& p : packets) delivered.push_back({std::move(p), "192.0.2.1:9930"});
  corvane::testing::ListSource source(std::move(delivered));

  LogCapture quiet(ops::Level::Info);  // outlives the workers
  collector::CorrelatorConfig cc;
  cc.EntryTTL = std::chrono::seconds(300);
  collector::EnrichmentPipeline pipeline(cc);
  cc.Pipeline = &pipeline;
  auto correlator = collector::NewCorrelatorWithConfig(std::move(cc));
  config::Config cfg;
  cfg.State.GStreamWorkers = 1;
  corvane::testing::NullOutput output;
  auto gstreamStarted = startGStreamWorkers(pipeline, cfg, output);
  ASSERT_TRUE(gstreamStarted) << gstreamStarted.error().Text();
  auto& gstream = *gstreamStarted;
  collector::EnrichmentDestination destination{std::make_shared<collector::RecordQueue>(10), ""};

  auto& h = ops::M().parse_time_ms;
  const uint64_t count = h.Count();
  const double sum = h.Sum();
  processPackets(source, *correlator, pipeline, *gstream, destination);
  EXPECT_EQ(h.Count() - count, 21u);
  EXPECT_GT(h.Sum() - sum, 0.0);
  EXPECT_LT(h.Sum() - sum, 21 * 1000.0);  // generous: a second per parse

  gstream->queue->Close();
  gstream->Wait();
  correlator->Stop();
}

// G-stream packets are handed to the workers a few at a time, but none
// waits for company: a lone one goes out while the loop waits for more
// packets, and a run of them all goes out, with the queue still open.
TEST(ProcessPackets, HandsOverGStreamPacketsWithoutWaitingForMore) {
  namespace pt = corvane::testing;
  class Counting : public pt::NullOutput {
   public:
    Status Write(std::string_view) override { return count(); }
    Status WriteToExchange(std::string_view, std::string_view) override { return count(); }
    std::atomic<int> written{0};

   private:
    Status count() {
      written.fetch_add(1);
      return Ok();
    }
  };
  auto gPacket = [](int n) {
    pt::Buf b;
    pt::be32(b, 1);
    pt::be32(b, 2);
    pt::be64(b, uint64_t{'C'} << 56);
    pt::put(b, "{\"lfn\":\"/store/" + std::to_string(n) + "\"}\n");
    return pt::packet('g', b);
  };
  LogCapture quiet(ops::Level::Info);
  collector::CorrelatorConfig cc;
  collector::EnrichmentPipeline pipeline(cc);
  cc.Pipeline = &pipeline;
  auto correlator = collector::NewCorrelatorWithConfig(std::move(cc));
  config::Config cfg;
  cfg.State.GStreamWorkers = 2;
  Counting output;
  auto gstreamStarted = startGStreamWorkers(pipeline, cfg, output);
  ASSERT_TRUE(gstreamStarted) << gstreamStarted.error().Text();
  auto& gstream = *gstreamStarted;
  collector::EnrichmentDestination destination{std::make_shared<collector::RecordQueue>(10), ""};
  input::PacketQueue packets(100);
  std::jthread loop([&] { processPacketQueue(packets, *correlator, pipeline, *gstream, destination); });

  auto waitFor = [&](int n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (output.written.load() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return output.written.load();
  };
  ASSERT_TRUE(packets.Send({gPacket(0), "192.0.2.1:1094"}));
  EXPECT_EQ(waitFor(1), 1);
  for (int i = 1; i <= 40; ++i) ASSERT_TRUE(packets.Send({gPacket(i), "192.0.2.1:1094"}));
  EXPECT_EQ(waitFor(41), 41);

  packets.Close();
  loop.join();
  gstream->queue->Close();
  gstream->Wait();
  correlator->Stop();
}

// The pause hook keeps the longest packet with what its thread did from the
// batch's start: a packet that waited off the CPU shows as blocked, with
// less CPU time than it took; shorter packets after it change nothing.
TEST(LoopPauses, KeepsTheLongestPacketAndWhatItsThreadDid) {
  using namespace std::chrono_literals;
  LoopPauses pauses;
  const LoopPauses::ThreadUsage batch = LoopPauses::Usage();
  std::this_thread::sleep_for(30ms);
  pauses.NotePacket(30ms, batch);
  pauses.NotePacket(2ms, LoopPauses::Usage());
  pauses.NoteHandOff(3ms, LoopPauses::Usage());
  pauses.NoteHandOff(1ms, LoopPauses::Usage());
  EXPECT_EQ(pauses.LongestPacket(), 30ms);
  EXPECT_EQ(pauses.LongestHandOff(), 3ms);

  // Longer ones whose thread was preempted (one involuntary switch since
  // their batch began) are the longest, but not the loop's own.
  LoopPauses mixed;
  mixed.NotePacket(30ms, LoopPauses::Usage());
  mixed.NoteHandOff(3ms, LoopPauses::Usage());
  LoopPauses::ThreadUsage preempted = LoopPauses::Usage();
  preempted.preempted -= 1;
  mixed.NotePacket(40ms, preempted);
  mixed.NoteHandOff(5ms, preempted);
  EXPECT_EQ(mixed.LongestPacket(), 40ms);
  EXPECT_EQ(mixed.LongestHandOff(), 5ms);
  EXPECT_EQ(mixed.LongestOwnPacket(), 30ms);
  EXPECT_EQ(mixed.LongestOwnHandOff(), 3ms);

  LogCapture log(ops::Level::Warning);
  pauses.Log();
  const auto lines = log.Sink().Lines();
  ASSERT_EQ(lines.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(lines[0], m, std::regex(
      R"(30\.000 ms on one packet \([0-9.]+ s after start; from its batch's start the thread ran ([0-9.]+) ms, )"
      R"(blocked ([0-9]+) times, was preempted [0-9]+ times\), 3\.000 ms handing records on .*)"
      R"(not preempted: [0-9.]+ ms on one packet)")))
      << lines[0];
  EXPECT_LT(std::stod(m[1].str()), 30.0);
  EXPECT_GE(std::stoi(m[2].str()), 1);
  // Only the 30 ms packet is over 10 ms, in the run's first second.
  EXPECT_NE(lines[1].find("(second:count/longest ms): 0:1/30.0\""), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace corvane::app
