#include "connectors/file_connector.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common/spin.h"
#include "ops/log.h"
#include "ops/metrics.h"

namespace corvane::connectors {

namespace {

Error osError(std::string_view op, const std::string& path, int err) {
  return Error::Format("{} {}: {}", op, path, std::strerror(err));
}

// Writes all of [data, data + size), resuming after short writes; `written`
// counts the bytes that made it, also when it fails.
bool writeAll(int fd, const char* data, size_t size, int* err, size_t* written) {
  while (*written < size) {
    const ssize_t w = ::write(fd, data + *written, size - *written);
    if (w < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    *written += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<FileConnector>> NewFileConnector(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return osError("open", path, errno);
  ops::Log().Info("File connector initialized, writing to: {}", path);
  return std::unique_ptr<FileConnector>(new FileConnector(fd, path));
}

FileConnector::~FileConnector() {
  if (fd_ >= 0) ::close(fd_);
}

// A single message is a batch of one, so the closed check, the write of the
// line with its line feed and the error text are the batch's.
Status FileConnector::WriteToExchange(std::string_view data, std::string_view exchange) {
  Status result;
  const OutgoingMessage m{data, exchange};
  WriteBatch({&m, 1}, [&result](size_t, const Error& e) { result = e; });
  return result;
}

// The lines go out in runs of up to 512, or of about a mebibyte, each copied
// into one buffer and written with one write: the kernel copies one
// contiguous buffer into the page cache faster than a thousand scattered
// pieces (about a tenth more lines a second for the record publisher).
// Each writing thread gathers into a buffer of its own, so the lock, which
// the record publisher shares with the g-stream workers, covers the write
// alone.
void FileConnector::WriteBatch(std::span<const OutgoingMessage> messages,
                               const BatchFailure& failed) {
  constexpr size_t kPerWrite = 512;
  constexpr size_t kGatherBytes = size_t{1} << 20;
  thread_local std::vector<char> gather;
  size_t i = 0;
  while (i < messages.size()) {
    // At least one line, however long.
    size_t n = 1;
    size_t bytes = messages[i].data.size() + 1;
    while (n < kPerWrite && i + n < messages.size() &&
           bytes + messages[i + n].data.size() + 1 <= kGatherBytes) {
      bytes += messages[i + n].data.size() + 1;
      ++n;
    }
    if (gather.size() < bytes) gather.resize(bytes);
    char* at = gather.data();
    for (size_t k = 0; k < n; ++k) {
      const auto& d = messages[i + k].data;
      std::memcpy(at, d.data(), d.size());
      at += d.size();
      *at++ = '\n';
    }

    bool closed = false;
    bool ok = false;
    int err = 0;
    size_t done = 0;  // lines wholly written when the write failed
    {
      std::unique_lock lock(mu_, std::defer_lock);
      common::lockBriefly(lock);
      closed = fd_ < 0;
      if (!closed) {
        size_t written = 0;
        ok = writeAll(fd_, gather.data(), bytes, &err, &written);
        if (!ok) {
          size_t whole = 0;  // bytes of the lines wholly written
          for (; done < n && whole + messages[i + done].data.size() + 1 <= written; ++done) {
            whole += messages[i + done].data.size() + 1;
          }
          if (written > whole) dropPartialLine(written - whole);
        }
      }
    }
    // One outsized line must not pin its buffer for the life of the thread.
    if (gather.size() > kGatherBytes) std::vector<char>().swap(gather);

    if (closed) {
      const Error e = Error::Format("write {}: file already closed", path_);
      for (; i < messages.size(); ++i) {
        ops::M().output_write_failures.WithLabel("file").Inc();
        failed(i, e);
      }
      return;
    }
    if (ok) {
      i += n;
      continue;
    }
    // The lines wholly written are done; the one the error struck fails, as
    // its own write would have, and writing goes on after it.
    ops::M().output_write_failures.WithLabel("file").Inc();
    failed(i + done, osError("write", path_, err));
    i += done + 1;
  }
}

// A write that failed part-way (a full disk) left the start of a line
// without its line feed; the next line would be glued to it and both be lost
// as JSON. Every write appends under the lock, so the cut-off bytes are the
// last `partial` bytes of the file.
void FileConnector::dropPartialLine(size_t partial) {
  off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end >= 0 && static_cast<size_t>(end) >= partial &&
      ::ftruncate(fd_, end - static_cast<off_t>(partial)) == 0) {
    ops::Log().Warning("Removed the {} bytes of a record cut off by a failed write from {}", partial,
                       path_);
    return;
  }
  ops::Log().Error("Failed to remove the {} bytes of a record cut off by a failed write from {}: {}",
                   partial, path_, std::strerror(errno));
}

Status FileConnector::Sync() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return Error::Format("sync {}: file already closed", path_);
  if (::fsync(fd_) != 0) return osError("sync", path_, errno);
  return Ok();
}

Status FileConnector::Reopen() {
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return osError("open", path_, errno);
  int old;
  {
    std::lock_guard lock(mu_);
    old = fd_;
    if (old >= 0) fd_ = fd;
  }
  if (old < 0) {
    ::close(fd);
    return Error::Format("reopen {}: file already closed", path_);
  }
  if (::close(old) != 0) return osError("close", path_, errno);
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
