/*
 * Checks how server status rows become a JSON document and Prometheus series, and that the status
 * page is self-contained. The rendering tests install a provider callback, then compare the
 * rendered text byte for byte, so a change in key order, label or HELP wording fails here. The
 * provider outlives a single test, so the fixture clears it after each one.
 */
#include "ops/server_status.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::ops {
namespace {

ServerStatusRow row(std::string id, uint64_t packets) {
  ServerStatusRow r;
  r.ServerID = std::move(id);
  // Must read r.ServerID, since id has already been moved from.
  if (auto hash = r.ServerID.find('#'); hash != std::string::npos) r.Address = r.ServerID.substr(hash + 1);
  r.Packets = packets;
  return r;
}

class ServerStatusRoutes : public ::testing::Test {
 protected:
  // The providers capture locals of the test body by reference, so none may stay installed once
  // the body has returned, even after a failed assertion.
  void TearDown() override { ClearServerStatusProvider(); }
};

TEST_F(ServerStatusRoutes, DocumentHasEveryMemberOtherLastAndTextEscaped) {
  ServerStatusRow a = row("1700000000#192.0.2.1:1094", 10);
  a.Site = "<b>T2&X</b>";
  a.Host = "data1.example.org";
  a.Program = "xrootd";
  a.Version = "v5.5.3";
  a.FirstSeen = 1700000001;
  a.LastSeen = 1700000100;
  a.Bytes = 1234;
  a.ParseErrors = 1;
  a.Records = 3;
  a.OpenFiles = 2;
  // Distinct counts show which family lands under which key; packets_lost is their sum, 1 + 2 + 4
  // = 7.
  a.Lost[kFamilyMap] = 1;
  a.Lost[kFamilyFile] = 2;
  a.Lost[kFamilyGStream] = 4;
  a.PacketsPerSecond = 0.5;
  // Each entry is code, packets, bytes, and the entries add up to the row's totals: 6 + 4 = 10
  // packets, 1000 + 234 = 1234 bytes. The document lists '=' before 'f', in byte order.
  a.ByCode = {{'f', 6, 1000}, {'=', 4, 234}};
  ServerStatusRow other = row("other", 5);
  other.Other = true;
  other.Stale = true;
  // Given in any order: "other" comes last, the servers by ID.
  SetServerStatusProvider([&] { return std::vector<ServerStatusRow>{other, a}; }, false, 10);
  EXPECT_EQ(RenderServerStatusJSON(ServerStatusRows()),
            R"({"servers":[{"server_id":"1700000000#192.0.2.1:1094","address":"192.0.2.1:1094",)"
            R"("site":"\u003cb\u003eT2\u0026X\u003c/b\u003e","host":"data1.example.org","program":"xrootd",)"
            R"("version":"v5.5.3","first_seen":1700000001,"last_seen":1700000100,"packets":10,"bytes":1234,)"
            R"("parse_errors":1,"packets_lost":7,"lost_by_stream":{"f":2,"g":4,"map":1},"records":3,)"
            R"("open_files":2,"stale":false,"packets_per_second":0.5,)"
            R"("packets_by_code":{"=":{"bytes":234,"packets":4},"f":{"bytes":1000,"packets":6}}},)"
            R"({"server_id":"other","address":"","site":"","host":"","program":"","version":"",)"
            R"("first_seen":0,"last_seen":0,"packets":5,"bytes":0,"parse_errors":0,"packets_lost":0,)"
            R"("lost_by_stream":{"f":0,"g":0,"map":0},"records":0,"open_files":0,"stale":true,)"
            R"("packets_per_second":0,"packets_by_code":{}}]})");
}

TEST_F(ServerStatusRoutes, PerServerSeriesOnlyWhenAskedAndCapped) {
  std::vector<ServerStatusRow> rows = {row("2#192.0.2.2:1", 20), row("1#192.0.2.1:1", 10), row("3#192.0.2.3:1", 30)};
  rows[1].LostConfirmed = 4;
  rows[1].Lost[kFamilyFile] = 6;  // two still waiting: not in the counter
  rows[1].LastSeen = 1700000000;
  ServerStatusRow other = row("other", 99);
  other.Other = true;
  rows.push_back(other);
  SetServerStatusProvider([&] { return rows; }, false, 10);
  EXPECT_EQ(RenderServerMetrics(), "");
  // A cap of 2 leaves servers 1 and 2, written in ID order. Server 3 gets no series despite its 30
  // packets, nor does "other" with 99.
  SetServerStatusProvider([&] { return rows; }, true, 2);
  EXPECT_EQ(RenderServerMetrics(),
            "# HELP corvane_server_last_packet_seconds The time of the last packet from a server, in Unix seconds\n"
            "# TYPE corvane_server_last_packet_seconds gauge\n"
            "corvane_server_last_packet_seconds{server=\"1#192.0.2.1:1\"} 1.7e+09\n"
            "corvane_server_last_packet_seconds{server=\"2#192.0.2.2:1\"} 0\n"
            "# HELP corvane_server_packets The total number of packets received from a server\n"
            "# TYPE corvane_server_packets counter\n"
            "corvane_server_packets{server=\"1#192.0.2.1:1\"} 10\n"
            "corvane_server_packets{server=\"2#192.0.2.2:1\"} 20\n"
            "# HELP corvane_server_packets_lost The total number of a server's packets that never arrived, "
            "from the gaps in its packet sequence numbers\n"
            "# TYPE corvane_server_packets_lost counter\n"
            "corvane_server_packets_lost{server=\"1#192.0.2.1:1\"} 4\n"
            "corvane_server_packets_lost{server=\"2#192.0.2.2:1\"} 0\n");
  // Without a provider the JSON is still a valid document with an empty array, while the metrics
  // text is empty, without even HELP lines.
  ClearServerStatusProvider();
  EXPECT_TRUE(ServerStatusRows().empty());
  EXPECT_EQ(RenderServerMetrics(), "");
  EXPECT_EQ(RenderServerStatusJSON(ServerStatusRows()), R"({"servers":[]})");
}

TEST_F(ServerStatusRoutes, PageLoadsNothingFromElsewhere) {
  const std::string& page = ServerStatusPage();
  EXPECT_NE(page.find("fetch(\"status.json\""), std::string::npos);
  for (const char* external : {"http://", "https://", "<link", " src=", "@import", "url("}) {
    EXPECT_EQ(page.find(external), std::string::npos) << external;
  }
}

}  // namespace
}  // namespace corvane::ops
