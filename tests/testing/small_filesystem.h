// A tmpfs of a few pages for tests of what happens when a disk fills up.
// It lives in a mount namespace of the test process's own where possible,
// so that not even a crash leaves the mount behind; where mounting is not
// permitted, `mounted` is false and `why` says so, for the test to skip.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace corvane::testing {

struct SmallFileSystem {
  std::filesystem::path dir;
  bool mounted = false;
  std::string why;

  SmallFileSystem(const std::filesystem::path& at, const std::string& size) : dir(at) {
    std::filesystem::create_directories(dir);
    if (::unshare(CLONE_NEWNS) == 0) ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    const std::string options = "size=" + size;
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted = true;
    } else {
      why = std::strerror(errno);
    }
  }
  ~SmallFileSystem() {
    if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
};

}  // namespace corvane::testing
