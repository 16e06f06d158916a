// The correlation shards: the router keeps each sender on one shard, the
// sharded pipeline gives every server the same records in the same order as
// the single loop, and one state.max_entries bounds all shards together.
#include "app/correlation_shards.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/packet_router.h"
#include "stream_generator.h"
#include "testing/list_source.h"
#include "testing/log_capture.h"
#include "testing/null_output.h"

namespace corvane::app {
namespace {

using corvane::testing::LogCapture;
using corvane::testing::ListSource;

TEST(PacketRouter, EachSenderStaysOnOneShardInOrder) {
  const std::vector<std::string> senders = {
      "192.0.2.7:9993",          "192.0.2.7:9994",          "192.0.2.8:9993",
      "10.1.2.3:1094",           "[2001:db8::5]:1094",      "[2001:db8::5]:1095",
      "[fe80::1%eth0]:1094",     "[::ffff:192.0.2.9]:9930", "unknown:0",
      "",
  };
  PacketRouter router(4, 1000);
  std::vector<input::PacketWithAddr> batch;
  for (int round = 0; round < 5; ++round) {
    for (size_t i = 0; i < senders.size(); ++i) {
      batch.push_back({{static_cast<uint8_t>(round), static_cast<uint8_t>(i)}, senders[i]});
    }
  }
  ASSERT_TRUE(router.RouteBatch(batch));
  router.Close();

  // Every packet of a sender is on one shard, in the order sent; the first
  // four senders took the four shards in turn, so no shard is idle.
  std::map<std::string, size_t> shardOf;
  std::map<std::string, std::vector<int>> rounds;
  std::set<size_t> used;
  for (size_t s = 0; s < router.Shards(); ++s) {
    while (auto p = router.Queue(s).TryReceive()) {
      auto [it, fresh] = shardOf.emplace(p->RemoteAddr, s);
      EXPECT_EQ(it->second, s) << p->RemoteAddr << " on two shards";
      EXPECT_EQ(senders[p->Data[1]], p->RemoteAddr);
      rounds[p->RemoteAddr].push_back(p->Data[0]);
      used.insert(s);
    }
  }
  EXPECT_EQ(used.size(), 4u);
  ASSERT_EQ(rounds.size(), senders.size());
  for (const auto& [sender, seen] : rounds) {
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4})) << sender;
  }
  for (const auto& s : senders) EXPECT_EQ(router.ShardOf(s), shardOf[s]) << s;
}

std::vector<input::PacketWithAddr> generatedStream(int servers, uint64_t accesses) {
  tools::StreamGenOptions o;
  o.servers = servers;
  o.accesses = accesses;
  o.seed = 11;
  tools::StreamGenerator gen(o);
  std::vector<input::PacketWithAddr> out;
  tools::GeneratedPacket p;
  while (gen.Next(p)) {
    out.push_back({std::vector<uint8_t>(p.data.begin(), p.data.end()), gen.RemoteAddr(p.server)});
  }
  return out;
}

struct RunResult {
  std::map<std::string, std::vector<std::string>> recordsByServer;  // JSON, in output order
  size_t records = 0;
  size_t stateSize = 0;
};

// Runs a stream through `shards` correlation shards and one enrichment
// worker (which keeps the order it is given) on a clock that stands still.
RunResult run(const std::vector<input::PacketWithAddr>& stream, size_t shards,
              int64_t maxEntries = 0) {
  LogCapture quiet(ops::Level::Warning);  // outlives every thread of the run
  collector::CorrelatorConfig cc;
  cc.EntryTTL = std::chrono::seconds(300);
  cc.MaxEntries = maxEntries;
  cc.EnrichmentWorkers = 1;
  cc.Clock = std::make_shared<collector::ManualClock>();
  cc.WLCGVOs = std::vector<std::string>{};  // no WLCG form: its ids are random
  cc.WLCGPathPrefixes = std::vector<std::string>{};
  collector::EnrichmentPipeline pipeline(cc);
  EXPECT_TRUE(pipeline.Start());
  CorrelationShards group(std::move(cc), shards, pipeline);
  EXPECT_EQ(group.Count(), shards);

  config::Config cfg;
  cfg.State.GStreamWorkers = 1;
  corvane::testing::NullOutput output;
  auto started = startGStreamWorkers(pipeline, cfg, output);
  EXPECT_TRUE(started) << started.error().Text();
  if (!started) return {};
  auto& gstream = *started;
  auto results = std::make_shared<collector::RecordQueue>(1 << 20);
  collector::EnrichmentDestination destination{results, ""};

  ListSource source(stream);
  EXPECT_TRUE(group.Run(source, *gstream, destination));
  gstream->queue->Close();
  gstream->Wait();
  RunResult r;
  r.stateSize = group.GetStateSize();
  group.Stop();
  pipeline.Stop();
  results->Close();
  while (auto rec = results->TryReceive()) {
    // Each generated server sends from an address of its own.
    const auto j = nlohmann::json::parse(rec->Payload);
    r.recordsByServer[j.at("server_ip").get<std::string>()].push_back(rec->Payload);
    ++r.records;
  }
  return r;
}

