// The file stream: open, close, time and disconnect records of an "f" packet.
#include "parser/readers.h"
#include "parser/wire.h"

namespace corvane::parser {

namespace {

constexpr size_t kHeaderSize = 8;
constexpr size_t kCommonSize = 8;
constexpr size_t kOpenFixed = 16;
constexpr size_t kCloseFixed = 32;
constexpr size_t kTimeFixed = 24;
constexpr size_t kOpsSize = 48;
constexpr uint16_t kMinRecSize = 8;
constexpr uint16_t kMaxRecSize = 16384;

FileHeader commonHeader(const uint8_t* p) {
  FileHeader h;
  h.RecType = p[0];
  h.RecFlag = p[1];
  h.RecSize = wire::U16(p + 2);
  h.FileId = wire::U32(p + 4);
  return h;
}

StatOPS readOps(const uint8_t* p) {
  StatOPS o;
  o.Read = static_cast<int32_t>(wire::U32(p + 0));
  o.Readv = static_cast<int32_t>(wire::U32(p + 4));
  o.Write = static_cast<int32_t>(wire::U32(p + 8));
  o.RsMin = static_cast<int16_t>(wire::U16(p + 12));
  o.RsMax = static_cast<int16_t>(wire::U16(p + 14));
  o.Rsegs = static_cast<int64_t>(wire::U64(p + 16));
  o.RdMin = static_cast<int32_t>(wire::U32(p + 24));
  o.RdMax = static_cast<int32_t>(wire::U32(p + 28));
  o.RvMin = static_cast<int32_t>(wire::U32(p + 32));
  o.RvMax = static_cast<int32_t>(wire::U32(p + 36));
  o.WrMin = static_cast<int32_t>(wire::U32(p + 40));
  o.WrMax = static_cast<int32_t>(wire::U32(p + 44));
  return o;
}

Error truncated(const char* kind, size_t start, size_t need, size_t size) {
  return Error::Format("{} record at offset {} needs {} bytes, {} left", kind, start, need,
                       size - start);
}

}  // namespace

Result<std::vector<FileRecord>> parseFileRecords(const Header& /*header*/, Bytes bytes) {
  std::vector<FileRecord> out;
  if (bytes.size() <= kHeaderSize) return out;
  const uint8_t* body = bytes.data() + kHeaderSize;
  const size_t size = bytes.size() - kHeaderSize;
  // Close records with statistics (80 bytes) are the bulk of busy streams;
  // reserving for them avoids most regrowth without overcommitting.
  out.reserve(size / 80 + 1);

  size_t pos = 0;
  // Servers start each file-stream packet with a time record framing the
  // batch; it is skipped, not listed.
  if (size >= kCommonSize && body[0] == kRecTime) pos = wire::U16(body + 2);

  while (pos < size) {
    const size_t left = size - pos;
    if (left < kCommonSize) break;
    const uint8_t* rec = body + pos;
    FileHeader h = commonHeader(rec);
    if (h.RecSize < kMinRecSize || h.RecSize > kMaxRecSize) break;
    if (h.RecSize > left) break;

    // Fixed parts are read from the record's start whatever RecSize says;
    // only the end of the packet bounds them. The statistics of a close are
    // bounded by the record.
    switch (h.RecType) {
      case kRecClose: {
        if (left < kCloseFixed) return truncated("close", pos, kCloseFixed, size);
        FileCloseRecord c;
        c.Header = h;
        c.Xfr.Read = static_cast<int64_t>(wire::U64(rec + 8));
        c.Xfr.Readv = static_cast<int64_t>(wire::U64(rec + 16));
        c.Xfr.Write = static_cast<int64_t>(wire::U64(rec + 24));
        // Statistics only from inside the record: a close too short to hold
        // them has none, and the bytes after its fixed part are the next
        // record's.
        if ((h.RecFlag & kCloseHasOps) && h.RecSize >= kCloseFixed + kOpsSize) {
          c.Ops = readOps(rec + kCloseFixed);
        }
        out.emplace_back(std::in_place_type<FileCloseRecord>, c);
        break;
      }
      case kRecOpen: {
        if (left < kOpenFixed) return truncated("open", pos, kOpenFixed, size);
        FileOpenRecord& o = std::get<FileOpenRecord>(out.emplace_back(std::in_place_type<FileOpenRecord>));
        o.Header = h;
        o.FileSize = static_cast<int64_t>(wire::U64(rec + 8));
        size_t cur = pos + kOpenFixed;
        if (h.RecFlag & kOpenHasLfn) {
          if (size - cur >= 4) {
            o.User = wire::U32(body + cur);
            o.Header.UserId = o.User;
            cur += 4;
          } else {
            cur = size;  // a short user id consumes what is left
          }
        }
        const size_t end = pos + h.RecSize;
        if (end > cur) {
          size_t n = end - cur;
          while (n > 0 && body[cur + n - 1] == 0) --n;
          o.Lfn.assign(reinterpret_cast<const char*>(body + cur), n);
        }
        break;
      }
      case kRecTime: {
        if (left < kTimeFixed) return truncated("time", pos, kTimeFixed, size);
        FileTimeRecord t;
        t.Header = h;
        t.Header.NRecs0 = static_cast<int16_t>(wire::U16(rec + 4));
        t.Header.NRecs1 = static_cast<int16_t>(wire::U16(rec + 6));
        t.TBeg = static_cast<int32_t>(wire::U32(rec + 8));
        t.TEnd = static_cast<int32_t>(wire::U32(rec + 12));
        t.SID = static_cast<int64_t>(wire::U64(rec + 16));
        out.emplace_back(std::in_place_type<FileTimeRecord>, t);
        break;
      }
      case kRecDisc: {
        FileDisconnectRecord d;
        d.Header = h;
        d.UserID = h.FileId;
        out.emplace_back(std::in_place_type<FileDisconnectRecord>, d);
        break;
      }
      default:
        break;  // transfer records and unknown kinds carry nothing we use
    }
    pos += h.RecSize;
  }
  return out;
}

}  // namespace corvane::parser
