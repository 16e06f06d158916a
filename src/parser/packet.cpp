/*
 * Turns one datagram into a Packet. Data starting with '<' is kept raw as XML; otherwise the
 * 8-byte header is decoded, its length must equal the datagram's size, and the type code picks the
 * reader that fills the matching part. The bytes move into storage_ before a reader runs, because
 * RawData and MapRecord->Info are views into it, and copying a Packet re-aims both. A reader's
 * error fails the packet, except on the file stream.
 */
#include "parser/packet.h"

#include <fmt/format.h>

#include "parser/readers.h"
#include "parser/wire.h"

namespace corvane::parser {

namespace {

constexpr size_t kHeaderSize = 8;

// The type code as the character it names: bytes above 0x7f are written as
// the code point of the same value, so the error text stays valid UTF-8.
std::string codeChar(uint8_t code) {
  std::string s;
  if (code < 0x80) {
    s.push_back(static_cast<char>(code));
  } else {
    // The two-byte UTF-8 form: 0xE9 becomes 0xC3 0xA9.
    s.push_back(static_cast<char>(0xC0 | (code >> 6)));
    s.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
  return s;
}

// Reads eight bytes unchecked, so the caller must have tested the size.
Header decodeHeader(const uint8_t* p) {
  Header h;
  h.Code = p[0];
  h.Pseq = p[1];
  h.Plen = wire::U16(p + 2);
  h.ServerStart = static_cast<int32_t>(wire::U32(p + 4));
  return h;
}

}  // namespace

Packet::Packet(const Packet& other)
    : Header(other.Header),
      PacketType(other.PacketType),
      IsXML(other.IsXML),
      MapRecord(other.MapRecord),
      UserRecord(other.UserRecord),
      ServerInfo(other.ServerInfo),
      GStreamRecord(other.GStreamRecord),
      FileRecords(other.FileRecords),
      RemoteAddr(other.RemoteAddr),
      storage_(other.storage_) {
  // The views must point into our own copy of the bytes.
  const char* base = reinterpret_cast<const char*>(storage_.data());
  // RawData begins at the first stored byte, so Info's distance from it holds in both copies: 12
  // for a map record, whose text follows the header and the id.
  const char* old = other.RawData.data();
  RawData = std::string_view(base, other.RawData.size());
  if (MapRecord && !MapRecord->Info.empty()) {
    MapRecord->Info =
        std::string_view(base + (MapRecord->Info.data() - old), MapRecord->Info.size());
  }
}

Packet& Packet::operator=(const Packet& other) {
  if (this != &other) {
    // Goes through the copy constructor for its re-aimed views; if copying throws, *this is still
    // unchanged.
    Packet copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// A map record decides first, then the first file record alone. Other packets, and those whose
// first file record is a disconnect, fall back to Pseq, which is read from one byte, so these ids
// repeat.
std::string Packet::GetRequestID() const {
  if (MapRecord) return fmt::format("map-{}", MapRecord->DictId);
  if (!FileRecords.empty()) {
    const FileRecord& first = FileRecords.front();
    if (auto* c = std::get_if<FileCloseRecord>(&first)) {
      return fmt::format("close-{}-{}", c->Header.FileId, c->Header.UserId);
    }
    if (auto* o = std::get_if<FileOpenRecord>(&first)) {
      return fmt::format("open-{}-{}", o->Header.FileId, o->Header.UserId);
    }
    if (auto* t = std::get_if<FileTimeRecord>(&first)) {
      return fmt::format("time-{}-{}", t->Header.FileId, t->SID);
    }
  }
  return fmt::format("unknown-{}", Header.Pseq);
}

// Fills `pkt` in place: a Packet holds a few dozen members, and building it
// inside the result instead of moving it there halves the cost of a small
// packet.
Status parsePacketInto(std::vector<uint8_t> data, Packet& pkt) {
  if (data.empty()) return Error::Format("packet too short: {} bytes", 0);

  // Comes before the size checks since XML has no binary header; Header and PacketType are left as
  // they were.
  if (data[0] == '<') {
    pkt.IsXML = true;
    pkt.storage_ = std::move(data);
    pkt.RawData = wire::Text(pkt.storage_.data(), pkt.storage_.size());
    return Ok();
  }
  if (data.size() < kHeaderSize) {
    return Error::Format("packet too short for binary header: {} bytes", data.size());
  }
  const Header h = decodeHeader(data.data());
  // Both a truncated datagram and one with extra bytes are refused, before pkt is touched.
  if (data.size() != h.Plen) {
    return Error::Format("packet length mismatch: got {}, expected {}", data.size(), h.Plen);
  }

  pkt.Header = h;
  pkt.PacketType = h.Code;
  pkt.storage_ = std::move(data);
  pkt.RawData = wire::Text(pkt.storage_.data(), pkt.storage_.size());
  // Must be taken after the move: data no longer owns the bytes by now.
  const Bytes bytes(pkt.storage_.data(), pkt.storage_.size());

  auto mapRecord = [&](std::string_view wrap) -> Status {
    auto r = parseMapRecord(h, bytes);
    if (!r) return Error::Wrap(wrap, std::move(r).error());
    pkt.MapRecord = std::move(*r);
    return Ok();
  };

  switch (h.Code) {
    case '=': {
      if (auto s = mapRecord("failed to parse map record: %w"); !s) return s.error();
      std::string_view info = pkt.MapRecord->Info;
      if (!info.empty()) {
        size_t lf = info.find('\n');
        // The first line stays in Info only, and the pairs start after it: "id\n&site=A" sets Site
        // to "A". Without a line feed ServerInfo stays unset.
        if (lf != std::string_view::npos) readServerInfo(info.substr(lf + 1), pkt.ServerInfo.emplace());
      }
      break;
    }
    case 'd':
      if (auto s = mapRecord("failed to parse dict record: %w"); !s) return s.error();
      break;
    case 'i':
      if (auto s = mapRecord("failed to parse info record: %w"); !s) return s.error();
      break;
    case 'U':
      if (auto s = mapRecord("failed to parse eainfo record: %w"); !s) return s.error();
      break;
    case 'u': {
      if (auto s = readUserRecord(h, bytes, pkt.UserRecord.emplace()); !s) {
        return Error::Wrap("failed to parse user record: %w", s.error());
      }
      break;
    }
    case 'T': {
      if (auto s = readTokenRecord(h, bytes, pkt.UserRecord.emplace()); !s) {
        return Error::Wrap("failed to parse token record: %w", s.error());
      }
      break;
    }
    case 'f': {
      // The file stream is never a reason to drop the packet: a body that
      // cannot be read leaves the packet without file records.
      auto r = parseFileRecords(h, bytes);
      if (r) pkt.FileRecords = std::move(*r);
      break;
    }
    case 'g': {
      // This reader counts offsets from the end of the header, while the others get the whole
      // datagram and skip the header themselves.
      auto r = parseGStreamRecord(bytes.subspan(kHeaderSize));
      if (!r) return Error::Wrap("failed to parse gstream record: %w", std::move(r).error());
      pkt.GStreamRecord = std::move(*r);
      break;
    }
    // Known types that are not decoded here: they succeed with the header and RawData alone.
    case 'p':
    case 'r':
    case 't':
    case 'x':
      break;
    default:
      return Error::Format("unknown packet type: {} (0x{:02x})", codeChar(h.Code), h.Code);
  }
  return Ok();
}

Result<Packet> ParsePacket(std::vector<uint8_t> data) {
  Result<Packet> out{Packet{}};
  // An error replaces the whole result, so a partly filled packet never reaches the caller.
  if (Status s = parsePacketInto(std::move(data), *out); !s) out = Result<Packet>(s.error());
  return out;
}

}  // namespace corvane::parser
