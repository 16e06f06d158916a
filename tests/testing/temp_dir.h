// A scratch directory of one test's own, made fresh under the system's
// temporary folder and removed with everything in it when the helper goes,
// so parallel test processes never share files and nothing is left behind.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::testing {

class TempDir {
 public:
  // `prefix` names the directory, to tell whose it is when one is left
  // behind by a crash.
  explicit TempDir(std::string_view prefix = "corvane-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // A path inside the directory; nothing is created.
  std::string Sub(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

}  // namespace corvane::testing
