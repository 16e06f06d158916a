/*
 * Replaces a file by filling a temporary one beside it and renaming that over the target, and also
 * reads files or tests for them. A write creates the directory, opens the temporary file, then
 * sets its mode, writes, flushes, closes and renames, in that order, so the target's name never
 * points at half-written data. Errors carry the operation, the path and the system's reason.
 */
#include "oauth/private_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include <openssl/rand.h>

namespace corvane::oauth {

namespace {

Error sysError(std::string_view op, const std::string& path, int err) {
  return Error::Format("{} {}: {}", op, path, std::strerror(err));
}

// "a/b/key" gives "a/b", "key" gives "." and "/key" gives "/". "/" and "." give themselves, which
// is what ends the recursion in makeDirs.
std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// mkdir -p with mode 0700 for what is created; existing directories are kept
// as they are.
Status makeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Error::Format("mkdir {}: not a directory", dir);
  }
  if (errno != ENOENT) return sysError("stat", dir, errno);
  const std::string parent = dirOf(dir);
  if (parent != dir) {
    if (auto s = makeDirs(parent); !s) return s;
  }
  // Another process may have created the directory since the stat above, so EEXIST counts as
  // success.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return sysError("mkdir", dir, errno);
  return Ok();
}

std::string randomSuffix() {
  unsigned char raw[8];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    // The suffix only has to avoid other temporary files; O_EXCL refuses a
    // clash, so a weaker source is good enough here.
    uint64_t v = static_cast<uint64_t>(::getpid()) ^ static_cast<uint64_t>(::time(nullptr));
    std::memcpy(raw, &v, sizeof raw);
  }
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char c : raw) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

// write() may take fewer bytes than offered: if it takes 4 of 10, the next round offers the other
// 6. Empty data succeeds without a write.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = dirOf(path);
  if (auto s = makeDirs(dir); !s) return s;

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    // It has to be a sibling of the target, because rename() cannot move a file across file
    // systems.
    tmp = dir + "/.oauth-tmp-" + randomSuffix();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return sysError("create", tmp, errno);
  }
  if (fd < 0) return Error::Format("create {}: no free temporary name", dir);

  // The steps sit in a lambda so that an early return still reaches the close and the unlink
  // below.
  Status result = [&]() -> Status {
    // The umask may have taken bits away; the mode asked for is the mode.
    if (::fchmod(fd, mode) != 0) return sysError("chmod", tmp, errno);
    if (auto s = writeAll(fd, data, tmp); !s) return s;
    if (::fsync(fd) != 0) return sysError("fsync", tmp, errno);
    return Ok();
  }();
  // A close error is recorded only when nothing failed earlier, so the first failure is the one
  // reported.
  if (::close(fd) != 0 && result) result = sysError("close", tmp, errno);
  if (result && ::rename(tmp.c_str(), path.c_str()) != 0) result = sysError("rename", tmp, errno);
  if (!result) {
    ::unlink(tmp.c_str());
    return result;
  }
  // From here on `path` already has the new content. An error now means only that the rename may
  // not survive a power loss, not that the old content is still there.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return sysError("open", dir, errno);
  Status synced = ::fsync(dfd) == 0 ? Ok() : Status(sysError("fsync", dir, errno));
  ::close(dfd);
  return synced;
}

Result<bool> pathExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // stat() follows symbolic links, so a link whose target is missing also counts as absent.
  if (errno == ENOENT) return false;
  return sysError("stat", path, errno);
}

Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close() may overwrite errno.
      int err = errno;
      ::close(fd);
      return sysError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace corvane::oauth
