#include "collector/correlator.h"

#include <cstdlib>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "parser/packet.h"
#include "testing/capture_sink.h"
#include "testing/file_records.h"
#include "testing/log_capture.h"
#include "testing/packet_bytes.h"

namespace corvane::collector {
namespace {

using namespace std::chrono_literals;
using parser::FileRecord;
using parser::Packet;
using json = nlohmann::json;

using corvane::testing::CaptureSink;
using corvane::testing::CloseRecord;
using corvane::testing::DisconnectRecord;
using corvane::testing::LogCapture;
using corvane::testing::OpenRecord;
using corvane::testing::TimeRecord;

const parser::UserInfo kJdoe{"xrootd", "jdoe", 12, 34, "node1.site.lab"};

// One correlator fed with hand-built packets from one server, its log
// captured at debug level while the scenario lasts.
class Scenario {
 public:
  explicit Scenario(int64_t maxEntries = 0) {
    setenv("TZ", "UTC", 1);
    tzset();
    clock->SetWall(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) + 250ms);
    CorrelatorConfig cfg;
    cfg.EntryTTL = 300s;
    cfg.MaxEntries = maxEntries;
    cfg.Clock = clock;
    c = NewCorrelatorWithConfig(std::move(cfg));
  }

  Packet base(uint8_t code) const {
    Packet p;
    p.Header.Code = code;
    p.Header.ServerStart = serverStart;
    p.PacketType = code;
    p.RemoteAddr = remote;
    return p;
  }
  Packet server(parser::ServerInfo info) {
    Packet p = map('=', 0, "xrootd/srv.1:1@host\n&site=" + info.Site);
    p.ServerInfo = std::move(info);
    return p;
  }
  Packet map(uint8_t code, uint32_t dictId, std::string info) {
    infos_.push_back(std::move(info));
    Packet p = base(code);
    p.MapRecord = parser::MapRecord{p.Header, dictId, infos_.back()};
    return p;
  }
  Packet user(uint32_t dictId, parser::UserInfo ui, parser::AuthInfo ai = {}) {
    Packet p = base('u');
    p.UserRecord = parser::UserRecord{p.Header, dictId, std::move(ui), std::move(ai), {}};
    return p;
  }
  Packet token(uint32_t dictId, parser::UserInfo ui, parser::TokenInfo ti) {
    Packet p = base('T');
    p.UserRecord = parser::UserRecord{p.Header, dictId, std::move(ui), {}, std::move(ti)};
    return p;
  }
  Packet files(std::vector<FileRecord> recs) {
    Packet p = base('f');
    p.FileRecords = std::move(recs);
    return p;
  }

  // Feeds the packet and returns the produced records as JSON documents.
  std::vector<std::string> feed(const Packet& p) {
    RecordList r = c->ProcessPacket(p);
    std::vector<std::string> out;
    for (const auto& rec : r) {
      auto j = rec->ToJSON();
      EXPECT_TRUE(j);
      out.push_back(*j);
    }
    return out;
  }
  // Feeds the packet, which must yield exactly one record, parsed.
  json one(const Packet& p) {
    auto docs = feed(p);
    EXPECT_EQ(docs.size(), 1u);
    return docs.empty() ? json() : json::parse(docs[0]);
  }

  int32_t serverStart = 777;
  std::string remote = "192.0.2.1:9930";
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  LogCapture log{ops::Level::Debug};  // before the correlator: outlives it
  CaptureSink* sink = &log.Sink();
  std::unique_ptr<Correlator> c;

