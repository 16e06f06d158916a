// Readers of the texts that map records carry: the identity on a record's
// first line and the experiment/activity list of a "U" record. Like every
// reader of outside input they never log; the correlator decides.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "parser/packet.h"

namespace corvane::collector {

// protocol/username.pid:sid@host as map records write it: the first "@",
// the last "." before the ":" (as the login record's reader, parser's
// parseUserInfo, has it), and numbers that never fail. Fails without "@" or
// without ".".
Result<parser::UserInfo> parseMapUserInfo(std::string_view text);

// The user id, experiment and activity of a "U" record's &key=value list.
struct EAInfo {
  uint32_t UserID = 0;
  std::string Experiment;
  std::string Activity;
};
EAInfo parseEAInfo(std::string_view text);

}  // namespace corvane::collector
