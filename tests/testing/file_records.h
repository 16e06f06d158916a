// File-stream records built by hand, as the parser hands them over, for
// tests that feed the correlator packets directly.
#pragma once

#include <cstdint>
#include <string>

#include "parser/packet.h"

namespace corvane::testing {

// An open with a user id (as flag 0x01 gives it) and a file name.
inline parser::FileRecord OpenRecord(uint32_t fileId, uint32_t userId, int64_t size,
                                     std::string lfn) {
  parser::FileOpenRecord o;
  o.Header.RecType = parser::kRecOpen;
  o.Header.FileId = fileId;
  o.Header.UserId = userId;
  o.FileSize = size;
  o.User = userId;
  o.Lfn = std::move(lfn);
  return o;
}

inline parser::FileRecord CloseRecord(uint32_t fileId, parser::StatXFR xfr = {},
                                      parser::StatOPS ops = {}) {
  parser::FileCloseRecord c;
  c.Header.RecType = parser::kRecClose;
  c.Header.FileId = fileId;
  c.Xfr = xfr;
  c.Ops = ops;
  return c;
}

inline parser::FileRecord TimeRecord(int32_t beg, int32_t end) {
  parser::FileTimeRecord t;
  t.Header.RecType = parser::kRecTime;
  t.TBeg = beg;
  t.TEnd = end;
  return t;
}

inline parser::FileRecord DisconnectRecord(uint32_t userId) {
  parser::FileDisconnectRecord d;
  d.Header.RecType = parser::kRecDisc;
  d.Header.FileId = userId;
  d.UserID = userId;
  return d;
}

}  // namespace corvane::testing
