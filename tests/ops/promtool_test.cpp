// The exposition as the Prometheus project's own checker reads it.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "ops/endpoints.h"
#include "ops/metrics.h"
#include "ops_test_util.h"

namespace corvane::ops {
namespace {

TEST(Promtool, ScrapedExpositionPassesCheckMetrics) {
  // Series of every kind, so the checker sees buckets, labels and values.
  M().records_dropped.WithLabel("vo").Inc();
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

  char dir[] = "/tmp/corvane-promtool-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string in = std::string(dir) + "/metrics.txt";
  const std::string out = std::string(dir) + "/report.txt";
  std::ofstream(in, std::ios::binary) << res->body;
  const std::string cmd = "promtool check metrics < " + in + " > " + out + " 2>&1";
  int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  int code = WEXITSTATUS(status);
  std::stringstream report;
  report << std::ifstream(out).rdbuf();
  std::remove(in.c_str());
  std::remove(out.c_str());
  std::remove(dir);

  // 0 is clean, 3 means lint findings; anything else (1: unparsable) fails.
  ASSERT_TRUE(code == 0 || code == 3) << "exit " << code << "\n" << report.str();
  // The names are fixed, so two findings are expected and allowed: counters
  // without "_total" and the "_ms" unit in the histogram names.
  const std::regex allowed(
      R"re(^corvane_[a-z_]+ counter metrics should have "_total" suffix$|)re"
      R"re(^corvane_(parse_time|request_latency)_ms metric names should not contain abbreviated units$)re");
  std::string line;
  int findings = 0;
  while (std::getline(report, line)) {
    if (line.empty()) continue;
    ++findings;
    EXPECT_TRUE(std::regex_match(line, allowed)) << "unexpected finding: " << line;
  }
  EXPECT_EQ(code == 0, findings == 0) << report.str();
}

}  // namespace
}  // namespace corvane::ops
