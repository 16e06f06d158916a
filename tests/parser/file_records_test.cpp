/*
 * Wraps hand-built record lists in 'f' packets, runs them through ParsePacket and compares the
 * file records that come back with what a table row expects. Record bodies are concatenated byte
 * buffers, so a row can give a record a RecSize that disagrees with the bytes behind it. Results
 * pass through describe(), which turns a record into one line of text, and a row lists those lines
 * in order. ParsePacket has to succeed for each row: a damaged list comes back shortened or empty,
 * not as an error.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "testing/packet_bytes.h"
#include "parser/packet.h"

namespace corvane::parser {
namespace {

using namespace corvane::testing;

// Statistics block with distinct values in every field.
Buf ops() {
  // The fields add up to 48 bytes: three of 4, two of 2, one of 8 and six of 4. After a close
  // record's 32 fixed bytes that makes 80, the smallest RecSize in the table with which statistics
  // are read.
  Buf b;
  be32(b, 10);          // Read
  be32(b, 11);          // Readv
  be32(b, 0xffffffff);  // Write: the bit pattern is kept, so -1
  be16(b, 2);           // RsMin
  be16(b, 0x8000);      // RsMax: -32768
  be64(b, 1ull << 40);  // Rsegs
  be32(b, 100);
  be32(b, 200);
  be32(b, 300);
  be32(b, 400);
  be32(b, 500);
  be32(b, 600);
  return b;
}

// Makes NULs visible, so a row can tell padding that was stripped from a NUL kept inside a name:
// the bytes "ab", NUL, "c" print as ab\0c.
std::string show(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\0') out += "\\0";
    else out += c;
  }
  return out;
}

// One line per record, so a table row can say what it expects at a glance.
std::string describe(const FileRecord& r) {
  // The get_if tests pick the alternative held by the variant. The last branch uses std::get,
  // which throws for an alternative not handled here, so a new record type needs its own branch
  // above it.
  if (auto* o = std::get_if<FileOpenRecord>(&r)) {
    return fmt::format("open f={} flag={} size={} user={} uid={} fsize={} lfn={}", o->Header.FileId,
                       o->Header.RecFlag, o->Header.RecSize, o->User, o->Header.UserId, o->FileSize,
                       show(o->Lfn));
  }
  if (auto* c = std::get_if<FileCloseRecord>(&r)) {
    const StatOPS& s = c->Ops;
    return fmt::format(
        "close f={} flag={} size={} xfr={}/{}/{} ops={}/{}/{} rs={}/{} segs={} rd={}/{} rv={}/{} wr={}/{}",
        c->Header.FileId, c->Header.RecFlag, c->Header.RecSize, c->Xfr.Read, c->Xfr.Readv, c->Xfr.Write,
        s.Read, s.Readv, s.Write, s.RsMin, s.RsMax, s.Rsegs, s.RdMin, s.RdMax, s.RvMin, s.RvMax, s.WrMin,
        s.WrMax);
  }
  if (auto* t = std::get_if<FileTimeRecord>(&r)) {
    return fmt::format("time f={} n={}/{} beg={} end={} sid={}", t->Header.FileId, t->Header.NRecs0,
                       t->Header.NRecs1, t->TBeg, t->TEnd, t->SID);
  }
  auto& d = std::get<FileDisconnectRecord>(r);
  return fmt::format("disc f={} user={} uid={}", d.Header.FileId, d.UserID, d.Header.UserId);
}

// Expected text for a close whose statistics were not read: the fields stay zero whether the flag
// was clear or the record was too short.
const std::string kZeroOps = "ops=0/0/0 rs=0/0 segs=0 rd=0/0 rv=0/0 wr=0/0";
// Must match the values written by ops(). The signed fields show there: 0xffffffff prints as -1
// and 0x8000 as -32768, while 1 << 40 prints as 1099511627776.
const std::string kOps = "ops=10/11/-1 rs=2/-32768 segs=1099511627776 rd=100/200 rv=300/400 wr=500/600";

// Two kinds of damage end differently. A RecSize below 8, above 16384 or beyond the body stops
// reading and keeps the records before it. A RecSize that passes those checks but whose fixed part
// runs past the body discards the whole list, earlier records included: an open with RecSize 8 and
// 7 bytes after its header needs 8, so the result is empty.
TEST(FileRecordsTest, Table) {
  struct Case {
    const char* name;
    Buf body;
    std::vector<std::string> want;
  };
  // The name fills what is left after 16 fixed bytes (8 of header, 8 of file size), so the buffer
  // is exactly as long as its RecSize. That way the bigger one can be refused just for exceeding
  // 16384, not for running past the body.
  Buf big = openRec(0, 16384, 1, 0, std::nullopt, std::string(16384 - 16, 'n'));
  Buf bigger = openRec(0, 16385, 1, 0, std::nullopt, std::string(16385 - 16, 'n'));
  const std::string xfr40 = std::string(32, '\x07');
  // A record of kind 3 yields no output line. Its 8 header bytes and 32 payload bytes match its
  // RecSize of 40, so the reader can step over it and find the next record.
  Buf xfr = cat({recordHeader(3, 0, 40, 77), bytesOf(xfr40)});
  // Some rows depend on where reading resumes. With RecSize 4 the leading time record is left
  // after 4 bytes, so its second word 0x04000008 is read as a disconnect header of size 8 and the
  // following word 9 as its id. With RecSize 79 the next header starts on the last statistics
  // byte: 0x58, 4, 0, 0 gives a RecSize of 0, which ends the list before the disconnect for 9. In
  // the time row, the counts 3 and 0xffff also read as one file id, 3 * 65536 + 65535 = 262143.
  const Case cases[] = {
      {"leading time record is skipped",
       cat({timeRec(24, 1, 2, 3, 4, 5), openRec(1, 24, 11, 4096, 7, std::string("/a\0\0", 4))}),
       {"open f=11 flag=1 size=24 user=7 uid=7 fsize=4096 lfn=/a"}},
      {"only a time record", timeRec(24, 1, 2, 3, 4, 5), {}},
      {"open then time then disconnect",
       cat({openRec(1, 24, 11, 1, 7, std::string("/a\0\0", 4)), timeRec(24, 3, 0xffff, 0x80000000, 6, 0xffffffffffffffff),
            discRec(9)}),
       {"open f=11 flag=1 size=24 user=7 uid=7 fsize=1 lfn=/a",
        "time f=262143 n=3/-1 beg=-2147483648 end=6 sid=-1", "disc f=9 user=9 uid=0"}},
      {"name padded with NULs", openRec(1, 36, 5, 0, 7, std::string("/store/a.root\0\0\0", 16)),
       {"open f=5 flag=1 size=36 user=7 uid=7 fsize=0 lfn=/store/a.root"}},
      {"no user id flag: name from byte 16, inner NUL kept",
       openRec(0, 24, 5, 0, std::nullopt, std::string("ab\0c\0\0\0\0", 8)),
       {"open f=5 flag=0 size=24 user=0 uid=0 fsize=0 lfn=ab\\0c"}},
      {"other flag bits do not read a user id", openRec(0xfe, 20, 5, 0, std::nullopt, "abcd"),
       {"open f=5 flag=254 size=20 user=0 uid=0 fsize=0 lfn=abcd"}},
      {"user id flag with fewer than 4 bytes left", cat({openRec(1, 16, 5, 3, std::nullopt, ""), Buf{1, 2}}),
       {"open f=5 flag=1 size=16 user=0 uid=0 fsize=3 lfn="}},
      {"user id read past a RecSize of 8", cat({recordHeader(1, 1, 8, 5), discRec(0x0a0b0c0d), discRec(6)}),
       // the fixed part takes the first disconnect as its file size, the id
       // comes from the second; reading resumes at the record's start plus 8
       {"open f=5 flag=1 size=8 user=67108872 uid=67108872 fsize=288230410679946253 lfn=",
        "disc f=168496141 user=168496141 uid=0", "disc f=6 user=6 uid=0"}},
      {"close with statistics", cat({closeRec(2, 80, 12, 1, 2, 3), ops()}),
       {"close f=12 flag=2 size=80 xfr=1/2/3 " + kOps}},
      {"close with statistics flag at the end of the body", closeRec(2, 32, 12, 1, 2, 3),
       {"close f=12 flag=2 size=32 xfr=1/2/3 " + kZeroOps}},
      {"close without the flag ignores following bytes", cat({closeRec(1, 80, 12, 1, 2, 3), ops()}),
       {"close f=12 flag=1 size=80 xfr=1/2/3 " + kZeroOps}},
      // Statistics are read only from inside the record: 48 bytes after a
      // close too short to hold them belong to the records that follow.
      {"statistics announced but outside the record",
       cat({closeRec(2, 32, 12, 0, 0, 0), recordHeader(4, 0, 8, 258), xfr}),
       {"close f=12 flag=2 size=32 xfr=0/0/0 " + kZeroOps, "disc f=258 user=258 uid=0"}},
      {"statistics one byte short of the record's end",
       cat({closeRec(2, 79, 12, 1, 2, 3), ops(), discRec(9)}),
       {"close f=12 flag=2 size=79 xfr=1/2/3 " + kZeroOps}},  // then 79 is no record start
      {"statistics followed by more bytes of the record",
       cat({closeRec(2, 88, 12, 1, 2, 3), ops(), Buf(8, 0xee), discRec(9)}),
       {"close f=12 flag=2 size=88 xfr=1/2/3 " + kOps, "disc f=9 user=9 uid=0"}},
      {"leading time record of RecSize 0", cat({timeRec(0, 0, 0, 0, 0, 0), discRec(3)}), {}},
      {"leading time record of RecSize 4 starts reading inside it",
       cat({recordHeader(2, 0, 4, 0x04000008), Buf{0, 0, 0, 9}, Buf(4, 0)}),
       {"disc f=9 user=9 uid=0"}},
      {"leading time record longer than the body", cat({recordHeader(2, 0, 100, 0), discRec(3)}), {}},
      {"RecSize 7 ends the list", cat({discRec(1), recordHeader(4, 0, 7, 2), discRec(3)}), {"disc f=1 user=1 uid=0"}},
      {"RecSize 16385 ends the list", cat({discRec(1), bigger}), {"disc f=1 user=1 uid=0"}},
      {"RecSize 16384 is allowed", cat({discRec(1), big, discRec(2)}),
       {"disc f=1 user=1 uid=0", "open f=1 flag=0 size=16384 user=0 uid=0 fsize=0 lfn=" + std::string(16368, 'n'),
        "disc f=2 user=2 uid=0"}},
      {"RecSize beyond the body ends the list", cat({discRec(1), recordHeader(4, 0, 9, 2)}), {"disc f=1 user=1 uid=0"}},
      {"trailing bytes shorter than a header", cat({discRec(1), Buf{4, 0, 0, 8, 0, 0, 0}}),
       {"disc f=1 user=1 uid=0"}},
      {"close fixed part past the end empties the list",
       cat({discRec(1), openRec(1, 24, 2, 0, 3, std::string("/x\0\0", 4)), recordHeader(0, 0, 8, 4), Buf(12, 0)}), {}},
      {"open fixed part past the end empties the list", cat({discRec(1), recordHeader(1, 0, 8, 4), Buf(7, 0)}), {}},
      {"time fixed part past the end empties the list", cat({discRec(1), timeRec(24, 0, 0, 0, 0, 0), recordHeader(2, 0, 8, 4), Buf(15, 0)}),
       {}},
      {"disconnect", Buf{4, 0, 0, 8, 0, 0, 1, 2}, {"disc f=258 user=258 uid=0"}},
      {"transfer record between closes is skipped",
       cat({closeRec(0, 32, 1, 5, 0, 0), xfr, closeRec(0, 32, 2, 6, 0, 0)}),
       {"close f=1 flag=0 size=32 xfr=5/0/0 " + kZeroOps, "close f=2 flag=0 size=32 xfr=6/0/0 " + kZeroOps}},
      {"unknown kinds are skipped", cat({recordHeader(9, 0, 12, 1), Buf(4, 0), discRec(5)}), {"disc f=5 user=5 uid=0"}},
      {"empty body", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParsePacket(packet('f', c.body));
    // Asserted for broken bodies too, and needed before r is dereferenced below.
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    std::vector<std::string> got;
    for (const FileRecord& rec : r->FileRecords) got.push_back(describe(rec));
    // Compares whole vectors, so an extra, absent or reordered record fails as well as a wrong
    // field.
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace corvane::parser
