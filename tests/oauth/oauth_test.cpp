#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "common/base64.h"
#include "oauth/jwt.h"
#include "oauth/keys.h"
#include "oauth/private_file.h"
#include "oauth/registry_http.h"
#include "testing/temp_dir.h"

namespace corvane::oauth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::testing::TempDir;

mode_t modeOf(const std::string& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(WriteFileAtomic, PrivateFromTheStartAndNothingLeftBehind) {
  const TempDir tmp("corvane-oauth");
  const std::string& dir = tmp.Path();
  const std::string path = dir + "/new/deeper/key.pem";
  const mode_t old = umask(0);  // a permissive umask must not widen the mode
  ASSERT_TRUE(writeFileAtomic(path, "secret", 0600));
  umask(old);
  EXPECT_EQ(slurp(path), "secret");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir + "/new"), 0700u);
  EXPECT_EQ(modeOf(dir + "/new/deeper"), 0700u);

  // A link planted at the target is replaced, never followed.
  const std::string victim = dir + "/victim";
  std::ofstream(victim) << "untouched";
  const std::string link = dir + "/new/deeper/token";
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  ASSERT_TRUE(writeFileAtomic(link, "tok", 0600));
  EXPECT_EQ(slurp(victim), "untouched");
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(slurp(link), "tok");

  for (const auto& e : fs::directory_iterator(dir + "/new/deeper")) {
    EXPECT_NE(e.path().filename().string().rfind(".oauth-tmp-", 0), 0u) << e.path();
  }
  // A parent that is a file: the error names it, nothing is created.
  auto s = writeFileAtomic(victim + "/x", "y", 0600);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find(victim), std::string::npos) << s.error().Text();
  fs::remove_all(dir);
}

TEST(Keys, SaveLoadAndPublicForm) {
  const TempDir tmp("corvane-oauth");
  const std::string& dir = tmp.Path();
  auto key = generateRSAKey();
  ASSERT_TRUE(key) << key.error().Text();
  ASSERT_TRUE(savePrivateKey(dir + "/k.pem", *key));
  EXPECT_EQ(modeOf(dir + "/k.pem"), 0600u);
  EXPECT_EQ(slurp(dir + "/k.pem").rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  auto back = loadPrivateKey(dir + "/k.pem");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(EVP_PKEY_eq(key->get(), back->get()), 1);

  auto p = rsaJWKParams(*key);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->e, "AQAB");
  auto n = common::Base64URLDecode(p->n);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->size(), 256u);
  EXPECT_NE((*n)[0], '\0');
  auto kid = jwkThumbprint(*key);
  ASSERT_TRUE(kid);
  EXPECT_EQ(kid->size(), 43u);
  EXPECT_EQ(*kid, rsaThumbprint(p->n, p->e));

  // The first block counts, whatever its label.
  std::string pem = slurp(dir + "/k.pem");
  std::string relabelled = pem;
  for (auto [from, to] : {std::pair{"BEGIN RSA PRIVATE KEY", "BEGIN SOMETHING"},
                          std::pair{"END RSA PRIVATE KEY", "END SOMETHING"}}) {
    relabelled.replace(relabelled.find(from), std::string(from).size(), to);
  }
  std::ofstream(dir + "/other.pem") << relabelled;
  EXPECT_TRUE(loadPrivateKey(dir + "/other.pem"));

  std::ofstream(dir + "/none.pem") << "not a key\n";
  auto none = loadPrivateKey(dir + "/none.pem");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no PEM block found in " + dir + "/none.pem");
  EXPECT_FALSE(loadPrivateKey(dir + "/missing.pem"));
  fs::remove_all(dir);
}

