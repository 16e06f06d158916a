// The VO a record names, from the organisation list of the user's login.
#pragma once

#include <string>
#include <string_view>

namespace corvane::collector {

// Words of `text` with case-insensitive repeats removed, joined by one space.
std::string normalizeVO(std::string_view text);

}  // namespace corvane::collector
