// Correlation keys: every piece of per-server state is filed under a text that
// starts with the server ID, so servers never share state. The packet loop
// writes each key into a buffer of its own that it reuses (the ...Into
// forms), so a lookup allocates nothing; the owning forms cost the one
// allocation of the text they return.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "parser/packet.h"

namespace corvane::collector {

// decimal(serverStart) + "#" + remoteAddr
std::string BuildServerID(int32_t serverStart, std::string_view remoteAddr);
// serverID + "-dict-" + decimal(id)
std::string BuildDictKey(std::string_view serverID, uint32_t dictID);
// serverID + "-dictid-" + decimal(id)
std::string BuildDictIDKey(std::string_view serverID, uint32_t dictID);
// serverID + "-file-" + decimal(id)
std::string BuildFileKey(std::string_view serverID, uint32_t fileID);
// serverID + "-userinfo-" + protocol/username.pid:sid@host
std::string BuildUserInfoKey(std::string_view serverID, const parser::UserInfo& info);
// The same texts written into a caller's buffer (emptied first) and returned
// as a view of it: lookups on the packet loop reuse one buffer per key and
// allocate nothing once it has grown to the longest key.
std::string_view BuildServerIDInto(std::string& buf, int32_t serverStart,
                                   std::string_view remoteAddr);
std::string_view BuildDictKeyInto(std::string& buf, std::string_view serverID, uint32_t dictID);
std::string_view BuildDictIDKeyInto(std::string& buf, std::string_view serverID, uint32_t dictID);
std::string_view BuildFileKeyInto(std::string& buf, std::string_view serverID, uint32_t fileID);
std::string_view BuildUserInfoKeyInto(std::string& buf, std::string_view serverID,
                                      const parser::UserInfo& info);
// The user id as signed 32-bit hexadecimal: 255 -> "ff", 0xffffffff -> "-1".
std::string BuildUserHex(uint32_t userID);

// A growable text buffer from a per-thread pool of idle builders, for code
// that builds a key-like text piece by piece (BuildUserHex does). Taken with
// Acquire, given back with Release.
class KeyBuilder {
 public:
  // An empty builder from the calling thread's pool (a new one with 128
  // bytes of capacity when the pool is empty).
  static KeyBuilder* Acquire();

  bool WriteByte(char c) {
    buf_.push_back(c);
    return true;
  }
  void WriteString(std::string_view s) { buf_.append(s); }
  void WriteBytes(std::string_view b) { buf_.append(b); }
  void WriteUint32(uint32_t v);
  void WriteInt64(int64_t v);
  // Lower-case hexadecimal with a leading '-' for negative values.
  void WriteInt32Hex(int32_t v);
  void Reset() { buf_.clear(); }
  std::string String() const { return buf_; }
  std::string_view View() const { return buf_; }
  // Empties the builder and returns it to the pool.
  void Release();

 private:
  KeyBuilder() { buf_.reserve(128); }
  friend struct KeyBuilderPool;
  std::string buf_;
};

}  // namespace corvane::collector
