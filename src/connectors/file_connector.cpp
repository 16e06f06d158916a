#include "connectors/file_connector.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace corvane::connectors {

namespace {

Error osError(std::string_view op, const std::string& path, int err) {
  return Error::Format("{} {}: {}", op, path, std::strerror(err));
}

// Writes all of the iovecs, resuming after short writes.
bool writeAll(int fd, struct iovec* iov, int n, int* err) {
  while (n > 0) {
    ssize_t w = ::writev(fd, iov, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    size_t left = static_cast<size_t>(w);
    while (n > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --n;
    }
    if (n > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<FileConnector>> NewFileConnector(const std::string& path,
                                                       ops::Logger* logger) {
  if (logger == nullptr) logger = &ops::Log();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return osError("open", path, errno);
  logger->Info("File connector initialized, writing to: {}", path);
  return std::unique_ptr<FileConnector>(new FileConnector(fd, path, logger));
}

FileConnector::~FileConnector() {
  if (fd_ >= 0) ::close(fd_);
}

Status FileConnector::WriteToExchange(std::string_view data, std::string_view) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return Error::Format("write {}: file already closed", path_);
  // One writev for the message and its line feed, so a line is never torn
  // between writers, even by another process appending to the same file.
  char lf = '\n';
  struct iovec iov[2] = {{const_cast<char*>(data.data()), data.size()}, {&lf, 1}};
  int err = 0;
  if (!writeAll(fd_, iov, 2, &err)) return osError("write", path_, err);
  return Ok();
}

Status FileConnector::Sync() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return Error::Format("sync {}: file already closed", path_);
  if (::fsync(fd_) != 0) return osError("sync", path_, errno);
  return Ok();
}

Status FileConnector::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return Error::Format("close {}: file already closed", path_);
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return osError("close", path_, errno);
  return Ok();
}

}  // namespace corvane::connectors
