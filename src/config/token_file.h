// Token files: a password (an access token) kept in a file of its own, which
// an operator or the OAuth manager replaces while the collector runs.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace corvane::config {

// The whole token file with leading and trailing white space removed. An
// unreadable file is also logged ("Unable to read file: PATH").
Result<std::string> readToken(const std::string& path);

// The file's modification time in nanoseconds since the epoch, or the error
// in the words of stat ("stat PATH: no such file or directory").
Result<int64_t> tokenFileAge(const std::string& path);

}  // namespace corvane::config