// A shard whose queue is full holds back only its own packets: the others
// get theirs from the same batch while the router waits for it.
TEST(PacketRouter, AFullShardDoesNotHoldBackTheOthers) {
  PacketRouter router(2, 4);
  std::vector<input::PacketWithAddr> batch;
  // The first sender takes the first shard, the second the second.
  for (uint8_t i = 0; i < 4; ++i) batch.push_back({{i}, "192.0.2.1:1094"});
  ASSERT_TRUE(router.RouteBatch(batch));  // fills the first shard's queue
  for (uint8_t i = 4; i < 6; ++i) batch.push_back({{i}, "192.0.2.1:1094"});
  batch.push_back({{6}, "192.0.2.2:1094"});
  std::jthread routing([&] { EXPECT_TRUE(router.RouteBatch(batch)); });

  // The second shard gets its packet while the first is still full.
  std::vector<input::PacketWithAddr> got;
  ASSERT_TRUE(router.Queue(1).ReceiveSomeUntil(got, 10, std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Data, std::vector<uint8_t>{6});
  EXPECT_EQ(router.Queue(0).Size(), 4u);

  // Room on the first lets the rest in, in order.
  std::vector<uint8_t> first;
  while (first.size() < 6 && router.Queue(0).ReceiveSome(got, 10)) {
    for (auto& p : got) first.push_back(p.Data[0]);
  }
  EXPECT_EQ(first, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5}));
  routing.join();
  router.Close();
}

TEST(CorrelationShards, EveryServerGetsTheSameRecordsInTheSameOrderAsOneLoop) {
  const auto stream = generatedStream(12, 3000);
  const RunResult one = run(stream, 1);
  ASSERT_EQ(one.records, 3000u);
  ASSERT_EQ(one.recordsByServer.size(), 12u);
  for (size_t shards : {2u, 5u, 12u}) {
    SCOPED_TRACE(shards);
    const RunResult many = run(stream, shards);
    EXPECT_EQ(many.records, one.records);
    EXPECT_EQ(many.stateSize, one.stateSize);
    for (const auto& [server, records] : one.recordsByServer) {
      auto it = many.recordsByServer.find(server);
      ASSERT_NE(it, many.recordsByServer.end()) << server;
      ASSERT_EQ(it->second, records) << server;
    }
  }
}

// The start of a stream, cut while many files are open: every shard holds
// open files of its own servers, and the one limit counts them all.
TEST(CorrelationShards, MaxEntriesBoundsAllShardsTogether) {
  auto stream = generatedStream(8, 5000);
  stream.resize(600);
  const RunResult unlimited = run(stream, 4);
  ASSERT_GT(unlimited.stateSize, 4u * 10) << "each shard alone would pass the limit";
  // Never more than the limit for all shards together. Which entries get
  // the last places is a race between shards: an insert that fails while
  // another shard's entry is being released (or its own attempt is being
  // taken back) can leave up to one place per other shard free at the end,
  // so the exact count is only certain with one shard.
  const size_t four = run(stream, 4, 10).stateSize;
  EXPECT_LE(four, 10u);
  EXPECT_GE(four, 10u - 3);
  EXPECT_EQ(run(stream, 1, 10).stateSize, 10u);
}

}  // namespace
}  // namespace corvane::app
