// The exposition as the Prometheus project's own checker reads it.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "ops/endpoints.h"
#include "ops/metrics.h"
#include "ops_test_util.h"
#include "testing/temp_dir.h"

namespace corvane::ops {
namespace {

TEST(Promtool, ScrapedExpositionPassesCheckMetrics) {
  // Series of every kind, so the checker sees buckets, labels and values.
  M().records_dropped.WithLabel("vo").Inc();
  M().state_refused.WithLabel("files").Inc();
  M().parse_time_ms.Observe(0);
  M().request_latency_ms.Observe(20000);
  M().queue_size.Set(12);

  const int port = testing::FreePort();
  StartMetrics(port);
  ASSERT_TRUE(testing::WaitListening(port));
  auto res = httplib::Client("127.0.0.1", port).Get("/metrics");
  StopHttpServers();
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);

  const corvane::testing::TempDir dir("corvane-promtool");
  const std::string in = dir.Sub("metrics.txt");
  const std::string out = dir.Sub("report.txt");
  std::ofstream(in, std::ios::binary) << res->body;
  const std::string cmd = "promtool check metrics < " + in + " > " + out + " 2>&1";
  int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  int code = WEXITSTATUS(status);
  std::stringstream report;
  report << std::ifstream(out).rdbuf();

  // 0 is clean, 3 means lint findings; anything else (1: unparsable) fails.
  ASSERT_TRUE(code == 0 || code == 3) << "exit " << code << "\n" << report.str();
  // The names are fixed, so two findings are expected and allowed: counters
  // without "_total" and the "_ms" unit in the histogram names.
  auto allowed = [](const std::string& l) {
    const std::string total = " counter metrics should have \"_total\" suffix";
    const std::string unit = " metric names should not contain abbreviated units";
    auto ends = [&](const std::string& suffix) {
      return l.size() > suffix.size() && l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (ends(total)) {
      std::string name = l.substr(0, l.size() - total.size());
      return name.rfind("corvane_", 0) == 0 && name.find(' ') == std::string::npos;
    }
    if (ends(unit)) {
      std::string name = l.substr(0, l.size() - unit.size());
      return name == "corvane_parse_time_ms" || name == "corvane_request_latency_ms";
    }
    return false;
  };
  std::string line;
  int findings = 0;
  while (std::getline(report, line)) {
    if (line.empty()) continue;
    ++findings;
    EXPECT_TRUE(allowed(line)) << "unexpected finding: " << line;
  }
  EXPECT_EQ(code == 0, findings == 0) << report.str();
}

}  // namespace
}  // namespace corvane::ops
