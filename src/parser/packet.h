// Decoded XRootD binary monitoring packets: the header, every record kind the
// servers send, and ParsePacket, which turns one datagram into a Packet.
//
// A Packet owns the datagram's bytes (moved in, never copied); RawData and
// MapRecord::Info are views into them, so they stay valid for as long as the
// Packet lives, across moves and copies (a copy duplicates the bytes and
// re-points its views). Everything else is owned storage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace corvane::parser {

// The 8-byte header at the start of every binary packet.
struct Header {
  uint8_t Code = 0;         // packet type, an ASCII letter
  uint8_t Pseq = 0;         // sequence number, 0..255
  uint16_t Plen = 0;        // whole packet length, header included
  int32_t ServerStart = 0;  // server start time; the wire's 32 bits reinterpreted
};

// Codes "=", "d", "i", "U": a dictionary id bound to a text.
struct MapRecord {
  parser::Header Header;
  uint32_t DictId = 0;
  std::string_view Info;  // bytes 12.. of the packet, unchecked encoding
};

// protocol/username.pid:sid@host
struct UserInfo {
  std::string Protocol;
  std::string Username;
  int64_t Pid = 0;
  int64_t Sid = 0;
  std::string Host;

  bool operator==(const UserInfo&) const = default;
};

struct AuthInfo {
  std::string AuthProtocol;  // p
  std::string DN;            // n
  std::string Hostname;      // h
  std::string Org;           // o
  std::string Role;          // r
  std::string Groups;        // g
  std::string Info;          // m
  std::string ExecName;      // x
  std::string MonInfo;       // y
  std::string InetVersion;   // I

  bool operator==(const AuthInfo&) const = default;
};

struct TokenInfo {
  uint32_t UserDictID = 0;  // Uc; 0 when absent
  std::string Subject;      // s
  std::string Username;     // n
  std::string Org;          // o
  std::string Role;         // r
  std::string Groups;       // g

  bool operator==(const TokenInfo&) const = default;
};

// Codes "u" (login, with AuthInfo) and "T" (token, with TokenInfo).
struct UserRecord {
  parser::Header Header;
  uint32_t DictId = 0;
  parser::UserInfo UserInfo;
  parser::AuthInfo AuthInfo;
  parser::TokenInfo TokenInfo;
};

// The &key=value list after the first line of an "=" record.
struct ServerInfo {
  std::string Site;      // site
  std::string Port;      // port
  std::string Instance;  // inst
  std::string Program;   // pgm
  std::string Version;   // ver

  bool operator==(const ServerInfo&) const = default;
};

// File-stream record kinds (FileHeader::RecType).
inline constexpr uint8_t kRecClose = 0;
inline constexpr uint8_t kRecOpen = 1;
inline constexpr uint8_t kRecTime = 2;
inline constexpr uint8_t kRecXfr = 3;
inline constexpr uint8_t kRecDisc = 4;

// Flag bits with an effect on reading.
inline constexpr uint8_t kOpenHasLfn = 0x01;    // user id and file name follow
inline constexpr uint8_t kCloseHasOps = 0x02;   // operation statistics follow

struct FileHeader {
  uint8_t RecType = 0;
  uint8_t RecFlag = 0;
  uint16_t RecSize = 0;
  uint32_t FileId = 0;  // disconnect: the user's id; time: the two counts
  uint32_t UserId = 0;  // open records with a user id only
  int16_t NRecs0 = 0;   // time records only
  int16_t NRecs1 = 0;
};

struct FileOpenRecord {
  FileHeader Header;
  int64_t FileSize = 0;
  uint32_t User = 0;
  std::string Lfn;  // trailing NULs removed; bytes, unchecked encoding
};

struct StatXFR {
  int64_t Read = 0;
  int64_t Readv = 0;
  int64_t Write = 0;
};

struct StatOPS {
  int32_t Read = 0;
  int32_t Readv = 0;
  int32_t Write = 0;
  int16_t RsMin = 0;
  int16_t RsMax = 0;
  int64_t Rsegs = 0;
  int32_t RdMin = 0;
  int32_t RdMax = 0;
  int32_t RvMin = 0;
  int32_t RvMax = 0;
  int32_t WrMin = 0;
  int32_t WrMax = 0;
};

struct FileCloseRecord {
  FileHeader Header;
  StatXFR Xfr;
  StatOPS Ops;  // all zero when the packet carried no statistics
};

struct FileTimeRecord {
  FileHeader Header;
  int32_t TBeg = 0;
  int32_t TEnd = 0;
  int64_t SID = 0;
};

struct FileDisconnectRecord {
  FileHeader Header;
  uint32_t UserID = 0;
};

// One element of Packet::FileRecords; std::get_if / std::visit tell the kind.
using FileRecord =
    std::variant<FileOpenRecord, FileCloseRecord, FileTimeRecord, FileDisconnectRecord>;

// Code "g": a binary prefix and JSON events, one per line.
struct GStreamRecord {
  uint32_t Begin = 0;
  uint32_t End = 0;
  uint64_t Ident = 0;
  uint8_t StreamType = 0;  // top byte of Ident
  // Each event is a JSON object; numbers in it are doubles.
  std::vector<nlohmann::json> Events;
};

class Packet {
 public:
  parser::Header Header;  // all zero for XML
  uint8_t PacketType = 0;
  bool IsXML = false;
  std::optional<parser::MapRecord> MapRecord;          // "=", "d", "i", "U"
  std::optional<parser::UserRecord> UserRecord;        // "u", "T"
  std::optional<parser::ServerInfo> ServerInfo;        // "=" with a line feed in Info
  std::optional<parser::GStreamRecord> GStreamRecord;  // "g"
  std::vector<FileRecord> FileRecords;                 // "f", in packet order
  std::string_view RawData;  // the whole packet as received
  std::string RemoteAddr;    // set by the packet loop, not by ParsePacket

  Packet() = default;
  Packet(const Packet& other);
  Packet& operator=(const Packet& other);
  Packet(Packet&&) noexcept = default;
  Packet& operator=(Packet&&) noexcept = default;

  // "map-<DictId>", "close-<FileId>-<UserId>", "open-<FileId>-<UserId>",
  // "time-<FileId>-<SID>" or "unknown-<Pseq>".
  std::string GetRequestID() const;

 private:
  friend Result<Packet> ParsePacket(std::vector<uint8_t> data);
  friend Status parsePacketInto(std::vector<uint8_t> data, Packet& pkt);
  std::vector<uint8_t> storage_;  // owns the bytes RawData and MapRecord->Info view
};

// Decodes one monitoring packet, taking ownership of its bytes. Never throws,
// logs nothing, keeps no state: every problem comes back as the error.
Result<Packet> ParsePacket(std::vector<uint8_t> data);

}  // namespace corvane::parser
