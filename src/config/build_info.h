// The four build-information texts, fixed when the program is built and
// published here at start-up for the parts that report them (the software
// version sent at client registration).
#pragma once

#include <string>

namespace corvane::config {

struct BuildInfo {
  std::string version;
  std::string commit;
  std::string date;
  std::string builtBy;
};

void SetBuildInfo(BuildInfo info);
const BuildInfo& GetBuildInfo();

}  // namespace corvane::config