TEST(Keys, ThumbprintOfTheStandardExample) {
  // The example of RFC 7638, section 3.1.
  const std::string n =
      "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECPebWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw";
  EXPECT_EQ(rsaThumbprint(n, "AQAB"), "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
  EXPECT_EQ(tokenDigest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ClientAssertion, HeaderClaimsAndAVerifyingSignature) {
  auto key = generateRSAKey();
  ASSERT_TRUE(key);
  auto a = buildClientAssertion("client-7", "https://reg.example/token", "KID", *key, 1700000000);
  ASSERT_TRUE(a);
  auto d1 = a->find('.'), d2 = a->rfind('.');
  ASSERT_NE(d1, d2);
  EXPECT_EQ(*common::Base64URLDecode(a->substr(0, d1)), R"({"alg":"RS256","kid":"KID","typ":"JWT"})");
  auto claims = nlohmann::json::parse(*common::Base64URLDecode(a->substr(d1 + 1, d2 - d1 - 1)));
  std::string jti = claims["jti"];
  EXPECT_EQ(claims.dump(), nlohmann::json({{"aud", "https://reg.example/token"},
                                           {"exp", 1700000060},
                                           {"iat", 1700000000},
                                           {"iss", "client-7"},
                                           {"jti", jti},
                                           {"sub", "client-7"}})
                               .dump());
  EXPECT_EQ(jti.size(), 36u);
  EXPECT_EQ(jti[14], '4');

  auto sig = common::Base64URLDecode(a->substr(d2 + 1));
  ASSERT_TRUE(sig);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key->get()), 1);
  EXPECT_EQ(EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                             reinterpret_cast<const unsigned char*>(a->data()), d2),
            1);
  EVP_MD_CTX_free(md);
  EXPECT_NE(newUUID(), newUUID());
}

std::string jwtWith(const std::string& claims) {
  return common::Base64URLEncode(R"({"alg":"none"})") + "." + common::Base64URLEncode(claims) + ".sig";
}

TEST(Lifetimes, ReadFromTokensAndClamped) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  struct Case {
    std::string token;
    std::chrono::nanoseconds want;
  } cases[] = {
      {jwtWith(R"({"exp":1700000600})"), 600s},
      {jwtWith(R"({"exp":1699999999})"), 0s},        // passed
      {jwtWith(R"({"sub":"x"})"), 0s},               // no expiry
      {"not.a-jwt", 0s},
      {"opaque-token", 0s},
      {jwtWith(R"({"exp":1e300})"), kMaxLifetime},   // far away: a year, no overflow
      {jwtWith(R"({"exp":99999999999999999})"), kMaxLifetime},
  };
  for (const auto& c : cases) EXPECT_EQ(lifetimeFromJWT(c.token, now), c.want) << c.token;
  EXPECT_EQ(untilExpiry(-99999999999999999, now), -kMaxLifetime);
}

TEST(EndpointError, TextAndClassification) {
  struct Case {
    int64_t status;
    std::string body;
    std::string text;
    bool permanent, rejected;
  } cases[] = {
      {403, R"({"error":"access_denied","error_description":"bad token"})", "status 403: access_denied: bad token", true, true},
      {403, "  bad token \n", "status 403: bad token", true, false},
      {400, R"({"error":"","error_description":"x"})", R"(status 400: {"error":"","error_description":"x"})", true, false},
      {408, R"({"error":"timeout"})", "status 408: timeout: ", false, false},
      {429, R"({"error":"slow_down"})", "status 429: slow_down: ", false, false},
      {503, "down", "status 503: down", false, false},
      {302, "", "status 302: ", false, false},
      {400, "line one\nline two\x1b[0m", "status 400: line one\\nline two\\x1b[0m", true, false},
  };
  for (const auto& c : cases) {
    auto e = newEndpointError(c.status, c.body);
    EXPECT_EQ(e.Text(), c.text);
    EXPECT_EQ(e.permanent(), c.permanent) << c.text;
    EXPECT_EQ(e.rejected(), c.rejected) << c.text;
  }
  // Long descriptions are cut, never inside a UTF-8 sequence.
  std::string longBody(1000, 'a');
  longBody.replace(299, 2, "\xc3\xa9");
  auto e = newEndpointError(500, longBody);
  EXPECT_EQ(e.Description, std::string(299, 'a') + "...");
}

}  // namespace
}  // namespace corvane::oauth
