/*
 * Checks the helpers that prepare a record's texts and times: splitting a path into directories,
 * normalising names, taking addresses apart and writing local timestamps. Three of the tests walk
 * a table of inputs paired with the exact text expected, and the address test runs two short
 * lists, one to accept and one to refuse. The tests share no data, but the timestamp test changes
 * the time zone of the whole process.
 */
#include "collector/record.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace corvane::collector {
namespace {

// Paths are cleaned before they are split: "//store//mc/./f" becomes "/store/mc/f", giving
// "/store" and "/store/mc". The first two results are the first one and two elements, while the
// logical one depends on the path's family: "/hcc/a/b/c/d/e" keeps five elements, "/icecube/a/b"
// just one. "/stores/x" and "/store/x" fall under the same rule because families match as plain
// text, yet "/Store/x" does not, so case counts.
TEST(RecordHelpersTest, ExtractDirnames) {
  struct Case {
    const char* path;
    const char* d1;
    const char* d2;
    // Stays U when no family fits, even where d1 and d2 are known, as for "/atlas/data/f".
    const char* logical;
  };
  const char* U = "unknown directory";
  const Case cases[] = {
      {"", U, U, U},
      {"unknown", U, U, U},
      {"/", U, U, U},
      {"//", U, U, U},
      {"/store/mc/file.root", "/store", "/store/mc", "/store/mc"},
      {"/store/file.root", "/store", "/store/file.root", "/store/file.root"},
      {"//store//mc/./f", "/store", "/store/mc", "/store/mc"},
      {"/store/a/../mc/f", "/store", "/store/mc", "/store/mc"},
      {"/../store/mc/", "/store", "/store/mc", "/store/mc"},
      {"/stores/x", "/stores", "/stores/x", "/stores/x"},
      {"store/x", "/store", "/store/x", U},
      {"a/../store/x/y", "/store", "/store/x", U},  // relative, cleaned: the parts are assembled
      {"/user/dteam/x", "/user", "/user/dteam", "/user/dteam"},
      {"/users/a/b", "/users", "/users/a", "/users/a"},
      {"/quorvatine/public/a/b/c", "/quorvatine", "/quorvatine/public", "/quorvatine/public/a"},
      {"/quorvatine/protected/a/b", "/quorvatine", "/quorvatine/protected",
       "/quorvatine/protected/a"},
      {"/velmur/PROTECTED/u1/run7/f", "/velmur", "/velmur/PROTECTED", "/velmur/PROTECTED/u1"},
      {"/velmur/data/u1/run7/f.dat", "/velmur", "/velmur/data", "/velmur/data/u1/run7"},
      {"/velmur/data/f", "/velmur", "/velmur/data", "/velmur/data"},  // fewer than 4 parts
      {"/terna-quillet/a/b/c", "/terna-quillet", "/terna-quillet/a", "/terna-quillet/a/b"},
      {"/hcc/a/b/c/d/e", "/hcc", "/hcc/a", "/hcc/a/b/c/d"},
      {"/hccx/a/b/c/d", "/hccx", "/hccx/a", "/hccx/a/b/c/d"},
      {"/pnfs/halvrika/usr/a/b", "/pnfs", "/pnfs/halvrika", "/pnfs/halvrika/usr/a"},
      {"/pnfs/other/usr/a/b", "/pnfs", "/pnfs/other", U},
      {"/gwdata/x/y", "/gwdata", "/gwdata/x", "/gwdata/x"},
      {"/zoph/x", "/zoph", "/zoph/x", "/zoph"},
      {"/zoph", "/zoph", "/zoph", U},
      {"/icecube/a/b", "/icecube", "/icecube/a", "/icecube"},
      {"/igwn/a/b/c", "/igwn", "/igwn/a", "/igwn/a/b"},
      {"/Store/x", "/Store", "/Store/x", U},
      {"/atlas/data/f", "/atlas", "/atlas/data", U},
      // Elements that merely start with dots are ordinary; "." and ".." at
      // the end are cleaned away.
      {"/store/.mc/f", "/store", "/store/.mc", "/store/.mc"},
      {"/store/..mc/f", "/store", "/store/..mc", "/store/..mc"},
      {"/store/mc/.", "/store", "/store/mc", "/store/mc"},
      {"/store/mc/..", "/store", "/store", "/store"},
      {"/hcc/a/b/c/d/e/f/g/h", "/hcc", "/hcc/a", "/hcc/a/b/c/d"},
  };
  for (const auto& c : cases) {
    // The three expectations below carry no message of their own, so this trace is what ties a
    // failure to its row.
    SCOPED_TRACE(c.path);
    Dirnames d = extractDirnames(c.path);
    EXPECT_EQ(d.Dirname1, c.d1);
    EXPECT_EQ(d.Dirname2, c.d2);
    EXPECT_EQ(d.LogicalDirname, c.logical);
  }
}

TEST(RecordHelpersTest, TextNormalisers) {
  struct Case {
    // A label for failure messages; it does not choose the helper that runs.
    const char* fn;
    // Filled while the table is built, so the helpers have all run before the first comparison.
    std::string got;
    const char* want;
  };
  const Case cases[] = {
      {"vo", normalizeVO("cms CMS atlas"), "cms atlas"},
      {"vo", normalizeVO("  CMS\t cms  "), "CMS"},
      {"vo", normalizeVO("   "), ""},
      {"vo", normalizeVO("Atlas cms ATLAS CMS dteam"), "Atlas cms dteam"},
      {"ip", extractIPFromHost("[2001:db8::1]"), "2001:db8::1"},
      {"ip", extractIPFromHost("::ffff:192.0.2.1"), "192.0.2.1"},
      {"ip", extractIPFromHost("[::ffff:127.0.0.1]"), "127.0.0.1"},
      {"ip", extractIPFromHost("fe80::1%eth0"), "fe80::1"},
      {"ip", extractIPFromHost("node1"), "node1"},
      {"ip", extractIPFromHost(""), ""},
      {"ip", extractIPFromHost("192.0.2.7"), "192.0.2.7"},
      {"ip", extractIPFromHost("64:ff9b::192.0.2.1"), "192.0.2.1"},
      {"ip", extractIPFromHost("2001:DB8:0::1"), "2001:DB8:0::1"},  // kept as written
      {"host", extractHostFromRemoteAddr("192.0.2.1:9930"), "192.0.2.1"},
      {"host", extractHostFromRemoteAddr("[2001:db8::1]:9930"), "2001:db8::1"},
      {"host", extractHostFromRemoteAddr("192.0.2.1"), "192.0.2.1"},
      {"host", extractHostFromRemoteAddr("node1"), "node1"},
      {"host", extractHostFromRemoteAddr("node1:1094"), "node1"},
      {"host", extractHostFromRemoteAddr("2001:db8::1"), "2001:db8::1"},
      // The zone is cut at its "%", so what follows it, port included, goes with it.
      {"host", extractHostFromRemoteAddr("fe80::1%eth0:9930"), "fe80::1%eth0:9930"},
      {"host", extractHostFromRemoteAddr("[fe80::1%eth0]:9930"), "fe80::1%eth0"},
      {"host", extractHostFromRemoteAddr("2001:db8::1:9930"), "2001:db8::1:9930"},
      {"host", extractHostFromRemoteAddr("a:b:c"), "a:b:c"},
      {"host", extractHostFromRemoteAddr(""), ""},
      {"domain", extractDomainFromHostname("node1.site.lab"), "site.lab"},
      {"domain", extractDomainFromHostname("site.lab"), "site.lab"},
      {"domain", extractDomainFromHostname("node1"), ""},
      {"domain", extractDomainFromHostname("192.0.2.1"), "2.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.fn;
}

TEST(RecordHelpersTest, AddressLikeHosts) {
  // The check goes by the look of the text and is no strict address parse: the plain name
  // "fileserver.site.lab" passes too.
  for (const char* h : {"192.0.2.1", ".x", "::1", "[::1]", "fileserver.site.lab"})
    EXPECT_TRUE(isAddressLike(h)) << h;
  // A dot alone is not enough, as "xrootd.lab" shows.
  for (const char* h : {"", "node1", "Fileserver", "xrootd.lab"}) EXPECT_FALSE(isAddressLike(h)) << h;
}

// The helper appends, so starting from an empty string yields the timestamp alone. The double
// quotes in the expected texts come from the helper as well.
std::string stamp(std::chrono::system_clock::time_point t) {
  std::string s;
  appendRFC3339Local(s, t);
  return s;
}

TEST(RecordHelpersTest, TimestampsInLocalTimeWithTrimmedFraction) {
  using namespace std::chrono;
  const auto base = system_clock::time_point(seconds(1700000000));  // 22:13:20 UTC
  struct Case {
    // POSIX zone texts count hours west of UTC, so the sign is reversed in the output: "IST-05:30"
    // is written +05:30 and moves 22:13:24 to 03:43:24 on the next day.
    const char* tz;
    system_clock::time_point t;
    // Trailing zeros of the fraction are dropped: 250 ms gives ".25", 10 us gives ".00001", and a
    // whole second has no fraction.
    const char* want;
  };
  // Each case uses a distinct second: conversions are cached per second.
  const Case cases[] = {
      {"UTC", base, "\"2023-11-14T22:13:20Z\""},
      {"UTC", base + seconds(1) + milliseconds(250), "\"2023-11-14T22:13:21.25Z\""},
      {"UTC", base + seconds(2) + nanoseconds(1), "\"2023-11-14T22:13:22.000000001Z\""},
      {"UTC", base + seconds(3) + nanoseconds(123456789), "\"2023-11-14T22:13:23.123456789Z\""},
      {"IST-05:30", base + seconds(4), "\"2023-11-15T03:43:24+05:30\""},
      {"EST+05", base + seconds(5) + microseconds(10), "\"2023-11-14T17:13:25.00001-05:00\""},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    // Makes the C library read the new TZ value; changing the environment alone need not affect
    // later conversions.
    tzset();
    EXPECT_EQ(stamp(c.t), c.want) << c.tz;
  }
  // Leaves the process in UTC whatever zone it started with, so later tests do not inherit the
  // last row's zone.
  setenv("TZ", "UTC", 1);
  tzset();
}

}  // namespace
}  // namespace corvane::collector
