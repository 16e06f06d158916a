// What the Correlator remembers between packets: open files, users, and the
// values of the dictionary map, each in the form that keeps a million of them
// small.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "collector/record.h"
#include "parser/packet.h"

namespace corvane::collector {

// An open file, as remembered between its open and its close.
struct FileState {
  uint32_t FileID = 0;
  uint32_t UserID = 0;
  int64_t OpenTime = 0;
  int64_t FileSize = 0;
  std::string Filename;
  std::string ServerID;
  int64_t StreamID = 0;  // never set by the stream
  std::chrono::steady_clock::time_point CreatedAt;
};

// A user as learnt from logins, token, "i" and "U" records. Shared: the user
// map holds a reference and later records update the same object.
struct UserState {
  uint32_t UserID = 0;
  parser::UserInfo UserInfo;
  parser::AuthInfo AuthInfo;
  parser::TokenInfo TokenInfo;
  std::string AppInfo;
  std::string ExperimentCode;
  std::string ActivityCode;
  std::chrono::steady_clock::time_point CreatedAt;
  // The dictionary ids (connections) of the server bound to this user by
  // logins, "i" and "U" records. A client's connections share one identity
  // text, so one disconnect must not take the state from the others.
  std::vector<uint32_t> DictIDs;
};

// Identities are shared and immutable, so reading one out of the map copies
// a pointer, not three texts, and every record naming the same identity
// holds the same object.
using SharedUserInfo = std::shared_ptr<const parser::UserInfo>;

// A text in one heap block (length, then bytes) behind one pointer: a
// million open files or dictionary paths each save the 24 extra bytes of a
// std::string.
class CompactText {
 public:
  CompactText() = default;
  explicit CompactText(std::string_view s) {
    if (s.empty()) return;
    const uint32_t n = static_cast<uint32_t>(s.size());
    p_.reset(new char[sizeof(n) + n]);
    std::memcpy(p_.get(), &n, sizeof(n));
    std::memcpy(p_.get() + sizeof(n), s.data(), n);
  }
  CompactText(const CompactText& o) : CompactText(o.view()) {}
  CompactText(CompactText&&) noexcept = default;
  CompactText& operator=(CompactText o) noexcept {
    p_.swap(o.p_);
    return *this;
  }
  std::string_view view() const {
    if (!p_) return {};
    uint32_t n;
    std::memcpy(&n, p_.get(), sizeof(n));
    return {p_.get() + sizeof(n), n};
  }

 private:
  std::unique_ptr<char[]> p_;
};

// What the open-file map stores. The server ID is part of the key, so it is
// not stored again; the stream id is always 0.
struct OpenFile {
  uint32_t FileID;
  uint32_t UserID;
  int64_t OpenTime;
  int64_t FileSize;
  CompactText Filename;
  std::chrono::steady_clock::time_point CreatedAt;
};

// A "d" record's path with the identity it came with (never null).
struct PathInfo {
  CompactText Path;
  SharedUserInfo UserInfo;
};

// What the dictionary map holds under a key: an unparsed map-record text, a
// path entry, or a user identity. All three are pointers, so the value is 24
// bytes: the map holds two entries per open file, and a text held inline
// would make every entry 16 bytes larger for the rare unparsed record.
using SharedText = std::shared_ptr<const std::string>;
using DictValue = std::variant<SharedText, std::shared_ptr<const PathInfo>, SharedUserInfo>;

}  // namespace corvane::collector
