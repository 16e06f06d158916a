// The directory names a record carries for its file: the first one and two
// path levels, and the "logical" directory that the sites' own namespace
// conventions give (a fixed table of path prefixes, each with how many
// levels name a dataset there).
#pragma once

#include <string>
#include <string_view>

namespace corvane::collector {

// dirname1, dirname2 and the logical dirname of a file path.
struct Dirnames {
  std::string Dirname1;
  std::string Dirname2;
  std::string LogicalDirname;
};
Dirnames extractDirnames(std::string_view path);

}  // namespace corvane::collector
