#include "collector/key_builder.h"

#include <charconv>
#include <memory>
#include <vector>

namespace corvane::collector {

// Idle builders are kept per thread: taking and returning one needs no lock,
// and the key functions run on the packet loop and the g-stream workers at
// the same time.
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

std::string BuildServerID(int32_t serverStart, std::string_view remoteAddr) {
  Lease k;
  k->WriteInt64(serverStart);
  k->WriteByte('#');
  k->WriteString(remoteAddr);
  return k->String();
}

std::string BuildDictKey(std::string_view serverID, uint32_t dictID) {
  Lease k;
  k->WriteString(serverID);
  k->WriteString("-dict-");
  k->WriteUint32(dictID);
  return k->String();
}

std::string BuildDictIDKey(std::string_view serverID, uint32_t dictID) {
  Lease k;
  k->WriteString(serverID);
  k->WriteString("-dictid-");
  k->WriteUint32(dictID);
  return k->String();
}

std::string BuildFileKey(std::string_view serverID, uint32_t fileID) {
  Lease k;
  k->WriteString(serverID);
  k->WriteString("-file-");
  k->WriteUint32(fileID);
  return k->String();
}

std::string BuildUserInfoKey(std::string_view serverID, const parser::UserInfo& info) {
  Lease k;
  k->WriteString(serverID);
  k->WriteString("-userinfo-");
  k->WriteString(info.Protocol);
  k->WriteByte('/');
  k->WriteString(info.Username);
  k->WriteByte('.');
  k->WriteInt64(info.Pid);
  k->WriteByte(':');
  k->WriteInt64(info.Sid);
  k->WriteByte('@');
  k->WriteString(info.Host);
  return k->String();
}

std::string BuildUserHex(uint32_t userID) {
  Lease k;
  k->WriteInt32Hex(static_cast<int32_t>(userID));
  return k->String();
}

}  // namespace corvane::collector
