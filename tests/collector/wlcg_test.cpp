/*
 * Tests which records the filters drop or select, and how a record becomes a WLCG JSON document.
 * The filter tests build small records with rec, while the conversion tests start from fullRecord,
 * whole or with a small edit. A document can be made in two steps, ConvertToWLCG and then ToJSON,
 * or directly by ConvertToWLCGJSON, and both ways must give the same bytes once the fresh id and
 * clock reading are blanked out. Ids are also drawn from several threads at once to show that none
 * repeats.
 */
#include "collector/wlcg.h"

#include <unistd.h>

#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvane::collector {
namespace {

using Strings = std::vector<std::string>;

// Sets just the two fields that the filter rows vary; the others keep their defaults.
CollectorRecord rec(std::string vo, std::string file) {
  CollectorRecord r;
  r.VO = std::move(vo);
  r.Filename = std::move(file);
  return r;
}

// VO names are compared whole, after trimming blanks and folding ASCII letters on both sides, so "
// CMS " matches "cms". Path prefixes are compared as plain text with case kept, so "/store/test"
// also catches "/store/testing/file.root". Blank entries in either list match nothing, otherwise
// an empty prefix would drop every record.
TEST(FilterTest, DropDecision) {
  struct Case {
    const char* name;
    CollectorRecord r;
    Strings vos;
    Strings prefixes;
    bool drop;
    // Names the rule that decided, with the VO rule winning when both match, and is empty when the
    // record is kept.
    std::string_view reason;
  };
  const Case cases[] = {
      {"vo matches ignoring case and blanks", rec("  CMS ", "/x"), {"cms"}, {}, true, "vo"},
      {"entry with blanks and capitals", rec("cms", "/x"), {" Cms "}, {}, true, "vo"},
      {"tabs and line ends are blanks too", rec("\tCMS\n", "/x"), {"\vcms\r"}, {}, true, "vo"},
      // '@' and '`' differ only in the bit that separates capitals from
      // small letters: only letters fold.
      {"only letters fold", rec("@tlas", "/x"), {"`tlas"}, {}, false, ""},
      {"other bytes compare as they are", rec("\xC3\x89", "/x"), {"\xC3\xA9"}, {}, false, ""},
      {"empty vo never dropped by vo", rec("", "/x"), {"", "cms"}, {}, false, ""},
      {"empty vo still dropped by path", rec("", "/store/test/f"), {"cms"}, {"/store/test"}, true,
       "path_prefix"},
      {"prefix is plain text", rec("", "/store/testing/file.root"), {}, {"/store/test"}, true,
       "path_prefix"},
      {"prefix is case-sensitive", rec("", "/STORE/test/file.root"), {}, {"/store/test"}, false,
       ""},
      {"blank prefix drops nothing", rec("", "/store/x"), {}, {"   "}, false, ""},
      {"file name trimmed first", rec("", "  /store/x"), {}, {"/store"}, true, "path_prefix"},
      {"vo wins over path", rec("cms", "/store/x"), {"cms"}, {"/store"}, true, "vo"},
      {"nothing listed", rec("cms", "/store/x"), {}, {}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [drop, reason] = shouldDropWithRules(c.r, c.vos, c.prefixes);
    EXPECT_EQ(drop, c.drop);
    EXPECT_EQ(reason, c.reason);
  }
}

// Either rule is enough to select a record: "CMS" is taken although its path is under "/atlas",
// and "dteam" is taken by its path alone. A record with neither a VO nor a file name is not
// selected.
TEST(FilterTest, WLCGSelectionWithDefaults) {
  const Strings vos{"cms"};
  const Strings prefixes{"/store", "/user/dteam"};
  struct Case {
    CollectorRecord r;
    bool want;
  };
  const Case cases[] = {
      {rec("dteam", "/user/dteam/f"), true},
      {rec("atlas", "/atlas/data"), false},
      {rec("CMS", "/atlas/data"), true},
      {rec("", "/store/x"), true},
      {rec("", " /stores/x"), true},
      {rec("", ""), false},
  };
  for (const auto& c : cases) EXPECT_EQ(matchesWLCGWithRules(c.r, vos, prefixes), c.want) << c.r.VO << c.r.Filename;
}

// Returns a new record on each call, so one case's edits cannot reach another. The values are
// picked to make derived members visible: Read 0 and Readv 5 must add up to read_bytes 5.
CollectorRecord fullRecord() {
  CollectorRecord r;
  r.StartTime = 1000;
  r.EndTime = 1010;
  r.OperationTime = 10;
  r.ServerHostname = "xrd1.site.lab";
  r.ServerIP = "192.0.2.1";
  r.Site = "T2_XX_Lab";
  // Has two common names, so the expected user "12345" shows that the last one is used.
  r.UserDN = "/DC=lab/CN=Jane Doe/CN=12345";
  r.Host = "node1.site.lab";
  r.UserDomain = "site.lab";
  r.Filename = "/store/mc/f.root";
  r.Protocol = "xrootd";
  r.VO = "cms";
  // Splits at "_" into exactly three parts: the id "230101", a middle part and the retry "2". The
  // workflow is what follows the last slash of the middle part, here "wf-name". With four parts,
  // as in "a_b_c_d", the CRAB_Id member is left out.
  r.AppInfo = "230101_user:crab/task/wf-name_2";
  r.IPv6 = true;
  r.Filesize = 4096;
  r.Read = 0;
  r.Readv = 5;
  r.Write = 100;
  r.ReadVectorOperations = 1;
  r.ReadVectorAverage = 5;
  r.ReadVectorCountAverage = 2.5;
  r.ReadVectorCountMax = 3;
  r.ReadVectorCountMin = 2;
  r.WriteBytesAtClose = 100;
  r.Experiment = "exp";
  return r;
}

// Uses the same unit as the metadata timestamp, so the two compare directly.
int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A WLCG document with its fresh identifier and clock reading blanked out,
// every other byte kept.
std::string withoutFreshValues(const std::string& doc) {
  // Static, so the pattern is compiled once. A match fills either group 1, an id's key with its
  // opening quote, or group 3, the timestamp's key; the other group is empty in the replacement,
  // leaving X for the value. An id loses its closing quote as well, so the result is fit for
  // comparing but not for parsing.
  static const std::regex fresh(R"re(("(unique_id|_id)":")[0-9a-f-]{36}"|("timestamp":)[0-9]+)re");
  return std::regex_replace(doc, fresh, "$1$3X");
}

TEST(WLCGTest, ConversionAndEncoding) {
  // This reading and the one after the conversion enclose the document's timestamp, which must lie
  // between them, ends included.
  const int64_t before = nowMillis();
  auto w = ConvertToWLCG(fullRecord(), "prod", "wlcg-type", "gprod");
  const int64_t after = nowMillis();
  ASSERT_TRUE(w);
  // Canonical version-4 form: 8-4-4-4-12 lower-case hex, "4" and the variant
  // nibble in place.
  const std::string& id = w->UniqueID;
  // Stops the test on a wrong length, because positions 14 and 19 are read directly further down.
  ASSERT_EQ(id.size(), 36u);
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-') << id;
    } else {
      EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
    }
  }
  EXPECT_EQ(id[14], '4') << id;
  // The variant's top two bits are 10, which leaves 8, 9, a and b as possible digits.
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  // The metadata's host is this machine's name and its timestamp the time
  // of the conversion in milliseconds: both checked against the system, not
  // against the record, so a wrong host or a count in seconds shows.
  char name[256] = {};
  // The last byte is held back and stays zero, so the name is terminated even if the call fills
  // the space it is given.
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  const std::string host = w->Metadata.Host;
  EXPECT_EQ(host, std::string(name));
  const int64_t ts = w->Metadata.Timestamp;
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  // Compared as text, so the order of members and the form of numbers are fixed too. The operation
  // is "read" although 100 bytes were written against 5 read: any read outranks a write.
  const std::string want =
      R"({"site_name":"T2_XX_Lab","fallback":true,"user_dn":"/DC=lab/CN=Jane Doe/CN=12345","user":"12345",)"
      R"("client_host":"node1.site.lab","client_domain":"site.lab","server_host":"xrd1.site.lab",)"
      R"("server_domain":"site.lab","server_ip":"192.0.2.1","unique_id":")" + w->UniqueID +
      R"(","file_lfn":"/store/mc/f.root","file_size":4096,"read_bytes":5,"read_single_bytes":0,)"
      R"("read_vector_bytes":5,"ipv6":true,"start_time":1000,"end_time":1010,"operation_time":10,)"
      R"("operation":"read","server_site":"T2_XX_Lab","user_protocol":"xrootd","vo":"cms",)"
      R"("write_bytes":100,"read_vector_average":5,"read_vector_count_average":2.5,)"
      R"("read_vector_count_max":3,"read_vector_count_min":2,"read_vector_operations":1,)"
      R"("write_bytes_at_close":100,"experiment":"exp","CRAB_Id":"230101","CRAB_Retry":"2",)"
      R"("CRAB_Workflow":"wf-name","metadata":{"_id":")" + w->UniqueID + R"(","host":")" + host +
      R"(","producer":"prod","timestamp":)" + std::to_string(ts) +
      R"(,"type":"wlcg-type","type_prefix":"raw"}})";
  auto json = w->ToJSON();
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, want);

  // Straight from the record: the same document with an id of its own.
  auto direct = ConvertToWLCGJSON(fullRecord(), "prod", "wlcg-type", "gprod");
  ASSERT_TRUE(direct);
  EXPECT_EQ(withoutFreshValues(*direct), withoutFreshValues(want));
  // Shows that the blanking really replaced something in the direct document.
  EXPECT_NE(withoutFreshValues(*direct), *direct);
  auto directDoc = nlohmann::json::parse(*direct);
  EXPECT_NE(directDoc["unique_id"], w->UniqueID);
  EXPECT_EQ(directDoc["metadata"]["_id"], directDoc["unique_id"]);

  // Converting an equal record again must give a new id, and the metadata must carry that same id.
  auto again = ConvertToWLCG(fullRecord(), "prod", "wlcg-type", "gprod");
  EXPECT_NE(again->UniqueID, w->UniqueID);
  EXPECT_EQ(again->Metadata.ID, again->UniqueID);
}

