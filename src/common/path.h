// Lexical clean-up of slash-separated paths, for the confirmation queue's
// directory and for the directory names of records.
#pragma once

#include <string>
#include <string_view>

namespace corvane::common {

// Repeated and trailing "/" removed, "." elements dropped, ".." resolved
// against the element before it (at the root it stays at the root; the
// leading ".." of a relative path are kept); "." when nothing remains.
std::string CleanPath(std::string_view path);

// True only when CleanPath would return the path unchanged: no empty, "."
// or ".." elements and no trailing slash. The empty path, "." and paths
// starting with ".." count as unclean although some clean to themselves;
// that only costs a cleaning.
bool IsCleanPath(std::string_view path);

}  // namespace corvane::common
