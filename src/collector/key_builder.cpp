#include "collector/key_builder.h"

#include <charconv>
#include <cstring>
#include <memory>
#include <vector>

namespace corvane::collector {

// Idle builders are kept per thread: taking and returning one needs no lock,
// and builders are taken on the packet loop and the g-stream workers at the
// same time.
struct KeyBuilderPool {
  std::vector<std::unique_ptr<KeyBuilder>> idle;
  static constexpr size_t kMaxIdle = 8;

  KeyBuilder* take() {
    if (idle.empty()) return new KeyBuilder();
    KeyBuilder* b = idle.back().release();
    idle.pop_back();
    return b;
  }
  void put(KeyBuilder* b) {
    b->Reset();
    if (idle.size() >= kMaxIdle) {
      delete b;
      return;
    }
    idle.emplace_back(b);
  }
};

namespace {
KeyBuilderPool& pool() {
  thread_local KeyBuilderPool p;
  return p;
}

// Returns the builder to the pool however the key function is left.
struct Lease {
  KeyBuilder* b = KeyBuilder::Acquire();
  ~Lease() { b->Release(); }
  KeyBuilder* operator->() { return b; }
};
}  // namespace

KeyBuilder* KeyBuilder::Acquire() { return pool().take(); }

void KeyBuilder::Release() { pool().put(this); }

void KeyBuilder::WriteUint32(uint32_t v) {
  char tmp[16];
  auto r = std::to_chars(tmp, tmp + sizeof(tmp), v);
  buf_.append(tmp, r.ptr);
}

void KeyBuilder::WriteInt64(int64_t v) {
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof(tmp), v);
  buf_.append(tmp, r.ptr);
}

void KeyBuilder::WriteInt32Hex(int32_t v) {
  char tmp[16];
  auto r = std::to_chars(tmp, tmp + sizeof(tmp), v, 16);  // "-80000000" for INT32_MIN
  buf_.append(tmp, r.ptr);
}

namespace {

void appendInt64(std::string& buf, int64_t v) {
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof(tmp), v);
  buf.append(tmp, r.ptr);
}

// The packet loop builds several of these per record, so the text is
// written through one pointer into the reused buffer: one size change to the
// longest possible key, then to the real one, instead of a capacity check
// per piece.
std::string_view idKeyInto(std::string& buf, std::string_view serverID, std::string_view infix,
                           uint32_t id) {
  constexpr size_t kMaxDigits = 10;
  buf.resize(serverID.size() + infix.size() + kMaxDigits);
  char* p = buf.data();
  std::memcpy(p, serverID.data(), serverID.size());
  p += serverID.size();
  std::memcpy(p, infix.data(), infix.size());
  p += infix.size();
  p = std::to_chars(p, p + kMaxDigits, id).ptr;
  buf.resize(static_cast<size_t>(p - buf.data()));
  return buf;
}

}  // namespace

std::string_view BuildServerIDInto(std::string& buf, int32_t serverStart,
                                   std::string_view remoteAddr) {
  buf.clear();
  appendInt64(buf, serverStart);
  buf.push_back('#');
  buf.append(remoteAddr);
  return buf;
}

std::string_view BuildDictKeyInto(std::string& buf, std::string_view serverID, uint32_t dictID) {
  return idKeyInto(buf, serverID, "-dict-", dictID);
}

std::string_view BuildDictIDKeyInto(std::string& buf, std::string_view serverID,
                                    uint32_t dictID) {
  return idKeyInto(buf, serverID, "-dictid-", dictID);
}

std::string_view BuildFileKeyInto(std::string& buf, std::string_view serverID, uint32_t fileID) {
  return idKeyInto(buf, serverID, "-file-", fileID);
}

std::string_view BuildUserInfoKeyInto(std::string& buf, std::string_view serverID,
                                      const parser::UserInfo& info) {
  buf.clear();
  buf.append(serverID);
  buf.append("-userinfo-");
  buf.append(info.Protocol);
  buf.push_back('/');
  buf.append(info.Username);
  buf.push_back('.');
  appendInt64(buf, info.Pid);
  buf.push_back(':');
  appendInt64(buf, info.Sid);
  buf.push_back('@');
  buf.append(info.Host);
  return buf;
}

namespace {

// The owning forms build into a fresh text sized once for any key, so each
// costs the one allocation of the text it returns.
template <typename Into, typename... Args>
std::string owned(Into into, const Args&... args) {
  std::string k;
  k.reserve(96);
  into(k, args...);
  return k;
}

}  // namespace

std::string BuildServerID(int32_t serverStart, std::string_view remoteAddr) {
  return owned(BuildServerIDInto, serverStart, remoteAddr);
}

std::string BuildDictKey(std::string_view serverID, uint32_t dictID) {
  return owned(BuildDictKeyInto, serverID, dictID);
}

std::string BuildDictIDKey(std::string_view serverID, uint32_t dictID) {
  return owned(BuildDictIDKeyInto, serverID, dictID);
}

std::string BuildFileKey(std::string_view serverID, uint32_t fileID) {
  return owned(BuildFileKeyInto, serverID, fileID);
}

std::string BuildUserInfoKey(std::string_view serverID, const parser::UserInfo& info) {
  return owned(BuildUserInfoKeyInto, serverID, info);
}

std::string BuildUserHex(uint32_t userID) {
  Lease k;
  k->WriteInt32Hex(static_cast<int32_t>(userID));
  return k->String();
}

}  // namespace corvane::collector