// Each thread draws its ids from a stream of its own, cut from one seeded
// generator: threads that started alike or shared a stream would repeat ids.
TEST(WLCGTest, IdsFromManyThreadsAreDistinct) {
  // Done before any thread starts, so no id is drawn while the generator is being seeded.
  ASSERT_TRUE(SeedUUIDGenerator());
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The outer vector already has its full size and each thread appends only to its own element,
    // so no lock is needed. The index is captured by value because the loop goes on changing it.
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kEach; ++i) ids[t].push_back(NewUUIDv4().value());
    });
  }
  // The ids may be read only after the threads have ended, and a std::thread destroyed while still
  // joinable would terminate the program.
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  // A set keeps one copy of each text, so a single repeat among the 16000 ids would lower the
  // count.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

// Each row edits a full record and looks at one member of the result. In "plain read", Read
// becomes 7 while Readv stays 5, so read_bytes is 12.
TEST(WLCGTest, FieldRules) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*edit)(CollectorRecord&);
    const char* member;
    // A member present with a JSON null would fail such a row, since the check is for the name and
    // not the value.
    nlohmann::json want;  // null: member absent
  };
  const Case cases[] = {
      {"nothing moved", [](CollectorRecord& r) { r.Read = r.Readv = r.Write = 0; }, "operation",
       "unknown"},
      {"write only", [](CollectorRecord& r) { r.Read = r.Readv = 0; }, "operation", "write"},
      {"plain read", [](CollectorRecord& r) { r.Read = 7; }, "read_bytes", 12},
      {"dn without common name", [](CollectorRecord& r) { r.UserDN = "/DC=lab/O=x"; }, "user",
       nullptr},
      {"dn kept beside missing user", [](CollectorRecord& r) { r.UserDN = "/DC=lab/O=x"; },
       "user_dn", "/DC=lab/O=x"},
      {"text after the last common name kept", [](CollectorRecord& r) { r.UserDN = "/CN=a/CN=b/OU=c"; },
       "user", "b/OU=c"},
      {"single-label server", [](CollectorRecord& r) { r.ServerHostname = "xrd1"; },
       "server_domain", ""},
      {"dotted address server", [](CollectorRecord& r) { r.ServerHostname = "192.0.2.1"; },
       "server_domain", "2.1"},
      {"four-part appinfo", [](CollectorRecord& r) { r.AppInfo = "a_b_c_d"; }, "CRAB_Id", nullptr},
      {"appinfo without slash", [](CollectorRecord& r) { r.AppInfo = "a_b_c"; }, "CRAB_Workflow",
       "b"},
      {"empty protocol omitted", [](CollectorRecord& r) { r.Protocol.clear(); }, "user_protocol",
       nullptr},
      {"zero count average omitted", [](CollectorRecord& r) { r.ReadVectorCountAverage = 0; },
       "read_vector_count_average", nullptr},
      {"fallback always true", [](CollectorRecord&) {}, "fallback", true},
      {"sigma never written", [](CollectorRecord&) {}, "read_sigma", nullptr},
      {"texts escaped and repaired", [](CollectorRecord& r) { r.Filename = "/store/<a>&\"b\"\xff"; },
       "file_lfn", "/store/<a>&\"b\"\uFFFD"},
      {"empty server name", [](CollectorRecord& r) { r.ServerHostname.clear(); }, "server_domain", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CollectorRecord r = fullRecord();
    c.edit(r);
    auto json = ConvertToWLCG(r, "p", "t", "g")->ToJSON();
    ASSERT_TRUE(json);
    // The direct encoding gives the same bytes in every case.
    auto direct = ConvertToWLCGJSON(r, "p", "t", "g");
    ASSERT_TRUE(direct);
    // Compared before parsing, because the parsed object sorts its members and would hide a
    // difference in order.
    EXPECT_EQ(withoutFreshValues(*direct), withoutFreshValues(*json));
    // The parser refuses invalid UTF-8, so the row with the byte 0xff gets past here only if that
    // byte was replaced.
    auto doc = nlohmann::json::parse(*json);
    if (c.want.is_null()) {
      EXPECT_FALSE(doc.contains(c.member));
    } else {
      // Stops before the lookup below, which would add a missing member as null instead of
      // reporting it.
      ASSERT_TRUE(doc.contains(c.member));
      EXPECT_EQ(doc[c.member], c.want);
    }
  }
}

}  // namespace
}  // namespace corvane::collector
