// Packets recorded from a real XRootD 5.5 server by scripts/record-packets.sh:
// an xrdcp upload of a 100000-byte file to /store/test/file1.root, an xrdcp
// download of it, then xrdfs ls and stat, all as the local user root.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "parser/fixtures.h"
#include "parser/packet.h"

namespace corvane::parser {
namespace {

using namespace testing;

TEST(RealPacketsTest, DecodeToWhatTheServerWasAskedToDo) {
  std::vector<Fixture> fixtures = loadFixtures("real");
  ASSERT_FALSE(fixtures.empty()) << "no fixtures under " << PARSER_FIXTURES << "/real";

  std::map<uint32_t, UserRecord> users;  // by dictionary id
  std::map<uint32_t, std::string> paths;  // "d" records: id -> path line
  std::vector<FileOpenRecord> opens;
  std::vector<FileCloseRecord> closes;
  std::set<uint32_t> disconnected;
  std::optional<ServerInfo> server;
  std::string codes;

  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.name);
    auto r = ParsePacket(f.bytes);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    codes.push_back(char(r->PacketType));
    EXPECT_EQ(r->Header.Plen, f.bytes.size());
    if (r->UserRecord) users[r->UserRecord->DictId] = *r->UserRecord;
    if (r->PacketType == 'd') {
      std::string_view info = r->MapRecord->Info;
      paths[r->MapRecord->DictId] = std::string(info.substr(info.find('\n') + 1));
    }
    if (r->ServerInfo) server = *r->ServerInfo;
    for (const FileRecord& rec : r->FileRecords) {
      if (auto* o = std::get_if<FileOpenRecord>(&rec)) opens.push_back(*o);
      if (auto* c = std::get_if<FileCloseRecord>(&rec)) closes.push_back(*c);
      if (auto* d = std::get_if<FileDisconnectRecord>(&rec)) disconnected.insert(d->UserID);
    }
  }
  EXPECT_EQ(codes, "uududuutf=");

  // Five logins (two xrdcp, three xrdfs), all root over IPv4-mapped loopback.
  ASSERT_EQ(users.size(), 5u);
  std::multiset<std::string> programs;
  for (const auto& [id, u] : users) {
    EXPECT_EQ(u.UserInfo.Protocol, "xroot");
    EXPECT_EQ(u.UserInfo.Username, "root");
    EXPECT_EQ(u.UserInfo.Host, "[::ffff:127.0.0.1]");
    EXPECT_GT(u.UserInfo.Pid, 0);
    EXPECT_EQ(u.AuthInfo.InetVersion, "4");
    programs.insert(u.AuthInfo.ExecName);
    EXPECT_TRUE(disconnected.count(id)) << "user " << id << " never disconnected";
  }
  EXPECT_EQ(programs, (std::multiset<std::string>{"xrdcp", "xrdcp", "xrdfs", "xrdfs", "xrdfs"}));

  // Both transfers opened the file, each by one of the xrdcp users.
  ASSERT_EQ(opens.size(), 2u);
  for (const FileOpenRecord& o : opens) {
    EXPECT_EQ(o.Lfn, "/store/test/file1.root");
    ASSERT_TRUE(users.count(o.User));
    EXPECT_EQ(users[o.User].AuthInfo.ExecName, "xrdcp");
    EXPECT_EQ(paths[o.Header.FileId], "/store/test/file1.root");
  }
  EXPECT_EQ(opens[0].FileSize, 0);       // the upload creates the file
  EXPECT_EQ(opens[1].FileSize, 100000);  // the download finds it full

  // The upload wrote the file with page writes, whose count includes a
  // 4-byte checksum per 4 KiB page: 100000 + 25 * 4. The download read it.
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_EQ(closes[0].Header.FileId, opens[0].Header.FileId);
  EXPECT_EQ(closes[0].Xfr.Write, 100100);
  EXPECT_EQ(closes[0].Xfr.Read + closes[0].Xfr.Readv, 0);
  EXPECT_EQ(closes[0].Ops.Write, 1);
  EXPECT_EQ(closes[1].Header.FileId, opens[1].Header.FileId);
  EXPECT_EQ(closes[1].Xfr.Read + closes[1].Xfr.Readv, 100000);
  EXPECT_EQ(closes[1].Xfr.Write, 0);
  EXPECT_EQ(closes[1].Ops.Read, 1);

  ASSERT_TRUE(server);
  EXPECT_EQ(server->Program, "xrootd");
  EXPECT_EQ(server->Version, "v5.5.3");
  EXPECT_EQ(server->Instance, "anon");
  EXPECT_FALSE(server->Port.empty());
}

}  // namespace
}  // namespace corvane::parser
