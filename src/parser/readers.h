// The record readers ParsePacket dispatches to, and the small text grammars
// they share. Exposed for the parser's own tests; other folders use
// ParsePacket only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "parser/packet.h"

namespace corvane::parser {

using Bytes = std::span<const uint8_t>;

// Map, user and token records; `bytes` is the whole packet, header included.
Result<MapRecord> parseMapRecord(const Header& header, Bytes bytes);
Result<UserRecord> parseUserRecord(const Header& header, Bytes bytes);
Result<UserRecord> parseTokenRecord(const Header& header, Bytes bytes);

// protocol/username.pid:sid@host
Result<UserInfo> parseUserInfo(std::string_view text);
// &key=value lists; malformed pieces are skipped, so these cannot fail.
AuthInfo parseAuthInfo(std::string_view text);
TokenInfo parseTokenInfo(std::string_view text);
ServerInfo parseServerInfo(std::string_view text);

// In-place forms of the above, which ParsePacket uses to fill its packet
// without moving large records around.
Status readUserRecord(const Header& header, Bytes bytes, UserRecord& out);
Status readTokenRecord(const Header& header, Bytes bytes, UserRecord& out);
Status readUserInfo(std::string_view text, UserInfo& out);
void readAuthInfo(std::string_view text, AuthInfo& out);
void readTokenInfo(std::string_view text, TokenInfo& out);
void readServerInfo(std::string_view text, ServerInfo& out);

// Leading integers: optional white space, then (signed only) an optional
// sign, then at least one digit; whatever follows the digits is ignored.
std::optional<int64_t> readLeadingInt(std::string_view text);
std::optional<uint32_t> readLeadingUint32(std::string_view text);

// The file stream of an "f" packet; an error means a fixed part ran past
// the end of the packet.
Result<std::vector<FileRecord>> parseFileRecords(const Header& header, Bytes bytes);

// `body` is the packet after its 8-byte header.
Result<GStreamRecord> parseGStreamRecord(Bytes body);

// One g-stream line as an event. readEventExact is the reader whose
// decisions and error texts are the parser's own; readEventFast decodes the
// common case (a well-formed object) several times faster and declines,
// with no value, anything it is not sure of, which then goes to the exact
// reader. Whatever readEventFast returns, readEventExact returns too.
Result<nlohmann::json> readEventExact(std::string_view line);
std::optional<nlohmann::json> readEventFast(std::string_view line);

}  // namespace corvane::parser
