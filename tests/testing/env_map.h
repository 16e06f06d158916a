// An environment for configuration loads in tests: variables from a map
// instead of the process environment.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "config/settings.h"

namespace corvane::testing {

inline config::EnvLookup EnvMap(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace corvane::testing
