/*
 * Runs a table of paths through extractDirnames and compares the three directory names it returns
 * with the expected ones. The rows show that a path is cleaned before it is split, and that its
 * leading elements decide how deep the logical name goes. Matching is case-sensitive: /store has a
 * logical rule, while /Store ends as unknown.
 */
#include "collector/dirnames.h"

#include <gtest/gtest.h>

namespace corvane::collector {
namespace {

TEST(Dirnames, ExtractDirnames) {
  struct Case {
    const char* path;
    const char* d1;
    const char* d2;
    // Can be deeper or shallower than d2: /velmur/data/u1/run7/f.dat gives four elements, /zoph/x
    // only one.
    const char* logical;
  };
  // Stands wherever no name can be formed. "/" has no elements, so all three fields get it;
  // "store/x" still gets /store and /store/x, and only the logical name is unknown.
  const char* U = "unknown directory";
  // Cleaning comes first: /store/a/../mc/f is treated as /store/mc/f, and /store/mc/.. shrinks to
  // /store, which then fills all three fields.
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
    // Puts the path into each failure message, since the checks below show only the directory
    // names.
    SCOPED_TRACE(c.path);
    Dirnames d = extractDirnames(c.path);
    EXPECT_EQ(d.Dirname1, c.d1);
    EXPECT_EQ(d.Dirname2, c.d2);
    EXPECT_EQ(d.LogicalDirname, c.logical);
  }
}

}  // namespace
}  // namespace corvane::collector
