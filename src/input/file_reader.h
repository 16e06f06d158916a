// The capture-file reader: replays a file of JSON lines, one packet per line
// ({"remote": ..., "version": ..., "data": ...}), optionally following the
// file as lines are appended.
//
// Unlike UDP, a file can wait: the reader waits for room in the packet queue
// rather than dropping lines when the packet loop falls behind, so a replay
// delivers every decodable line. Lines go over a batch at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "input/packet_source.h"

namespace corvane::input {

// The longest line the reader accepts, its line end included.
inline constexpr size_t kMaxCaptureLine = 10485760;
// Packets the capture reader's queue holds. A file is read ahead by this
// much, in batches of a quarter of it, so that the packet loops (or the
// router) take hundreds of lines per wake-up.
inline constexpr size_t kCaptureQueueCapacity = 1024;

class FileReader final : public PacketSource {
 public:
  // base64Encoded: "data" holds standard base64 (padding required); else the
  // packet is the string's UTF-8 bytes. follow: at the end of the file, keep
  // polling for appended lines until stopped.
  FileReader(std::string path, bool base64Encoded, bool follow);
  ~FileReader() override;

  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Before Start: hand lines over undecoded (PacketForm envelopes, opened
  // with OpenEnvelope), with only their sender read, so that the JSON and
  // base64 decoding runs on the packet loops that take them (several
  // correlation shards) instead of on this one reading thread. A line of a
  // form the quick read cannot vouch for is still decoded here.
  void SetDeferredDecoding(bool on) { deferDecoding_ = on; }

  PacketQueue& PacketsWithAddr() override { return *packetsWithAddr_; }
  Status Start() override;
  Status Stop() override;
  // "failed to read capture file PATH: REASON" after a failed read, which
  // ends the reader, with or without follow.
  Status Failure() const override { return failure_; }

 private:
  void readLoop(std::stop_token stop);

  std::string path_;
  bool base64Encoded_;
  bool follow_;
  bool deferDecoding_ = false;
  int file_ = -1;
  std::unique_ptr<PacketQueue> packetsWithAddr_;
  std::stop_source stopChan_;
  std::thread reader_;
  bool stopped_ = false;
  Status failure_;  // written by the reading task before it closes the queue
};

std::unique_ptr<FileReader> NewFileReaderWithFollow(std::string path, bool base64Encoded,
                                                    bool follow);

}  // namespace corvane::input
