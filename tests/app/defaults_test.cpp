// The settings defaults that the configuration, the enrichment pipeline and the
// g-stream workers each fill in, in one table: every layer must arrive at
// the same value, from an empty configuration and from settings built by
// hand with nothing set.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "app/emission.h"
#include "collector/correlator.h"
#include "config/config.h"
#include "testing/log_capture.h"
#include "testing/env_map.h"
#include "testing/null_output.h"
#include "testing/temp_dir.h"

namespace corvane::app {
namespace {

// Joins with single spaces so that a list compares as one string: {"/store", "/user/dteam"} gives
// "/store /user/dteam", one entry gives no separator, and an empty list gives "".
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

TEST(SettingDefaults, EveryLayerAppliesTheSameValue) {
  corvane::testing::TempDir dir("corvane-defaults");
  corvane::testing::LogCapture quiet(ops::Level::Info);  // outlives the workers
  config::LoadOptions o;
  o.prefix = "COLLECTOR";
  // The fresh directory and the empty environment leave the loader nothing to read, so the values
  // it returns are its own defaults.
  o.search_dirs = {dir.Path()};
  o.env = corvane::testing::EnvMap({});
  o.hostname = "node1.example.org";
  Result<config::Config> loaded = config::LoadConfig(o);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  const config::Config& c = *loaded;

  // Nothing is copied from the loaded configuration here; otherwise the pipeline would only repeat
  // the loader's values instead of filling in its own.
  collector::CorrelatorConfig handMade;
  collector::EnrichmentPipeline pipeline(handMade);

  // A copy with both settings put back to unset. Zero workers and a queue size of -1 must come out
  // as 4 and 20000 once the workers have started.
  config::Config unset = c;
  unset.State.GStreamWorkers = 0;
  unset.State.GStreamQueueSize = -1;
  corvane::testing::NullOutput out;
  auto gstreamStarted = startGStreamWorkers(pipeline, unset, out);
  ASSERT_TRUE(gstreamStarted) << gstreamStarted.error().Text();
  auto& gstream = *gstreamStarted;

  using std::chrono::seconds;
  // Numbers, durations and lists are held as text, so that one loop can compare them.
  struct Case {
    const char* key;
    std::string want;
    std::string configured;
    std::string applied;  // by the pipeline or the g-stream workers; "" where neither does
  };
  const Case cases[] = {
      {"state.entry_ttl", "300", std::to_string(c.State.EntryTTL), ""},
      {"state.dns_cache_ttl", "3600", std::to_string(c.State.DNSCacheTTL), ""},
      {"state.dns_timeout", "2", std::to_string(c.State.DNSTimeout),
       std::to_string(std::chrono::duration_cast<seconds>(pipeline.dnsTimeout()).count())},
      {"state.enrichment_workers", "5", std::to_string(c.State.EnrichmentWorkers),
       std::to_string(pipeline.enrichmentWorkerCount())},
      {"state.enrichment_queue_size", "1000000", std::to_string(c.State.EnrichmentQueueSize),
       std::to_string(pipeline.enrichmentQueueSize())},
      {"state.gstream_workers", "4", std::to_string(c.State.GStreamWorkers),
       std::to_string(gstream->workers.size())},
      {"state.gstream_queue_size", "20000", std::to_string(c.State.GStreamQueueSize),
       std::to_string(gstream->queue->Capacity())},
      {"wlcg.vos", "cms", joined(c.WLCG.VOs), joined(pipeline.wlcgVOs())},
      {"wlcg.path_prefixes", "/store /user/dteam", joined(c.WLCG.PathPrefixes),
       joined(pipeline.wlcgPathPrefixes())},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.key);
    // An EXPECT rather than an ASSERT, so that one wrong default does not hide the rows after it;
    // the trace names the key.
    EXPECT_EQ(k.configured, k.want);
    if (!k.applied.empty()) {
      EXPECT_EQ(k.applied, k.want);
    }
  }
  // Close comes before Wait: it tells the workers that no more packets will come, so that they can
  // finish while the pipeline and the output still exist.
  gstream->queue->Close();
  gstream->Wait();
}

}  // namespace
}  // namespace corvane::app
