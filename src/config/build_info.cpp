#include "config/build_info.h"

#include <utility>

namespace corvane::config {

namespace {
// Written once by start-up before any task exists, read-only afterwards.
BuildInfo& info() {
  static BuildInfo b{"dev", "none", "unknown", "unknown"};
  return b;
}
}  // namespace

void SetBuildInfo(BuildInfo b) { info() = std::move(b); }
const BuildInfo& GetBuildInfo() { return info(); }

}  // namespace corvane::config
