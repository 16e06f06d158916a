// docs/metrics.md lists every family the scrape serves with its type, labels
// and help text; the registry is their one source. The labels are read off
// the sample lines, so a labelled family shows one series here first.
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.h"
#include "ops/metrics.h"
#include "ops/server_status.h"

namespace corvane::ops {
namespace {

// Both parsers build this form, so the two sides compare field by field. Labels are a set, so
// their order and repeats across samples don't matter.
struct Family {
  std::string type;
  std::set<std::string> labels;
  std::string help;
};

// Merges HELP, TYPE and sample lines into one entry per family. The metadata must come before a
// histogram's samples, because the suffix handling below looks for names already stored.
std::map<std::string, Family> fromExposition(const std::string& text) {
  std::map<std::string, Family> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("# HELP ", 0) == 0) {
      auto sp = line.find(' ', 7);
      out[line.substr(7, sp - 7)].help = line.substr(sp + 1);
    } else if (line.rfind("# TYPE ", 0) == 0) {
      auto sp = line.find(' ', 7);
      out[line.substr(7, sp - 7)].type = line.substr(sp + 1);
    } else if (auto brace = line.find('{'); brace != std::string::npos && line[0] != '#') {
      std::string name = line.substr(0, brace);
      for (const char* suffix : {"_bucket", "_sum", "_count"}) {
        // A suffix comes off only while the name is unknown: x_bucket becomes x, but a family
        // declared as x_count keeps its name.
        if (!out.contains(name) && name.ends_with(suffix)) name.resize(name.size() - std::string(suffix).size());
      }
      std::string labels = line.substr(brace + 1, line.find('}') - brace - 1);
      for (size_t at = 0; at < labels.size();) {
        auto eq = labels.find('=', at);
        if (eq == std::string::npos) break;
        std::string label = labels.substr(at, eq - at);
        // The bucket bound le belongs to the histogram format, so it is left out of the family's
        // own labels.
        if (label != "le") out[name].labels.insert(label);
        // In commit="abc",version="1" the = is at 6, the search from 8 finds the closing quote at
        // 11, and the next label starts at 13.
        auto close = labels.find('"', eq + 2);
        at = close + 2;  // past the quote and the comma
      }
    }
  }
  return out;
}

std::map<std::string, Family> fromReference(const std::string& path) {
  std::map<std::string, Family> out;
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  auto unquote = [](std::string_view cell) {
    std::string s(common::TrimSpace(cell));
    if (s.size() >= 2 && s.front() == '`' && s.back() == '`') s = s.substr(1, s.size() - 2);
    return s;
  };
  for (std::string line; std::getline(in, line);) {
    // Only rows whose first cell opens with a backtick describe a family; headings, separators and
    // prose are skipped.
    if (line.rfind("| `", 0) != 0) continue;
    std::vector<std::string> cells;
    // Starts past the leading bar and cuts at each space-bar pair, so a blank cell comes out
    // empty.
    for (size_t at = 1, bar; (bar = line.find(" |", at)) != std::string::npos; at = bar + 2) {
      cells.push_back(line.substr(at, bar - at));
    }
    EXPECT_GE(cells.size(), 5u) << line;
    // EXPECT_GE doesn't stop the function, so a short row must be skipped before its cells are
    // indexed.
    if (cells.size() < 5) continue;
    Family f{std::string(common::TrimSpace(cells[1])), {}, std::string(common::TrimSpace(cells[3]))};
    std::string labels(cells[2]);
    for (size_t at = 0, comma; at < labels.size(); at = comma + 1) {
      comma = labels.find(',', at);
      // Lets the last label be taken without a trailing comma and then ends the loop.
      if (comma == std::string::npos) comma = labels.size();
      if (std::string l = unquote(labels.substr(at, comma - at)); !l.empty()) f.labels.insert(l);
    }
    std::string name = unquote(cells[0]);
    EXPECT_FALSE(out.contains(name)) << name << " is listed twice";
    out[name] = f;
  }
  return out;
}

TEST(MetricsReference, MatchesTheRegistry) {
  M().records_dropped.WithLabel("vo");
  SetBuildLabels("test", "test");
  // The per-server families, as status.per_server_metrics serves them, for
  // one server.
  SetServerStatusProvider(
      [] {
        ServerStatusRow r;
        r.ServerID = "1700000000#192.0.2.1:1094";
        return std::vector<ServerStatusRow>{r};
      },
      true, 10);
  const auto served = fromExposition(RenderMetrics() + RenderProcessMetrics() + RenderServerMetrics());
  // Done before the ASSERT below, whose early return would leave the provider set.
  ClearServerStatusProvider();
  const auto listed = fromReference(std::string(CORVANE_SOURCE_DIR) + "/docs/metrics.md");
  ASSERT_FALSE(served.empty());
  for (const auto& [name, f] : served) {
    SCOPED_TRACE(name);
    auto it = listed.find(name);
    if (it == listed.end()) {
      ADD_FAILURE() << name << " is served but not in docs/metrics.md";
      continue;
    }
    EXPECT_EQ(it->second.type, f.type);
    EXPECT_EQ(it->second.labels, f.labels);
    EXPECT_EQ(it->second.help, f.help);
  }
  // The reverse check catches rows for families no longer served.
  for (const auto& [name, f] : listed) {
    EXPECT_TRUE(served.contains(name)) << name << " is in docs/metrics.md but not served";
  }
}

}  // namespace
}  // namespace corvane::ops