 private:
  std::deque<std::string> infos_;
};

// The members after "appinfo" for a close without statistics and a file of
// size 0, as every such record writes them.
const std::string kNoStats =
    R"("ipv6":false,"filesize":0,"read_operations":0,"read_single_operations":0,)"
    R"("read_vector_operations":0,"write_operations":0,"read":0,"read_single_bytes":0,"readv":0,)"
    R"("write":0,"read_min":0,"read_max":0,"read_average":0,"read_single_min":0,)"
    R"("read_single_max":0,"read_single_average":0,"read_vector_min":0,"read_vector_max":0,)"
    R"("read_vector_average":0,"write_min":0,"write_max":0,"write_average":0,)"
    R"("read_vector_count_min":0,"read_vector_count_max":0,"read_vector_count_average":0,)"
    R"("read_bytes_at_close":0,"write_bytes_at_close":0,"HasFileCloseMsg":1})";

TEST(CorrelatorTest, LifecycleDocuments) {
  // Login, open and close with full statistics: every member checked.
  {
    Scenario s;
    EXPECT_TRUE(s.feed(s.server({"T2_XX_Lab", "1094", "anon", "xrootd", "v5.5"})).empty());
    parser::AuthInfo auth;
    auth.DN = "/DC=lab/CN=Jane Doe::second";
    auth.Org = "cms CMS";
    auth.InetVersion = "6";
    EXPECT_TRUE(s.feed(s.user(7, kJdoe, auth)).empty());
    EXPECT_TRUE(s.feed(s.files({TimeRecord(1699999000, 1699999050),
                                OpenRecord(9, 7, 4096, "/store/mc/run1/file.root")}))
                    .empty());
    EXPECT_EQ(s.c->GetStateSize(), 1u);
    parser::StatOPS ops{3, 4, 0, 1, 5, 10, 100, 500, 50, 200, 0, 0};
    auto docs = s.feed(
        s.files({TimeRecord(1699999100, 1699999200), CloseRecord(9, {1000, 400, 0}, ops)}));
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(
        docs[0],
        R"({"@timestamp":"2023-11-14T22:13:20.25Z","start_time":1699999000,"end_time":1699999200,)"
        R"("operation_time":200,"serverID":"777#192.0.2.1:9930","server_hostname":"192.0.2.1",)"
        R"("server":"192.0.2.1","server_ip":"192.0.2.1","site":"T2_XX_Lab","user":"jdoe",)"
        R"("user_dn":"/DC=lab/CN=Jane Doe","user_domain":"site.lab","vo":"cms",)"
        R"("host":"node1.site.lab","filename":"/store/mc/run1/file.root","dirname1":"/store",)"
        R"("dirname2":"/store/mc","logical_dirname":"/store/mc","protocol":"xrootd","appinfo":"",)"
        R"("ipv6":true,"filesize":4096,"read_operations":3,"read_single_operations":3,)"
        R"("read_vector_operations":4,"write_operations":0,"read":1000,"read_single_bytes":1000,)"
        R"("readv":400,"write":0,"read_min":100,"read_max":500,"read_average":333,)"
        R"("read_single_min":100,"read_single_max":500,"read_single_average":333,)"
        R"("read_vector_min":50,"read_vector_max":200,"read_vector_average":100,"write_min":0,)"
        R"("write_max":0,"write_average":0,"read_vector_count_min":1,"read_vector_count_max":5,)"
        R"("read_vector_count_average":2.5,"read_bytes_at_close":1000,"write_bytes_at_close":0,)"
        R"("HasFileCloseMsg":1})");
    EXPECT_EQ(s.c->GetStateSize(), 0u);  // the close consumed the open state
  }
  // A close without an open, twice: two standalone records.
  {
    Scenario s;
    const std::string want =
        R"({"@timestamp":"2023-11-14T22:13:20.25Z","start_time":1700000000,"end_time":1700000000,)"
        R"("operation_time":0,"serverID":"777#192.0.2.1:9930","server_hostname":"192.0.2.1",)"
        R"("server":"192.0.2.1","server_ip":"192.0.2.1","site":"UNKNOWN","user":"0","user_dn":"",)"
        R"("host":"unknown","filename":"unknown","dirname1":"unknown directory",)"
        R"("dirname2":"unknown directory","logical_dirname":"unknown directory",)"
        R"("protocol":"unknown","appinfo":"",)" + kNoStats;
    EXPECT_EQ(s.feed(s.files({CloseRecord(9)})), std::vector<std::string>{want});
    EXPECT_EQ(s.feed(s.files({CloseRecord(9)})), std::vector<std::string>{want});
    EXPECT_TRUE(s.sink->Contains(
        "No open record found for file close: serverID=777#192.0.2.1:9930, fileID=9 - creating "
        "standalone record"));
  }
  // Open and close without time records: arrival times, user unknown by id.
  {
    Scenario s;
    s.serverStart = -5;
    s.remote = "[2001:db8::1]:9930";
    s.feed(s.files({OpenRecord(9, 255, 10, "/user/dteam/x/f")}));
    s.clock->Advance(5s);
    auto docs = s.feed(s.files({CloseRecord(9)}));
    const std::string want =
        R"({"@timestamp":"2023-11-14T22:13:25.25Z","start_time":1700000000,"end_time":1700000005,)"
        R"("operation_time":5,"serverID":"-5#[2001:db8::1]:9930","server_hostname":"2001:db8::1",)"
        R"("server":"2001:db8::1","server_ip":"2001:db8::1","site":"UNKNOWN","user":"ff",)"
        R"("user_dn":"","host":"unknown","filename":"/user/dteam/x/f","dirname1":"/user",)"
        R"("dirname2":"/user/dteam","logical_dirname":"/user/dteam","protocol":"unknown",)"
        R"("appinfo":"","ipv6":false,"filesize":10,)" + kNoStats.substr(kNoStats.find("\"read_operations\""));
    EXPECT_EQ(docs, std::vector<std::string>{want});
  }
}

// Expected members of a record (null: the member must be absent).
using Members = std::vector<std::pair<std::string, json>>;

void expectMembers(const json& doc, const Members& want) {
  for (const auto& [k, v] : want) {
    if (v.is_null()) {
      EXPECT_FALSE(doc.contains(k)) << k;
    } else {
      ASSERT_TRUE(doc.contains(k)) << k;
      EXPECT_EQ(doc[k], v) << k;
    }
  }
}

TEST(CorrelatorTest, UsersFromDictionaryTokenAndInfoRecords) {
  struct Case {
    const char* name;
    void (*setup)(Scenario&);
    uint32_t openUser;
    std::string lfn;
    Members want;
  };
  const Case cases[] = {
      {"d record without identity names the file", [](Scenario& s) {
         s.feed(s.map('d', 9, "/store/data/f.root"));
       }, 0, "", {{"filename", "/store/data/f.root"}, {"dirname2", "/store/data"}, {"user", "0"}}},
      {"d record with identity: no name, user from the path entry", [](Scenario& s) {
         s.feed(s.map('d', 9, "xrootd/jdoe.1:2@node1\n/store/p/f.root"));
       }, 0, "", {{"filename", ""}, {"dirname1", "unknown directory"}, {"user", "jdoe"},
                  {"host", "node1"}, {"protocol", "xrootd"}, {"user_domain", nullptr}}},
      {"disconnect forgets the user", [](Scenario& s) {
         s.feed(s.user(255, kJdoe));
         s.feed(s.files({DisconnectRecord(255)}));
         EXPECT_EQ(s.c->GetUserMapSize(), 0u);
       }, 255, "/f", {{"user", "ff"}, {"host", "unknown"}, {"protocol", "unknown"}}},
      {"disconnect of another user keeps this one", [](Scenario& s) {
         s.feed(s.user(255, kJdoe));
         s.feed(s.files({DisconnectRecord(254)}));
       }, 255, "/f", {{"user", "jdoe"}}},
      {"token with a user reference augments the login", [](Scenario& s) {
         parser::AuthInfo a;
         a.DN = "/CN=jane";
         s.feed(s.user(7, kJdoe, a));
         s.feed(s.token(50, {"xrootd", "tok", 1, 1, "h"}, {7, "sub", "tu", "torg", "trole", "/g"}));
       }, 7, "/f", {{"user", "jdoe"}, {"user_dn", "/CN=jane"}, {"token_subject", "sub"},
                    {"token_username", "tu"}, {"token_org", "torg"}, {"token_role", "trole"},
                    {"token_groups", "/g"}}},
      {"token with a reference but no login changes nothing", [](Scenario& s) {
         s.feed(s.token(50, {"xrootd", "tok", 1, 1, "h"}, {7, "sub", "", "", "", ""}));
         EXPECT_TRUE(s.sink->Contains("Token record references non-existent user dictID=7"));
       }, 7, "/f", {{"user", "7"}, {"token_subject", nullptr}}},
      {"token without a reference is a login of its own", [](Scenario& s) {
         s.feed(s.token(8, {"https", "tok", 1, 1, "h.x.lab"}, {0, "sub", "", "org", "", ""}));
       }, 8, "/f", {{"user", "tok"}, {"protocol", "https"}, {"user_domain", "x.lab"},
                    {"token_subject", "sub"}, {"token_org", "org"}, {"user_dn", ""}}},
      {"i record sets the application of a logged-in user", [](Scenario& s) {
         s.feed(s.user(7, kJdoe));
         s.feed(s.map('i', 7, "xrootd/jdoe.12:34@node1.site.lab\nmy-app"));
       }, 7, "/f", {{"user", "jdoe"}, {"appinfo", "my-app"}}},
      {"i record creates a state under its own id", [](Scenario& s) {
         s.feed(s.map('i', 40, "xrootd/ann.5:6@node2.lab\nann-app"));
       }, 40, "/f", {{"user", "ann"}, {"appinfo", "ann-app"}, {"host", "node2.lab"}}},
      {"U record sets experiment and activity", [](Scenario& s) {
         s.feed(s.user(7, kJdoe));
         s.feed(s.map('U', 100, "xrootd/other.1:1@h\n&Uc=7&Ec=exp1&Ac=act1&Xc=zz"));
         EXPECT_TRUE(s.sink->Contains("Updated user jdoe (udid=7) with experiment=exp1, activity=act1"));
       }, 7, "/f", {{"user", "jdoe"}, {"experiment", "exp1"}, {"activity", "act1"}}},
      {"U record without a user id changes nothing", [](Scenario& s) {
         s.feed(s.user(7, kJdoe));
         s.feed(s.map('U', 100, "xrootd/jdoe.12:34@node1.site.lab\n&Uc=0&Ec=exp1"));
         EXPECT_TRUE(s.sink->Contains("Failed to parse udid from eainfo: &Uc=0&Ec=exp1"));
       }, 7, "/f", {{"user", "jdoe"}, {"experiment", nullptr}}},
      {"U record for an unknown id creates mapping and state", [](Scenario& s) {
         s.feed(s.map('U', 100, "xrootd/bob.1:1@node3.lab\nEc=e&Uc=12&Ac="));
       }, 12, "/f", {{"user", "bob"}, {"experiment", "e"}, {"activity", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    c.setup(s);
    s.feed(s.files({OpenRecord(9, c.openUser, 0, c.lfn)}));
    expectMembers(s.one(s.files({CloseRecord(9)})), c.want);
  }
}

// The whole document of a record of /store/a/f.root, closed without
// statistics at the scenario's start, by jdoe as logged in with kJdoe and
// kJdoeAuth; `changes` replace members (null removes one).
json jdoeRecord(const Members& changes = {}) {
  json doc = json::parse(
      R"({"@timestamp":"2023-11-14T22:13:20.25Z","start_time":1700000000,"end_time":1700000000,)"
      R"("operation_time":0,"serverID":"777#192.0.2.1:9930","server_hostname":"192.0.2.1",)"
      R"("server":"192.0.2.1","server_ip":"192.0.2.1","site":"UNKNOWN","user":"jdoe",)"
      R"("user_dn":"/DC=lab/CN=Jane Doe","user_domain":"site.lab","vo":"cms",)"
      R"("host":"node1.site.lab","filename":"/store/a/f.root","dirname1":"/store",)"
      R"("dirname2":"/store/a","logical_dirname":"/store/a","protocol":"xrootd","appinfo":"",)" +
      kNoStats);
  for (const auto& [k, v] : changes) {
    if (v.is_null()) {
      doc.erase(k);
    } else {
      doc[k] = v;
    }
  }
  return doc;
}

parser::AuthInfo jdoeAuth() {
  parser::AuthInfo a;
  a.DN = "/DC=lab/CN=Jane Doe";
  a.Org = "cms";
  return a;
}

// What the record knows of a user it found only by dictionary id: nothing.
const Members kUserGone = {{"user", "8"}, {"user_dn", ""}, {"user_domain", nullptr},
                           {"vo", nullptr}, {"host", "unknown"}, {"protocol", "unknown"}};

// A client's connections (a third-party copy opens two) share one identity
// text and so one user state; a disconnect of one of them leaves the state
// to the others, and only the last one's disconnect, or expiry, ends it.
TEST(CorrelatorTest, UserStateLastsAsLongAsOneOfItsConnections) {
  const std::string jdoeLine = "xrootd/jdoe.12:34@node1.site.lab";
  struct Case {
    const char* name;
    std::function<void(Scenario&)> setup;  // before the open of file 9 by user 8
    json want;
  };
  const Case cases[] = {
      {"the other connection is still there",
       [](Scenario& s) {
         s.feed(s.user(7, kJdoe, jdoeAuth()));
         s.feed(s.user(8, kJdoe, jdoeAuth()));
         s.feed(s.files({DisconnectRecord(7)}));
       },
       jdoeRecord()},
      {"the last connection is gone",
       [](Scenario& s) {
         s.feed(s.user(7, kJdoe, jdoeAuth()));
         s.feed(s.user(8, kJdoe, jdoeAuth()));
         s.feed(s.files({DisconnectRecord(7), DisconnectRecord(8)}));
         EXPECT_EQ(s.c->GetUserMapSize(), 0u);
       },
       jdoeRecord(kUserGone)},
      {"a later login of the first connection keeps the second",
       [](Scenario& s) {
         s.feed(s.user(7, kJdoe, jdoeAuth()));
         s.feed(s.user(8, kJdoe, jdoeAuth()));
         parser::AuthInfo again = jdoeAuth();
         again.DN = "/DC=lab/CN=Jane Doe/CN=again";
         s.feed(s.user(7, kJdoe, again));
         s.feed(s.files({DisconnectRecord(7)}));
       },
       jdoeRecord({{"user_dn", "/DC=lab/CN=Jane Doe/CN=again"}})},
      {"an application record's connection counts as one",
       [jdoeLine](Scenario& s) {
         s.feed(s.user(7, kJdoe, jdoeAuth()));
         s.feed(s.map('i', 8, jdoeLine + "\ncopy-app"));
         s.feed(s.files({DisconnectRecord(7)}));
       },
       jdoeRecord({{"appinfo", "copy-app"}})},
      {"a connection whose entry expired holds nothing",
       [jdoeLine](Scenario& s) {
         s.feed(s.user(8, kJdoe, jdoeAuth()));
         s.clock->Advance(200s);
         s.feed(s.user(7, kJdoe, jdoeAuth()));
         s.clock->Advance(150s);  // the entry of 8 is older than 300 s
         s.feed(s.files({DisconnectRecord(7)}));
         EXPECT_EQ(s.c->GetUserMapSize(), 0u);
         // The user's path entry still names the identity; its state is gone.
         s.feed(s.map('d', 9, jdoeLine + "\n/store/a/f.root"));
       },
       jdoeRecord({{"@timestamp", "2023-11-14T22:19:10.25Z"},
                   {"start_time", 1700000350},
                   {"end_time", 1700000350},
                   {"user_dn", ""},
                   {"vo", nullptr}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    c.setup(s);
    s.feed(s.files({OpenRecord(9, 8, 0, "/store/a/f.root")}));
    EXPECT_EQ(s.one(s.files({CloseRecord(9)})), c.want);
  }
}

// The user found for one close is kept for the rest of its packet; a
// disconnect of that user between two of its closes must not leave the
// second close with the identity that was just ended.
TEST(CorrelatorTest, DisconnectBetweenTwoClosesOfOnePacket) {
  Scenario s;
  s.feed(s.user(8, kJdoe, jdoeAuth()));
  s.feed(s.files({OpenRecord(9, 8, 0, "/store/a/f.root"), OpenRecord(10, 8, 0, "/store/a/f.root")}));
  auto docs = s.feed(s.files({CloseRecord(9), DisconnectRecord(8), CloseRecord(10)}));
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(json::parse(docs[0]), jdoeRecord());
  EXPECT_EQ(json::parse(docs[1]), jdoeRecord(kUserGone));
  EXPECT_EQ(s.c->GetUserMapSize(), 0u);
}

// Map records name users as protocol/name.pid:sid@host and are read apart
// from logins; a user name with dots must still lead to the login's state.
TEST(CorrelatorTest, DottedUserNamesReachTheirLogin) {
  const parser::UserInfo firstLast{"xrootd", "first.last", 12, 34, "node1.site.lab"};
  const std::string line = "xrootd/first.last.12:34@node1.site.lab";
  struct Case {
    const char* name;
    std::function<void(Scenario&)> setup;
    uint32_t openUser;
    std::string lfn;
    json want;
  };
  const Case cases[] = {
      {"application record",
       [&](Scenario& s) { s.feed(s.map('i', 7, line + "\nmy-app")); }, 7, "/store/a/f.root",
       jdoeRecord({{"user", "first.last"}, {"appinfo", "my-app"}})},
      {"path record of a file opened without a user",
       [&](Scenario& s) { s.feed(s.map('d', 9, line + "\n/store/a/f.root")); }, 0, "",
       jdoeRecord({{"user", "first.last"},
                   {"filename", ""},
                   {"dirname1", "unknown directory"},
                   {"dirname2", "unknown directory"},
                   {"logical_dirname", "unknown directory"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    s.feed(s.user(7, firstLast, jdoeAuth()));
    c.setup(s);
    s.feed(s.files({OpenRecord(9, c.openUser, 0, c.lfn)}));
    EXPECT_EQ(s.one(s.files({CloseRecord(9)})), c.want);
  }
}

TEST(CorrelatorTest, TimeRecordsApplyToTheWholePacket) {
  Scenario s;
  // The time record sits between the two opens and still dates both.
  s.feed(s.files({OpenRecord(9, 0, 0, "/a"), TimeRecord(1000, 2000), OpenRecord(10, 0, 0, "/b")}));
  s.feed(s.files({OpenRecord(11, 0, 0, "/c"), TimeRecord(0, 0)}));  // TBeg 0: arrival time
  auto docs = s.feed(
      s.files({CloseRecord(9), CloseRecord(10), TimeRecord(1500, 1600), CloseRecord(11)}));
  ASSERT_EQ(docs.size(), 3u);
  const int64_t want[][2] = {{1000, 1600}, {1000, 1600}, {1700000000, 1600}};
  for (size_t i = 0; i < 3; ++i) {
    auto d = json::parse(docs[i]);
    EXPECT_EQ(d["start_time"], want[i][0]);
    EXPECT_EQ(d["end_time"], want[i][1]);
    EXPECT_EQ(d["operation_time"], want[i][1] - want[i][0]);
  }
}

TEST(CorrelatorTest, ServerIdentityAndSite) {
  struct Case {
    const char* name;
    std::string storedFrom;   // remote address of the "=" packet
    std::string site;         // site it announces
    std::string closeFrom;    // remote address of the open and close
    Members want;
  };
  const Case cases[] = {
      {"same server", "192.0.2.1:9930", "T2_XX_Lab", "192.0.2.1:9930", {{"site", "T2_XX_Lab"}}},
      {"empty site", "192.0.2.1:9930", "", "192.0.2.1:9930", {{"site", "UNKNOWN"}}},
      {"another sending port is another server", "192.0.2.1:9930", "T2_XX_Lab", "192.0.2.1:9931",
       {{"site", "UNKNOWN"}, {"serverID", "777#192.0.2.1:9931"}}},
      {"no sender address", "", "T2_XX_Lab", "",
       {{"site", "T2_XX_Lab"}, {"server", "unknown"}, {"server_ip", "unknown"},
        {"server_hostname", "unknown"}, {"serverID", "777#"}}},
      {"named sender", "xrd1.site.lab:1094", "S", "xrd1.site.lab:1094",
       {{"server", "xrd1.site.lab"}, {"server_hostname", "xrd1.site.lab"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    s.remote = c.storedFrom;
    s.feed(s.server({c.site, "1094", "i", "xrootd", "v5"}));
    s.remote = c.closeFrom;
    s.feed(s.files({OpenRecord(9, 0, 0, "/f")}));
    expectMembers(s.one(s.files({CloseRecord(9)})), c.want);
  }
  // A restart (same address, new start time) is another server, and going
  // back and forth between the two keeps them apart (start times 256 apart,
  // so that a cache of senders must tell them apart by more than position).
  Scenario r;
  r.feed(r.server({"T2_XX_Lab", "1094", "i", "xrootd", "v5"}));
  r.serverStart = 777 + 256;
  r.feed(r.files({OpenRecord(9, 0, 0, "/f")}));
  expectMembers(r.one(r.files({CloseRecord(9)})),
                {{"site", "UNKNOWN"}, {"serverID", "1033#192.0.2.1:9930"}, {"filename", "/f"}});
  r.serverStart = 777;
  expectMembers(r.one(r.files({CloseRecord(9)})),
                {{"site", "T2_XX_Lab"}, {"serverID", "777#192.0.2.1:9930"}, {"filename", "unknown"}});

  // A later identification replaces the earlier one.
  Scenario s;
  s.feed(s.server({"OLD", "", "", "", ""}));
  s.feed(s.server({"NEW", "", "", "", ""}));
  expectMembers(s.one(s.files({CloseRecord(1)})), {{"site", "NEW"}});
  EXPECT_TRUE(s.sink->Contains(
      "Stored server info for 777#192.0.2.1:9930: site=NEW, program=, version=, instance=, port="));
}

TEST(CorrelatorTest, FullMapsForgetNewEntries) {
  Scenario s(2);
  s.feed(s.files(
      {OpenRecord(1, 0, 0, "/one"), OpenRecord(2, 0, 0, "/two"), OpenRecord(3, 0, 0, "/three")}));
  EXPECT_EQ(s.c->GetStateSize(), 2u);
  expectMembers(s.one(s.files({CloseRecord(3)})), {{"filename", "unknown"}});
  expectMembers(s.one(s.files({CloseRecord(1)})), {{"filename", "/one"}});
  // Room again after a close.
  s.feed(s.files({OpenRecord(3, 0, 0, "/three")}));
  expectMembers(s.one(s.files({CloseRecord(3)})), {{"filename", "/three"}});

  // Users: the third login is forgotten, its files close without a user.
  Scenario u(2);
  u.feed(u.user(1, {"x", "a", 1, 1, "h"}));  // dict map: 1 entry, user map: 1
  u.feed(u.user(2, {"x", "b", 1, 1, "h"}));  // dict map: 2, user map: 2
  u.feed(u.user(3, {"x", "c", 1, 1, "h"}));  // refused by both
  EXPECT_EQ(u.c->GetUserMapSize(), 2u);
  u.feed(u.files({OpenRecord(9, 3, 0, "/f")}));
  expectMembers(u.one(u.files({CloseRecord(9)})), {{"user", "3"}, {"host", "unknown"}});
}

// With several shards each has its own maps under one shared limit; a map's
// refusals go to that map's series of corvane_state_refused whichever shard
// refused, and each 1st, 10th, 100th ... of them is warned about once, with
// the map's name and the limit. Updates of held keys are no refusals.
TEST(CorrelatorTest, RefusedKeysAreCountedPerMapOverShards) {
  CorrelatorConfig cfg;
  cfg.EntryTTL = 300s;
  cfg.MaxEntries = 2;
  cfg.EnableDNSEnrichment = true;
  cfg.Clock = std::make_shared<ManualClock>();
  EnrichmentPipeline pipeline(cfg);  // the DNS cache of every shard
  cfg.Pipeline = &pipeline;
  auto shards = NewCorrelatorShards(std::move(cfg), 2);
  const std::vector<std::string> maps = {"files", "users", "dict", "servers", "dns_cache"};
  auto refused = [&] {
    std::map<std::string, uint64_t> n;
    for (const auto& m : maps) n[m] = ops::M().state_refused.WithLabel(m).Value();
    return n;
  };
  const auto before = refused();

  // Packets of three servers; shard 0 takes a and c, shard 1 takes b.
  Scenario a, b, c;
  b.remote = "192.0.2.2:9930";
  c.remote = "192.0.2.3:9930";
  // After the scenarios, which capture their own correlators' lines: the
  // shards' warnings come here.
  LogCapture log(ops::Level::Warning);
  CaptureSink* sink = &log.Sink();
  struct Step {
    const char* name;
    std::vector<std::pair<size_t, Packet>> packets;  // shard, packet
    std::map<std::string, uint64_t> refusedSoFar;    // maps not named: none
  };
  const Step steps[] = {
      {"two opens fill the open files of both shards",
       {{0, a.files({OpenRecord(1, 0, 0, "/one"), OpenRecord(2, 0, 0, "/two")})}}, {}},
      {"an open on the other shard is refused",
       {{1, b.files({OpenRecord(3, 0, 0, "/three")})}}, {{"files", 1}}},
      {"reopening a held file is an update", {{0, a.files({OpenRecord(1, 0, 0, "/one")})}},
       {{"files", 1}}},
      {"a third login is refused by the user and the dictionary maps",
       {{0, a.user(1, {"x", "a", 1, 1, "h"})},
        {1, b.user(2, {"x", "b", 1, 1, "h"})},
        {0, c.user(3, {"x", "c", 1, 1, "h"})}},
       {{"files", 1}, {"users", 1}, {"dict", 1}}},
      {"a third server's identity is refused",
       {{0, a.server({"A", "", "", "", ""})},
        {1, b.server({"B", "", "", "", ""})},
        {0, c.server({"C", "", "", "", ""})},
        {1, b.server({"B2", "", "", "", ""})}},
       {{"files", 1}, {"users", 1}, {"dict", 1}, {"servers", 1}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    for (const auto& [shard, packet] : step.packets) shards[shard]->ProcessPacket(packet);
    const auto now = refused();
    for (const auto& m : maps) {
      const auto it = step.refusedSoFar.find(m);
      EXPECT_EQ(now.at(m) - before.at(m), it == step.refusedSoFar.end() ? 0u : it->second) << m;
    }
  }
  // The DNS cache is the pipeline's, one for all shards.
  ASSERT_TRUE(pipeline.dnsCache()->Set("192.0.2.1", "xrd1"));
  ASSERT_TRUE(pipeline.dnsCache()->Set("192.0.2.2", "xrd2"));
  EXPECT_FALSE(pipeline.dnsCache()->Set("192.0.2.3", "xrd3"));
  for (const auto& shard : shards) {
    EXPECT_EQ(shard->enrichWithDNSSync("192.0.2.1"), std::make_pair(std::string("xrd1"), false));
    EXPECT_EQ(shard->enrichWithDNSSync("192.0.2.2"), std::make_pair(std::string("xrd2"), false));
  }
  const auto after = refused();
  EXPECT_EQ(after.at("dns_cache") - before.at("dns_cache"), 1u);

  // One warning for each count of 1, 10, 100 ... reached here (run alone,
  // the 1st refusal of every map).
  int warnings = 0;
  for (const auto& m : maps) {
    for (uint64_t n = before.at(m) + 1; n <= after.at(m); ++n) {
      if (!IsPowerOfTen(static_cast<int64_t>(n))) continue;
      ++warnings;
      EXPECT_EQ(sink->Count(fmt::format(
                    "level=warning msg=\"State map full: refused a new key\" map={} "
                    "max_entries=2 refused={}\n",
                    m, n)),
                1)
          << m << " " << n;
    }
  }
  EXPECT_EQ(sink->Count("State map full"), warnings);
  for (const auto& shard : shards) shard->Stop();
}

TEST(CorrelatorTest, XmlAndOtherPacketsYieldNothing) {
  Scenario s;
  Packet xml;
  xml.IsXML = true;
  EXPECT_TRUE(s.feed(xml).empty());
  for (uint8_t code : {'p', 'r', 't', 'x'}) EXPECT_TRUE(s.feed(s.base(code)).empty());
  // An "=" packet without server information only stores an unparsed text.
  s.feed(s.map('=', 5, "not an identity"));
  s.feed(s.files({OpenRecord(5, 0, 0, "")}));
  expectMembers(s.one(s.files({CloseRecord(5)})), {{"filename", "not an identity"}});
}

TEST(CorrelatorTest, DnsCacheAndDefaults) {
  LogCapture quiet(ops::Level::Warning);
  auto clock = std::make_shared<ManualClock>();
  CorrelatorConfig cfg;
  cfg.EntryTTL = 300s;
  cfg.EnableDNSEnrichment = true;
  cfg.Clock = clock;
  cfg.WLCGVOs = std::vector<std::string>{};  // present but empty: stays empty
  EnrichmentPipeline pipeline(cfg);
  cfg.Pipeline = &pipeline;
  auto c = NewCorrelatorWithConfig(std::move(cfg));
  // The other defaults are in one table with the configuration's:
  // tests/app/defaults_test.cpp.
  EXPECT_TRUE(pipeline.wlcgVOs().empty());
  ASSERT_NE(pipeline.dnsCache(), nullptr);

  EXPECT_EQ(c->enrichWithDNSSync(""), std::make_pair(std::string(), false));
  EXPECT_EQ(c->enrichWithDNSSync("192.0.2.1"), std::make_pair(std::string(), true));
  pipeline.dnsCache()->Set("192.0.2.1", "xrd1.site.lab");
  EXPECT_EQ(c->enrichWithDNSSync("192.0.2.1"), std::make_pair(std::string("xrd1.site.lab"), false));
  clock->Advance(3601s);  // the cache lives an hour by default
  EXPECT_EQ(c->enrichWithDNSSync("192.0.2.1"), std::make_pair(std::string(), true));

  // Record construction consults the cache for address-like hosts.
  pipeline.dnsCache()->Set("192.0.2.1", "xrd1.site.lab");
  Packet login;
  login.PacketType = 'u';
  login.RemoteAddr = "192.0.2.1:9930";
  login.UserRecord = parser::UserRecord{{}, 7, {"xrootd", "u", 1, 1, "[::ffff:198.51.100.7]"}, {}, {}};
  c->ProcessPacket(login);
  Packet f;
  f.PacketType = 'f';
  f.RemoteAddr = "192.0.2.1:9930";
  f.FileRecords = {OpenRecord(9, 7, 0, "/f")};
  c->ProcessPacket(f);
  f.FileRecords = {CloseRecord(9)};
  RecordList recs = c->ProcessPacket(f);
  ASSERT_EQ(recs.size(), 1u);
  const CollectorRecord& r = *recs[0];
  EXPECT_EQ(r.ServerHostname, "xrd1.site.lab");
  EXPECT_FALSE(r.needsServerDNS);
  EXPECT_TRUE(r.needsDNSEnrichment);
  EXPECT_EQ(r.enrichmentIP, "198.51.100.7");
  EXPECT_TRUE(r.NeedsEnrichment());
  auto j = r.ToJSON();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->find("enrichment"), std::string::npos);
  EXPECT_EQ(j->find("needs"), std::string::npos);
  c->Stop();
  c->Stop();
}

TEST(CorrelatorTest, IsPowerOfTen) {
  for (int64_t n : {1LL, 10LL, 1000000LL}) EXPECT_TRUE(IsPowerOfTen(n)) << n;
  for (int64_t n : {0LL, -10LL, 2LL, 20LL, 11LL, 110LL}) EXPECT_FALSE(IsPowerOfTen(n)) << n;
}

// ---- Packets as a data server sends them, through ParsePacket ----

namespace wire {

using namespace corvane::testing;

constexpr uint32_t kStart = 1700000000;

// An open with a user id, its name padded to whole 8-byte words.
Buf openRecord(uint32_t fileId, uint64_t size, uint32_t user, std::string lfn) {
  while ((20 + lfn.size()) % 8 != 0) lfn.push_back('\0');
  return openRec(0x01, uint16_t(20 + lfn.size()), fileId, size, user, lfn);
}

Buf timeRecord(uint32_t beg, uint32_t end) { return timeRec(24, 0, 0, beg, end, 99); }

// A close with its statistics block: 2 reads of 10 to 90 bytes, one vector
// read of 3 segments.
Buf closeRecord(uint32_t fileId, uint64_t read, uint64_t readv, uint64_t write) {
  Buf b = closeRec(0x02, 80, fileId, read, readv, write);
  be32(b, 2);   // read ops
  be32(b, 1);   // readv ops
  be32(b, 0);   // write ops
  be16(b, 3);   // fewest segments
  be16(b, 3);   // most segments
  be64(b, 3);   // segments
  be32(b, 10);  // smallest read
  be32(b, 90);  // largest read
  be32(b, 7);
  be32(b, 7);
  be32(b, 0);
  be32(b, 0);
  return b;
}

TEST(CorrelatorTest, LoginOpenCloseFromBytes) {
  setenv("TZ", "UTC", 1);
  tzset();
  auto clock = std::make_shared<ManualClock>();
  CorrelatorConfig cfg;
  cfg.EntryTTL = 300s;
  cfg.Clock = clock;
  LogCapture quiet(ops::Level::Warning);
  auto c = NewCorrelatorWithConfig(std::move(cfg));

  auto feed = [&](Buf bytes) {
    auto p = parser::ParsePacket(std::move(bytes));
    EXPECT_TRUE(p) << (p ? "" : p.error().Text());
    p->RemoteAddr = "[::ffff:127.0.0.1]:40112";
    return c->ProcessPacket(*p);
  };

  EXPECT_TRUE(feed(mapPacket('u', 3,
                             "xroot/root.3445:140223509106346@[::ffff:127.0.0.1]\n"
                             "&p=unix&n=root&o=dteam&I=4",
                             0, kStart))
                  .empty());
  // A leading time record is skipped by the parser.
  const Buf opens = cat({timeRecord(1699999990, 1699999995), openRecord(21, 5000, 3, "/user/dteam/data.bin")});
  EXPECT_TRUE(feed(packet('f', opens, 0, kStart)).empty());
  EXPECT_EQ(c->GetStateSize(), 1u);

  // The time record listed after the close still gives its window.
  const Buf closes = cat({closeRecord(21, 100, 30, 0), timeRecord(1700000001, 1700000002)});
  auto recs = feed(packet('f', closes, 0, kStart));
  ASSERT_EQ(recs.size(), 1u);
  auto doc = nlohmann::json::parse(*recs[0]->ToJSON());
  EXPECT_EQ(doc["serverID"], "1700000000#[::ffff:127.0.0.1]:40112");
  EXPECT_EQ(doc["server"], "::ffff:127.0.0.1");
  EXPECT_EQ(doc["server_hostname"], "::ffff:127.0.0.1");
  EXPECT_EQ(doc["user"], "root");
  EXPECT_EQ(doc["host"], "[::ffff:127.0.0.1]");
  EXPECT_EQ(doc["protocol"], "xroot");
  EXPECT_EQ(doc["vo"], "dteam");
  EXPECT_FALSE(doc.contains("user_domain"));  // address host, DNS enrichment off
  EXPECT_EQ(doc["filename"], "/user/dteam/data.bin");
  EXPECT_EQ(doc["logical_dirname"], "/user/dteam");
  // The open packet's leading time record never reaches the correlator, so the
  // open is dated by its arrival.
  EXPECT_EQ(doc["start_time"], 1700000000);
  EXPECT_EQ(doc["end_time"], 1700000002);
  EXPECT_EQ(doc["filesize"], 5000);
  EXPECT_EQ(doc["read_average"], 50);
  EXPECT_EQ(doc["read_vector_average"], 30);
  EXPECT_EQ(doc["read_vector_count_average"], 3);
  EXPECT_EQ(doc["read_max"], 90);
  EXPECT_EQ(c->GetStateSize(), 0u);
}

}  // namespace wire

}  // namespace
}  // namespace corvane::collector
