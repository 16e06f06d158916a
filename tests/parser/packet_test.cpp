/*
 * Tests ParsePacket as a whole: framing checks, choice of a record reader by the first byte, error
 * texts, and the Packet it returns. A packet keeps its raw bytes, and a map record's Info is a
 * view into them, so several tests compare pointers as well as text. Inputs are built with a
 * matching header by default, and framing failures are made by altering the length field or
 * cutting the bytes short. The last test checks that copied and moved packets keep their views
 * valid.
 */
#include "parser/packet.h"

#include <gtest/gtest.h>

#include "testing/packet_bytes.h"

namespace corvane::parser {
namespace {

using namespace corvane::testing;

Buf raw(std::string_view s) { return bytesOf(s); }

// Overwrites the big-endian length in bytes 2 and 3 of its own copy, leaving the rest as built.
// The buffer must hold at least 4 bytes.
Buf withPlen(Buf b, uint16_t plen) {
  b[2] = uint8_t(plen >> 8);
  b[3] = uint8_t(plen);
  return b;
}

TEST(ParsePacketTest, FramingAndDispatchErrors) {
  struct Case {
    const char* name;
    Buf in;
    std::string err;    // whole text; empty means the packet is accepted
    std::string inner;  // text of the wrapped error, when there is one
  };
  Buf fBroken;  // close record of RecSize 8 in the last 20 bytes of the body
  zeros(fBroken, 0);
  // Kind 0, flags 0, RecSize 8. With the id and 12 zeros the body is 20 bytes, short of the 32 a
  // close needs, so the packet is accepted with no file records.
  be32(fBroken, 0x00000008);
  be32(fBroken, 1);
  zeros(fBroken, 12);
  // The byte counts in the messages differ by reader: user, token and map errors count the whole
  // packet, header included (8 + 3 = 11), while the gstream error counts the body alone (15). The
  // literal of the seven-byte row is split after \x07 because "abc" would otherwise be read as
  // more hex digits. The byte 0xe9 is printed as the character U+00E9 in UTF-8, hence \xc3\xa9.
  const Case cases[] = {
      {"empty", {}, "packet too short: 0 bytes", ""},
      {"seven bytes", raw(std::string_view("p\x01\x00\x07" "abc", 7)), "packet too short for binary header: 7 bytes", ""},
      {"plen one more", withPlen(packet('p', {0}), 10), "packet length mismatch: got 9, expected 10", ""},
      {"plen one less", withPlen(packet('p', {0}), 8), "packet length mismatch: got 9, expected 8", ""},
      {"unknown letter", packet('Z', {}), "unknown packet type: Z (0x5a)", ""},
      {"unknown high byte", packet('\xe9', {}), "unknown packet type: \xc3\xa9 (0xe9)", ""},
      {"user 8 bytes", packet('u', {}), "failed to parse user record: user record too short: 8 bytes",
       "user record too short: 8 bytes"},
      {"user 11 bytes", packet('u', {0, 0, 1}),
       "failed to parse user record: user record too short: 11 bytes", "user record too short: 11 bytes"},
      {"user without text", mapPacket('u', 5, ""),
       "failed to parse user record: failed to parse user info: empty user info",
       "failed to parse user info: empty user info"},
      {"token short", packet('T', {0, 0}),
       "failed to parse token record: token record too short: 10 bytes", "token record too short: 10 bytes"},
      {"token bad identity", mapPacket('T', 5, "p/u.1@h\n&s=x"),
       "failed to parse token record: failed to parse user info: missing : in user info: u.1",
       "failed to parse user info: missing : in user info: u.1"},
      {"dict short", packet('d', {0, 0, 0}), "failed to parse dict record: map record too short: 11 bytes",
       "map record too short: 11 bytes"},
      {"map short", packet('=', {}), "failed to parse map record: map record too short: 8 bytes",
       "map record too short: 8 bytes"},
      {"info short", packet('i', {1}), "failed to parse info record: map record too short: 9 bytes",
       "map record too short: 9 bytes"},
      {"eainfo short", packet('U', {1, 2}), "failed to parse eainfo record: map record too short: 10 bytes",
       "map record too short: 10 bytes"},
      {"gstream 23 bytes", packet('g', Buf(15, 0)),
       "failed to parse gstream record: gstream packet too short: 15 bytes",
       "gstream packet too short: 15 bytes"},
      {"gstream bad line", packet('g', [] { Buf b(16, 0); put(b, "[1]\n"); return b; }()),
       "failed to parse gstream record: failed to parse gstream event JSON: event is a JSON array, not an object",
       "failed to parse gstream event JSON: event is a JSON array, not an object"},
      {"file body never fails", packet('f', fBroken), "", ""},
      {"p header only", packet('p', {}), "", ""},
      {"r", packet('r', {1, 2, 3}), "", ""},
      {"t", packet('t', {1, 2, 3}), "", ""},
      {"x", packet('x', {}), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParsePacket(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_FALSE(r->IsXML);
      EXPECT_EQ(r->PacketType, c.in[0]);
      EXPECT_TRUE(r->FileRecords.empty());
      // None of the accepted rows carries a record, so no optional part may be set.
      EXPECT_FALSE(r->MapRecord || r->UserRecord || r->ServerInfo || r->GStreamRecord);
      // The checks below read the error, which does not exist for an accepted packet.
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.err);
    if (c.inner.empty()) {
      // An error raised by the framing or dispatch itself wraps nothing.
      EXPECT_EQ(r.error().Cause(), nullptr);
    } else {
      // Cause() is dereferenced on the next line.
      ASSERT_NE(r.error().Cause(), nullptr);
      EXPECT_EQ(r.error().Cause()->Text(), c.inner);
    }
  }
}

// A leading '<' is enough to take the packet as XML, ahead of the length checks: a single byte
// passes here, though a binary packet needs 8. The header stays zero, and NULs after the '<' are
// kept in RawData.
TEST(ParsePacketTest, XmlPacketsAreKeptWhole) {
  for (std::string_view in : {std::string_view("<"), std::string_view("<stats id=\"info\">"),
                              std::string_view("<\x00\x00\x00\x00\x00\x00\x00\x00\x00", 10)}) {
    auto r = ParsePacket(bytesOf(in));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_TRUE(r->IsXML);
    EXPECT_EQ(r->PacketType, 0);
    EXPECT_EQ(r->Header.Code, 0);
    EXPECT_EQ(r->Header.Plen, 0);
    EXPECT_EQ(r->RawData, in);
    EXPECT_FALSE(r->MapRecord);
  }
}

TEST(ParsePacketTest, HeaderFieldsAndRawData) {
  // A sequence of 200 and a start above 2^31 show which fields are signed: Pseq must stay 200
  // while ServerStart turns negative.
  Buf in = packet('p', {}, 200, 0x80000001u);
  auto r = ParsePacket(in);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Header.Code, 'p');
  EXPECT_EQ(r->Header.Pseq, 200);
  EXPECT_EQ(r->Header.Plen, 8);
  EXPECT_EQ(r->Header.ServerStart, -2147483647);  // 2^31+1 reinterpreted
  EXPECT_EQ(r->PacketType, 'p');
  EXPECT_EQ(r->RawData, std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
  // ParsePacket receives nothing but the bytes, so it has no address to store.
  EXPECT_TRUE(r->RemoteAddr.empty());
}

// The line feed decides whether ServerInfo is present, not what follows it: a text ending in one
// gives a present but empty ServerInfo. Info keeps the full text in each case.
TEST(ParsePacketTest, ServerIdentificationOnMapPackets) {
  struct Case {
    const char* name;
    std::string info;
    bool hasServer;
    ServerInfo want;
  };
  // In the last row the second line feed is ordinary text inside the first site value, which the
  // later site=b then replaces. Empty info is valid here, whereas a user packet without text is an
  // error.
  const Case cases[] = {
      {"no line feed", "xrootd/root.1:2@vm", false, {}},
      {"empty info", "", false, {}},
      {"only line feed at end", "xrootd/root.1:2@vm\n", true, {}},
      {"full list", "=/root.11915:20394@vm\n&site=T2_X&port=1094&inst=anon&pgm=xrootd&ver=v5.5.3",
       true, {"T2_X", "1094", "anon", "xrootd", "v5.5.3"}},
      {"split at first line feed", "id\n&site=a\n&port=2&site=b", true, {"b", "2", "", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParsePacket(mapPacket('=', 0, c.info));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_TRUE(r->MapRecord);
    EXPECT_EQ(r->MapRecord->Info, c.info);
    ASSERT_EQ(r->ServerInfo.has_value(), c.hasServer);
    if (c.hasServer) {
      EXPECT_EQ(*r->ServerInfo, c.want);
    }
  }
}

TEST(ParsePacketTest, MapRecordsOfEveryCode) {
  for (char code : {'=', 'd', 'i', 'U'}) {
    SCOPED_TRACE(code);
    // The length 20 takes in the NUL and the 0xff at the end, which must survive in Info. The id
    // 0xfffffffe shows that DictId is unsigned.
    auto r = ParsePacket(mapPacket(code, 0xfffffffe, std::string_view("u/x.1:2@h\n/store/a\x00\xff", 20), 9));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_TRUE(r->MapRecord);
    EXPECT_EQ(r->MapRecord->DictId, 0xfffffffeu);
    EXPECT_EQ(r->MapRecord->Header.Pseq, 9);
    EXPECT_EQ(r->MapRecord->Header.Code, uint8_t(code));
    EXPECT_EQ(r->MapRecord->Info, std::string_view("u/x.1:2@h\n/store/a\x00\xff", 20));
    // Info is a view of the packet's own bytes, from offset 12.
    EXPECT_EQ(r->MapRecord->Info.data(), r->RawData.data() + 12);
    EXPECT_FALSE(r->UserRecord);
  }
}

// The id is built from the map record's dictionary id or from the first file record. Where neither
// applies it falls back to "unknown-" and the header's sequence number. User and token packets
// take that fallback although they carry a dictionary id.
TEST(ParsePacketTest, GetRequestID) {
  Buf open;  // open record, file 11, user 7
  // Kind 1, flag 1 (a user id follows), RecSize 0x18 = 24: 8 of header, 8 of file size, 4 of user
  // id and 4 of padding for the name.
  be32(open, 0x01010018);
  be32(open, 11);
  be64(open, 0);
  be32(open, 7);
  zeros(open, 4);
  Buf close;  // close record, file 12
  // Kind 0 without flags, RecSize 0x20 = 32: 8 of header and 24 of transfer counts. A close has no
  // user id, so its request id ends in 0.
  be32(close, 0x00000020);
  be32(close, 12);
  zeros(close, 24);
  Buf timeSecond = open;  // an open record, then a time record
  be32(timeSecond, 0x02000018);
  // Two 16-bit counts, 3 and 4, which read together as a file id give 3 * 65536 + 4 = 196612, the
  // number expected at the end of the test.
  be32(timeSecond, 0x00030004);
  be32(timeSecond, 100);
  be32(timeSecond, 101);
  be64(timeSecond, 99);
  Buf disc;
  be32(disc, 0x04000008);
  be32(disc, 5);
  const struct {
    const char* name;
    Buf in;
    std::string want;
  } cases[] = {
      {"dict", mapPacket('d', 42, "x"), "map-42"},
      {"token", mapPacket('T', 3, "p/u.1:2@h", 7), "unknown-7"},
      {"user", mapPacket('u', 3, "p/u.1:2@h", 8), "unknown-8"},
      {"open first", packet('f', open), "open-11-7"},
      {"close first", packet('f', close), "close-12-0"},
      {"disconnect first", packet('f', disc, 33), "unknown-33"},
      {"no file records", packet('f', {}, 34), "unknown-34"},
      {"xml", bytesOf("<x/>"), "unknown-0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParsePacket(c.in);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->GetRequestID(), c.want);
  }
  // A time record listed first: an open record is needed before it so the
  // leading one is not skipped, then drop the open record from the list.
  auto r = ParsePacket(packet('f', timeSecond));
  ASSERT_TRUE(r.has_value());
  // Makes sure the time record was kept before the first entry is erased.
  ASSERT_EQ(r->FileRecords.size(), 2u);
  r->FileRecords.erase(r->FileRecords.begin());
  EXPECT_EQ(r->GetRequestID(), "time-196612-99");
}

TEST(ParsePacketTest, CopiesOwnTheirBytes) {
  std::optional<Packet> original;
  {
    auto r = ParsePacket(mapPacket('=', 1, "id\n&site=S"));
    ASSERT_TRUE(r.has_value());
    // The parse result dies at the end of this block, so the stored packet must already stand on
    // its own.
    original = std::move(*r);
  }
  Packet copy = *original;
  Packet assigned;
  assigned = *original;
  // Comes after both copies because it takes the content of the original away.
  Packet moved = std::move(*original);
  original.reset();  // the views of the copies must not depend on it
  for (const Packet* p : {&copy, &assigned, &moved}) {
    // Header, dictionary id and the ten characters of text: 22 bytes.
    EXPECT_EQ(p->RawData.size(), 8u + 4u + 10u);
    EXPECT_EQ(p->RawData.substr(12), "id\n&site=S");
    ASSERT_TRUE(p->MapRecord);
    EXPECT_EQ(p->MapRecord->Info, "id\n&site=S");
    // Equal text would not be enough: Info must point into this packet's own bytes, not into those
    // of the packet it came from.
    EXPECT_EQ(p->MapRecord->Info.data(), p->RawData.data() + 12);
    EXPECT_EQ(p->ServerInfo->Site, "S");
  }
  EXPECT_NE(copy.RawData.data(), moved.RawData.data());
}

}  // namespace
}  // namespace corvane::parser
