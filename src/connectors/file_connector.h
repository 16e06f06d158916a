// Appends every message as one line to a file. Messages from concurrent
// writers never interleave: a message and its line feed are one write.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"
#include "connectors/output.h"

namespace corvane::connectors {

class FileConnector : public OutputConnector {
 public:
  ~FileConnector() override;

  Status Close() override;
  Status Sync() override;
  Status Write(std::string_view data) override { return WriteToExchange(data, ""); }
  // The exchange is not written; the file holds the messages only.
  Status WriteToExchange(std::string_view data, std::string_view exchange) override;
  // Many lines per write: each message with its line feed, in order, copied
  // into one buffer and written with one write of up to 512 messages or
  // about a mebibyte (appends of one write never interleave with other
  // writers' either).
  void WriteBatch(std::span<const OutgoingMessage> messages, const BatchFailure& failed) override;

  // Opens the path again and writes there from the next write on, for log
  // rotation: a file renamed away keeps every line written before, and no
  // line is lost or written twice, since the switch falls between two
  // writes. On an error the file in use stays in use.
  Status Reopen();
  const std::string& Path() const { return path_; }

 private:
  friend Result<std::unique_ptr<FileConnector>> NewFileConnector(const std::string& path);
  FileConnector(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  void dropPartialLine(size_t partial);

  int fd_;  // -1 once closed
  std::string path_;
  std::mutex mu_;  // held for each write, and for Sync and Close
};

// Opens `path` for appending (created 0644 before the umask when missing).
Result<std::unique_ptr<FileConnector>> NewFileConnector(const std::string& path);

}  // namespace corvane::connectors
