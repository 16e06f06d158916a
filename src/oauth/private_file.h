// Small private files of the OAuth client (its key, its registration state,
// the access token): written so that no other user can ever read them and so
// that a crash or a power loss leaves either the old or the new content.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/error.h"

namespace corvane::oauth {

// Replaces `path` with `data`. Missing directories are created with mode
// 0700. The data goes to a new ".oauth-tmp-" file in the same directory that
// is created with `mode` from the start (never readable by others, not even
// for a moment), flushed to the device, renamed over `path`, and the
// directory is flushed too so that the rename itself survives a power loss.
// The temporary name never outlives the call.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// True when `path`'s status can be read, false when it does not exist, and
// an error otherwise (a parent directory that cannot be searched, say).
Result<bool> pathExists(const std::string& path);

// The whole file, or the error of the failed open or read.
Result<std::string> readWholeFile(const std::string& path);

}  // namespace corvane::oauth
