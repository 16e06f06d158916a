#include "input/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/context.h"
#include "common/thread_name.h"
#include "input/json_line.h"
#include "ops/log.h"

namespace corvane::input {
namespace {

constexpr size_t kInitialLineBuffer = 64 * 1024;
// With deferred decoding the lines handed over point into the read buffer,
// which is then replaced rather than reused once they are out: a larger one
// means one buffer for a few thousand lines.
constexpr size_t kSharedReadBuffer = 1024 * 1024;
constexpr auto kFollowPoll = std::chrono::milliseconds(100);
// Lines handed over at once: one lock and at most one wake-up of the packet
// loop per batch instead of per line.
constexpr size_t kHandOverBatch = kCaptureQueueCapacity / 4;

}  // namespace

FileReader::FileReader(std::string path, bool base64Encoded, bool follow)
    : path_(std::move(path)),
      base64Encoded_(base64Encoded),
      follow_(follow),
      packetsWithAddr_(std::make_unique<PacketQueue>(kCaptureQueueCapacity)) {}

FileReader::~FileReader() { (void)Stop(); }

std::unique_ptr<FileReader> NewFileReaderWithFollow(std::string path, bool base64Encoded,
                                                    bool follow) {
  return std::make_unique<FileReader>(std::move(path), base64Encoded, follow);
}

Status FileReader::Start() {
  int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // The path goes into the inner text so that a "%w" inside it is not
    // taken for the placeholder.
    return Error::Wrap("failed to open file %w", Error(path_ + ": " + std::strerror(errno)));
  }
  // A directory opens fine and then reads nothing: the run would end at
  // once with no record and no word of why.
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    return Error::Wrap("failed to open file %w", Error(path_ + ": is a directory"));
  }
  file_ = fd;
  reader_ = std::thread([this, tok = stopChan_.get_token()] { readLoop(tok); });
  return Ok();
}

void FileReader::readLoop(std::stop_token stop) {
  common::NameThisThread("capture-reader");
  const size_t pad = JsonLineDecoder::kPadding;
  JsonLineDecoder decoder;

  // [start, end) holds bytes read but not yet split into lines. The buffer
  // keeps `pad` spare bytes past its capacity so the JSON parser can read a
  // line in place.
  size_t cap = deferDecoding_ ? kSharedReadBuffer : kInitialLineBuffer;
  auto buf = std::make_shared<std::vector<char>>(cap + pad);
  size_t start = 0, end = 0;
  // Moves [start, end) to the front of a buffer of `room` bytes. Lines handed
  // over undecoded point into the buffer, so while any is out (another owner)
  // the bytes go to a new buffer instead of over theirs.
  auto makeRoom = [&](size_t room) {
    const size_t keep = end - start;
    if (buf.use_count() > 1) {
      auto fresh = std::make_shared<std::vector<char>>(room + pad);
      std::memcpy(fresh->data(), buf->data() + start, keep);
      buf = std::move(fresh);
    } else {
      if (start > 0) std::memmove(buf->data(), buf->data() + start, keep);
      buf->resize(room + pad);
    }
    start = 0;
    end = keep;
    cap = room;
  };
  // Set while discarding the rest of an over-long line up to its line feed.
  bool skipping = false;

  std::vector<PacketWithAddr> batch;
  batch.reserve(kHandOverBatch);
  // A file can wait, so wait for room rather than lose a line. False once
  // stopped.
  auto handOver = [&]() -> bool {
    if (batch.empty()) return true;
    const bool ok = packetsWithAddr_->SendAll(batch, stop);
    batch.clear();
    return ok;
  };

  // Decodes one line and queues its packet; false once stopped.
  auto deliver = [&](std::string_view line) -> bool {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return true;
    PacketWithAddr pkt;
    std::optional<std::string_view> remote;
    if (deferDecoding_) remote = PeekEnvelopeRemote(line);
    if (remote) {
      pkt.RemoteAddr = *remote;
      pkt.Shared = buf;
      pkt.Line = line;
      pkt.Form = base64Encoded_ ? PacketForm::Base64Envelope : PacketForm::Envelope;
    } else {
      auto env = decoder.DecodePadded(line);
      if (!env) return true;  // not an envelope: skipped silently
      pkt.RemoteAddr = env->Remote;
      if (base64Encoded_) {
        if (!common::Base64DecodeInto(env->Data, pkt.Data)) return true;
      } else {
        pkt.Data.assign(env->Data.begin(), env->Data.end());
      }
    }
    batch.push_back(std::move(pkt));
    return batch.size() < kHandOverBatch || handOver();
  };

  while (!stop.stop_requested()) {
    if (start < end) {
      if (const void* nl = std::memchr(buf->data() + start, '\n', end - start)) {
        size_t at = static_cast<const char*>(nl) - buf->data();
        if (skipping) {
          skipping = false;
        } else if (!deliver({buf->data() + start, at - start})) {
          break;
        }
        start = at + 1;
        continue;
      }
    }
    // No complete line is buffered: make room and read more.
    if (skipping) {
      start = end;  // all of it belongs to the line being skipped
    } else if (end - start >= kMaxCaptureLine) {
      // Too long to be a packet line. One bad line must not cost the rest of
      // the file: drop it and resume after its line feed.
      ops::Log().Warning("Skipping capture line longer than {} bytes in {}", kMaxCaptureLine, path_);
      skipping = true;
      start = end;
    }
    if (start > 0) makeRoom(cap);
    if (end == cap) makeRoom(std::min(cap * 2, kMaxCaptureLine));
    // What the buffer held goes over before the next read, so that lines
    // appended to a followed file are not held back.
    if (!handOver()) break;
    ssize_t n = read(file_, buf->data() + end, cap - end);
    if (n > 0) {
      end += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Not an end of file: the caller must not mistake the rest of the
      // file for absent.
      failure_ = Error::Wrap("failed to read capture file %w",
                             Error(path_ + ": " + std::strerror(errno)));
      break;
    }
    // End of file.
    if (!follow_) {
      if (end > start && !skipping && deliver({buf->data() + start, end - start})) handOver();
      break;
    }
    // Following: an unterminated last line stays buffered until its line
    // feed arrives, so no bytes are delivered twice or half-written.
    if (!common::sleepCtx(stop, kFollowPoll)) break;
  }
  packetsWithAddr_->Close();
}

Status FileReader::Stop() {
  if (stopped_) return Ok();
  stopped_ = true;
  stopChan_.request_stop();
  if (reader_.joinable()) {
    reader_.join();
  } else {
    // Never started: nobody else will close the queue.
    packetsWithAddr_->Close();
  }
  if (file_ >= 0) {
    int rc = close(file_);
    file_ = -1;
    if (rc != 0) return Error(std::strerror(errno));
  }
  return Ok();
}

}  // namespace corvane::input
