/*
 * Registers this program as a client at an OAuth registry and then keeps a current access token in
 * a file. newOAuthManager either loads the identity of an earlier registration or prepares a key
 * for a new one; run does the network work, registering while clientID_ is empty and then looping
 * through fetch, write and sleep. clientID_, privateKey_ and kid_ belong together: the registry is
 * told the key and its thumbprint at registration, and each later assertion is signed with that
 * key. Requests that fail come back as a Failure, whose endpoint part decides how long to wait and
 * how loudly to log.
 */
#include "oauth/manager.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <unistd.h>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/duration.h"
#include "common/json_writer.h"
#include "common/text.h"
#include "config/build_info.h"
#include "oauth/jwt.h"
#include "oauth/private_file.h"
#include "ops/log.h"

namespace corvane::oauth {

using namespace std::chrono_literals;

namespace {

constexpr const char* kBootstrapHint =
    "fix it, or remove bootstrap_token_file to register without a token and wait for approval";
constexpr const char* kAssertionType = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";


// application/x-www-form-urlencoded: unreserved bytes as they are, a blank
// as "+", everything else as %XX.
std::string formEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned because a negative char is undefined input for isalnum and
  // would index hex out of range. For example ':' is 0x3A, so c >> 4 is 3 and c & 15 is 10, which
  // gives "%3A".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A Failure without an endpoint part stands for trouble that carries no verdict of the registry,
// such as no reply or an unusable one. The loops answer it with their plain retry pause.
Failure failWith(Error e) { return Failure{std::move(e), std::nullopt}; }

// Computes in double and drops any fraction of a nanosecond: 5 s divided by 100 is 50 ms. The
// divisor must be positive and finite, which Shortened checks first.
std::chrono::nanoseconds scaled(std::chrono::nanoseconds d, double divisor) {
  return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(d.count()) / divisor));
}

// The id goes through JsonWriter so that quotes or backslashes in it are escaped. newOAuthManager
// reads the same "client_id" member back on the next start.
std::string registrationStateJSON(const std::string& clientID) {
  common::JsonWriter w;
  w.String(clientID);
  return "{\n  \"client_id\": " + std::string(w.View()) + "\n}";
}

}  // namespace

// Divides the waits between attempts. The thresholds usableOnDisk, writeGiveUp and leastRefresh
// are left as they are.
Pauses Pauses::Shortened(double divisor) const {
  Pauses p = *this;
  // Written as a negated comparison so that NaN fails it too; zero, negative and infinite divisors
  // also leave the pauses unchanged.
  if (!(divisor > 0) || !std::isfinite(divisor)) return p;
  p.registrationRetry = scaled(registrationRetry, divisor);
  p.registrationRejected = scaled(registrationRejected, divisor);
  p.fetchRetry = scaled(fetchRetry, divisor);
  p.approvalRetry = scaled(approvalRetry, divisor);
  p.approvalWarningRepeat = scaled(approvalWarningRepeat, divisor);
  p.unknownLifetime = scaled(unknownLifetime, divisor);
  p.writeRetry = scaled(writeRetry, divisor);
  // A registry on loopback answers in milliseconds, but a loaded test
  // machine still needs a moment to sign and send.
  p.requestTimeout = std::max<std::chrono::milliseconds>(
      std::chrono::duration_cast<std::chrono::milliseconds>(scaled(requestTimeout, divisor)), 2s);
  return p;
}

// ---- start and preparation ----

Result<std::unique_ptr<oauthManager>> newOAuthManager(const config::Config& config, Pauses pauses) {
  std::unique_ptr<oauthManager> m(new oauthManager(config, pauses));
  // A failed check is not the same as a missing file. Taking it for one would prepare a new
  // registration and could overwrite the key of a client that is already registered.
  auto exists = pathExists(config.OAuthStateFile);
  if (!exists) return Error::Wrap("can't check OAuth state file " + config.OAuthStateFile + ": %w", exists.error());
  // Preparation is local: key, token and pending file. clientID_ stays empty, which is how run
  // knows that it still has to register.
  if (!*exists) {
    if (auto s = m->prepareRegistration(); !s) return s.error();
    return m;
  }
  auto text = readWholeFile(config.OAuthStateFile);
  std::string id;
  // From here text doubles as the error carrier: each check that fails replaces the content with
  // an Error, and the single return below wraps whichever it was. A null or absent client_id
  // leaves id empty and is reported as missing.
  if (text) {
    // The last argument turns exceptions off: bad JSON yields a discarded value, which is no
    // object and so lands in the first branch.
    nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
    if (!j.is_object()) {
      text = Error("invalid JSON");
    } else if (auto it = j.find("client_id"); it != j.end() && it->is_string()) {
      id = it->get<std::string>();
    } else if (it != j.end() && !it->is_null()) {
      text = Error("client_id is not a string");
    }
    if (text && id.empty()) {
      text = Error::Format("registration state {} missing client_id", config.OAuthStateFile);
    }
  }
  if (!text) {
    return Error::Wrap("failed to load OAuth state file " + config.OAuthStateFile + ": %w", text.error());
  }
  // An unreadable key is an error here, with no new key made in its place: the registry knows this
  // client by the old one, and assertions signed with another would not match.
  auto key = loadPrivateKey(config.OAuthPrivateKeyFile);
  if (!key) {
    return Error::Wrap("failed to load OAuth private key " + config.OAuthPrivateKeyFile + ": %w", key.error());
  }
  // The key id is not stored but derived again from the key, which gives the value that doRegister
  // sent in the key set.
  auto kid = jwkThumbprint(*key);
  if (!kid) {
    return Error::Wrap("failed to load OAuth private key " + config.OAuthPrivateKeyFile + ": %w", kid.error());
  }
  m->clientID_ = id;
  m->resumed_ = true;
  m->privateKey_ = *key;
  m->kid_ = *kid;
  ops::Log().Info("OAuth: resuming from persisted registration, client_id: {}", id);
  return m;
}

// A configured file takes precedence over the inline token. An empty inline token is allowed and
// means registering without one, while an empty file is an error. The file is read on each call,
// so a token replaced while the program runs is picked up when registerWithRetry prepares again.
Result<std::string> oauthManager::readBootstrapToken() const {
  const std::string& path = config_.OAuthBootstrapTokenFile;
  if (path.empty()) return config_.OAuthBootstrapToken;
  auto text = readWholeFile(path);
  if (!text) {
    return Error::Wrap(fmt::format("can't read bootstrap_token_file {} ({}): %w", path, kBootstrapHint),
                       text.error());
  }
  std::string token(common::TrimSpace(*text));
  if (token.empty()) return Error::Format("bootstrap_token_file {} is empty ({})", path, kBootstrapHint);
  return token;
}

// Runs once at start and again after the registry rejects a registration. On success
// bootstrapToken_, privateKey_ and kid_ fit together, the key is on disk, and the pending file
// ties that key to the token by the token's digest.
Status oauthManager::prepareRegistration() {
  auto token = readBootstrapToken();
  if (!token) return token.error();
  bootstrapToken_ = *token;
  const std::string digest = tokenDigest(bootstrapToken_);
  // On a repeated call the key of the last attempt is still in memory. Without the reset it would
  // be kept even for a new token, since a key is generated below just when none is set.
  privateKey_.reset();

  // A key made for this very token, by a start that died before the
  // registry answered, is registered again rather than replaced.
  if (auto pending = readWholeFile(pendingFile())) {
    // Damaged JSON or a different digest means the key on disk was not made for this token, and a
    // new one replaces it. With an unchanged token the digest matches and the same key is loaded
    // again.
    nlohmann::json j = nlohmann::json::parse(*pending, nullptr, false);
    if (j.is_object() && j.contains("token_sha256") && j["token_sha256"].is_string() &&
        j["token_sha256"].get<std::string>() == digest) {
      // A key that cannot be loaded is no error at this point; privateKey_ stays empty and the
      // next block generates one.
      if (auto key = loadPrivateKey(config_.OAuthPrivateKeyFile)) {
        privateKey_ = *key;
        ops::Log().Info("OAuth: retrying an interrupted registration with the key at {}",
                        config_.OAuthPrivateKeyFile);
      }
    }
  }
  if (!privateKey_) {
    auto key = generateRSAKey();
    if (!key) return Error::Wrap("failed to generate RSA key: %w", key.error());
    // The key must be on disk before it is registered, because a later start has nothing but this
    // file to sign with.
    if (auto s = savePrivateKey(config_.OAuthPrivateKeyFile, *key); !s) {
      return Error::Wrap("failed to persist private key: %w", s.error());
    }
    privateKey_ = *key;
    ops::Log().Info("OAuth: generated new private key at {}", config_.OAuthPrivateKeyFile);
  }
  auto k = jwkThumbprint(privateKey_);
  if (!k) return Error::Wrap("failed to generate RSA key: %w", k.error());
  kid_ = *k;

  common::JsonWriter w;
  w.BeginObject();
  w.Key("token_sha256");
  w.String(digest);
  w.EndObject();
  // Written after the key and before any request goes out, so an interrupted registration finds
  // both on the next start. The digest is stored instead of the token itself.
  if (auto s = writeFileAtomic(pendingFile(), w.View(), 0600); !s) {
    return Error::Wrap("failed to persist " + pendingFile() + ": %w", s.error());
  }
  if (bootstrapToken_.empty()) {
    ops::Log().Warning(
        "OAuth: no registration token configured; the corvane will register and wait for a "
        "registry admin to approve it");
  }
  return Ok();
}

// ---- registration ----

std::optional<nlohmann::json> oauthManager::askRegistry(const HttpRequest& req, std::stop_token stop,
                                                        std::string_view what, Failure& failure) const {
  // Returns the reply's JSON object, or nullopt with failure filled in. Callers that get nullopt
  // must look at failure, and at the stop token, since a stopped request may end here as well.
  auto reply = postRequest(req, stop, pauses_.requestTimeout);
  if (!reply) {
    failure = failWith(reply.error());
    return std::nullopt;
  }
  // This is the one place that fills the endpoint part, so an error code or a rejection seen by
  // the retry loops stems from an HTTP status outside 200 to 299.
  if (reply->status < 200 || reply->status > 299) {
    endpointError e = newEndpointError(reply->status, reply->body);
    failure = Failure{Error(e.Text()), e};
    return std::nullopt;
  }
  nlohmann::json j = nlohmann::json::parse(reply->body, nullptr, false);
  if (!j.is_object()) {
    failure = failWith(Error::Format("failed to parse {} response: {}", what,
                                     j.is_discarded() ? "invalid JSON" : "not a JSON object"));
    return std::nullopt;
  }
  return j;
}

// Sends one registration request and returns the client id. It writes no file: the id is left to
// the caller, and the management token and URI go into members for saveManagement.
std::optional<std::string> oauthManager::doRegister(std::stop_token stop, Failure& failure) {
  auto jwk = rsaJWKParams(privateKey_);
  if (!jwk) {
    failure = failWith(jwk.error());
    return std::nullopt;
  }
  common::JsonWriter w;
  w.BeginObject();
  w.Key("client_name");
  w.String(config_.OAuthClientName);
  w.Key("grant_types");
  w.BeginArray();
  w.String("client_credentials");
  w.EndArray();
  w.Key("jwks");
  writeJWKS(w, *jwk, kid_);
  // No response type: a client of the client-credentials grant alone. Left
  // out, it would mean ["code"] (RFC 7591), and a provider that follows the
  // standard then insists on redirect URIs this client cannot have.
  w.Key("response_types");
  w.BeginArray();
  w.EndArray();
  if (const std::string& v = config::GetBuildInfo().version; !v.empty()) {
    w.Key("software_version");
    w.String(v);
  }
  w.Key("token_endpoint_auth_method");
  w.String("private_key_jwt");
  w.EndObject();

  HttpRequest req{config_.OAuthRegistrationURL, "application/json", bootstrapToken_, std::string(w.View())};
  auto reply = askRegistry(req, stop, "registration", failure);
  if (!reply) return std::nullopt;
  const nlohmann::json& j = *reply;
  std::string id;
  // An id that is absent, empty or not a string makes the whole reply a failure without an
  // endpoint part, so registerWithRetry tries again with the same key and token.
  if (auto it = j.find("client_id"); it != j.end() && it->is_string()) id = it->get<std::string>();
  if (id.empty()) {
    failure = failWith(Error("registration response missing client_id"));
    return std::nullopt;
  }
  // These members are optional in the reply; one that is missing or not a string becomes empty,
  // which also clears a value from an earlier reply.
  auto text = [&j](const char* name) {
    auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  registrationAccessToken_ = text("registration_access_token");
  registrationClientURI_ = text("registration_client_uri");
  return id;
}

// The registry's means to read, update or delete the client later, in a
// private file of its own; a file of an earlier registration goes. Without
// it the client still works, so a failure here is only logged.
void oauthManager::saveManagement() const {
  const std::string path = managementFile();
  // One of the two is enough to write the file, with the other stored as an empty string. The old
  // file is removed when both are empty.
  if (registrationAccessToken_.empty() && registrationClientURI_.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      ops::Log().Warning("OAuth: can't remove {} of an earlier registration: {}", path, std::strerror(errno));
    }
    return;
  }
  common::JsonWriter token, uri;
  token.String(registrationAccessToken_);
  uri.String(registrationClientURI_);
  const std::string data = "{\n  \"registration_access_token\": " + std::string(token.View()) +
                           ",\n  \"registration_client_uri\": " + std::string(uri.View()) + "\n}";
  if (auto s = writeFileAtomic(path, data, 0600); !s) {
    ops::Log().Error(
        "OAuth: can't keep the registration access token and client URI in {} (needed only to update or "
        "delete the client at the registry later): {}",
        path, s.error());
  }
}

// Returns Ok both when registered and when stopped; the caller tells them apart by clientID_,
// which stays empty on a stop. The one error is a registration that succeeded but could not be
// saved.
Status oauthManager::registerWithRetry(std::stop_token stop) {
  bool reprepare = false;
  std::string lastRejection;
  for (;;) {
    // The first round uses what newOAuthManager prepared. If preparing again fails, the flag stays
    // set, so no request is sent with the token that was just rejected.
    if (reprepare) {
      if (auto s = prepareRegistration(); !s) {
        ops::Log().Error("OAuth: {}", s.error());
        if (!common::sleepCtx(stop, pauses_.registrationRejected)) return Ok();
        continue;
      }
    }
    Failure failure;
    if (auto id = doRegister(stop, failure)) {
      saveManagement();
      // The order matters: the pending file goes after the state file is in place. Removed
      // earlier, a stop in between would leave neither, and the next start would make a new key
      // and register again.
      if (auto s = writeFileAtomic(config_.OAuthStateFile, registrationStateJSON(*id), 0600); !s) {
        // Leaves the loop instead of retrying, since another round would send a second
        // registration for a client the registry has already accepted.
        return Error::Wrap(fmt::format("registered as client_id {} but failed to persist {}: %w", *id,
                                       config_.OAuthStateFile),
                           s.error());
      }
      ::unlink(pendingFile().c_str());
      clientID_ = *id;
      if (!bootstrapToken_.empty()) {
        ops::Log().Info("OAuth: registration complete, client_id: {}", clientID_);
      } else {
        ops::Log().Warning(
            "OAuth: registered without a registration token as client_id {} with key fingerprint {} "
            "- a registry admin must approve it",
            clientID_, kid_);
      }
      return Ok();
    }
    // Checked before the failure is judged, so that a request cut short by a stop is not logged as
    // a registry problem.
    if (stop.stop_requested()) return Ok();
    if (failure.endpoint && failure.endpoint->rejected()) {
      const std::string text = failure.err.Text();
      // The same rejection is logged once, even when temporary failures come between; a changed
      // text is logged again.
      if (text != lastRejection) {
        ops::Log().Error(
            "OAuth: the registry rejected the registration: {} - {} (the corvane re-reads it every {}); "
            "check registration_url too",
            text,
            bootstrapToken_.empty() ? "this registry may require a registration token; supply one"
                                   : "supply a new registration token",
            common::FormatDuration(pauses_.registrationRejected));
        lastRejection = text;
      }
      if (!common::sleepCtx(stop, pauses_.registrationRejected)) return Ok();
      reprepare = true;
      continue;
    }
    ops::Log().Warning("OAuth: registration failed, will retry: {}", failure.err);
    if (!common::sleepCtx(stop, pauses_.registrationRetry)) return Ok();
    // A temporary failure keeps the key and token, so if the registry did take the request but its
    // answer was lost, the retry presents the same key.
    reprepare = false;
  }
}

// ---- access tokens ----

std::optional<oauthManager::Token> oauthManager::fetchToken(std::stop_token stop, Failure& failure) {
  // Wall-clock time, because the registry compares the assertion's times with its own clock. The
  // assertion lives for 60 seconds, so each attempt builds a new one.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto assertion = buildClientAssertion(clientID_, assertionAudience(), kid_, privateKey_, now);
  if (!assertion) {
    failure = failWith(Error::Wrap("failed to build client assertion: %w", assertion.error()));
    return std::nullopt;
  }
  // Each value is escaped on its own, leaving the separators "=" and "&" intact. In the assertion
  // type "urn:ietf" becomes "urn%3Aietf".
  std::string form = "client_assertion=" + formEscape(*assertion) +
                     "&client_assertion_type=" + formEscape(kAssertionType) +
                     "&grant_type=client_credentials";
  if (!config_.OAuthScopes.empty()) {
    std::string scopes;
    // Scopes travel as one blank-separated value: "read" and "write" are joined to "read write"
    // and sent as "read+write".
    for (const auto& s : config_.OAuthScopes) {
      if (!scopes.empty()) scopes += ' ';
      scopes += s;
    }
    form += "&scope=" + formEscape(scopes);
  }
  // The third field, where doRegister puts the bootstrap token, stays empty: the signed assertion
  // in the form authenticates this request.
  HttpRequest req{config_.OAuthTokenURL, "application/x-www-form-urlencoded", "", std::move(form)};
  auto reply = askRegistry(req, stop, "token", failure);
  if (!reply) return std::nullopt;
  const nlohmann::json& j = *reply;
  Token t;
  if (auto it = j.find("access_token"); it != j.end() && it->is_string()) t.accessToken = it->get<std::string>();
  int64_t expiresIn = 0;
  // Absent or null leaves 0, meaning that the lifetime must come from the token. A string such as
  // "3600" or a fraction such as 3600.0 fails the whole reply.
  if (auto it = j.find("expires_in"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer() && !it->is_number_unsigned()) {
      failure = failWith(Error("failed to parse token response: expires_in is not an integer"));
      return std::nullopt;
    }
    // An unsigned value beyond int64 is as good as "for ever".
    expiresIn = it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)
                    ? INT64_MAX
                    : it->get<int64_t>();
  }
  if (t.accessToken.empty()) {
    failure = failWith(Error("token response missing access_token"));
    return std::nullopt;
  }
  // The registry's figure is preferred over the token's own "exp". It is capped at a year,
  // 31536000 seconds, while still in seconds, since INT64_MAX seconds would overflow once counted
  // in nanoseconds. Zero or a negative figure falls back to the claim, which gives 0 when it
  // cannot be read.
  if (expiresIn > 0) {
    t.lifetime = std::chrono::seconds(std::min<int64_t>(expiresIn, kMaxLifetime.count()));
  } else {
    t.lifetime = lifetimeFromJWT(t.accessToken, std::chrono::system_clock::now());
  }
  return t;
}

// Retries until the file is written, the token is too close to its expiry, or a stop is requested.
// The last two both return false, and run asks the stop token which it was. A failure is logged
// once per token, not on each retry.
bool oauthManager::writeToken(std::stop_token stop, const std::string& token,
                              std::chrono::system_clock::time_point expiry) {
  bool logged = false;
  for (;;) {
    auto s = writeFileAtomic(config_.AmqpToken, token, 0600);
    if (s) return true;
    if (!logged) {
      ops::Log().Error(
          "OAuth: can't write the access token (the corvane must be able to write the token_location "
          "directory), will retry: {}",
          s.error());
      logged = true;
    }
    // Tested after a failed attempt, so even a token with very little time left gets one try at
    // being written.
    if (expiry - std::chrono::system_clock::now() < pauses_.writeGiveUp) return false;
    if (!common::sleepCtx(stop, pauses_.writeRetry)) return false;
  }
}

// How long the token file can still serve; 0 when it is unreadable or lacks a claim, and negative
// when the token has expired. The subject must equal clientID_, so a token left by another
// registration is not taken over.
std::chrono::nanoseconds oauthManager::tokenOnDiskLifetime() const {
  auto text = readWholeFile(config_.AmqpToken);
  if (!text) return std::chrono::nanoseconds::zero();
  auto claims = readUnverifiedClaims(common::TrimSpace(*text));
  if (!claims || !claims->sub || *claims->sub != clientID_ || !claims->exp) {
    return std::chrono::nanoseconds::zero();
  }
  return untilExpiry(*claims->exp, std::chrono::system_clock::now());
}

// Refreshing at half the lifetime leaves the other half for retries: a token of 3600 s is renewed
// after 1800 s. leastRefresh keeps very short lifetimes from causing a request loop, and an
// unknown lifetime uses a fixed pause.
std::chrono::nanoseconds oauthManager::nextRefreshInterval(std::chrono::nanoseconds lifetime) const {
  if (lifetime <= std::chrono::nanoseconds::zero()) return pauses_.unknownLifetime;
  return std::max<std::chrono::nanoseconds>(lifetime / 2, pauses_.leastRefresh);
}

// Counts from the start of the fetch, so time spent on the request and on writing shortens the
// sleep. With a lifetime of 3600 s and 40 s already spent, the delay is 1760 s, given a
// leastRefresh below 1800 s. A moment already past gives 0.
std::chrono::nanoseconds oauthManager::refreshDelay(std::chrono::steady_clock::time_point fetchStart,
                                                    std::chrono::nanoseconds lifetime,
                                                    std::chrono::steady_clock::time_point now) const {
  auto d = fetchStart + nextRefreshInterval(lifetime) - now;
  return d < std::chrono::nanoseconds::zero() ? std::chrono::nanoseconds::zero() : d;
}

// A lifetime of 0 means unknown and is passed over. The value last warned about is remembered, so
// an unchanged setting at the registry is not reported on each refresh.
void oauthManager::warnShortLifetime(std::chrono::nanoseconds lifetime) {
  if (lifetime <= std::chrono::nanoseconds::zero() || lifetime >= kShortLifetime) return;
  if (lifetime == warnedLifetime_) return;
  warnedLifetime_ = lifetime;
  ops::Log().Warning(
      "OAuth: the registry issues tokens valid for only {}, less than the {} needed to rotate "
      "connections in time; connections may briefly use an expired token on each rotation. Raise "
      "TOKEN_TTL_SECONDS on the registry.",
      common::FormatDuration(lifetime), common::FormatDuration(kShortLifetime));
}

// Runs until a stop, which returns Ok, or until a new registration cannot be saved, which returns
// the error. ready fires at most once, when a usable token is known to be in the file.
Status oauthManager::run(std::stop_token stop, common::StopSignal& ready) {
  if (clientID_.empty()) {
    if (auto s = registerWithRetry(stop); !s) return s;
    // Ok without an id means that the stop came before the registration.
    if (clientID_.empty()) return Ok();
  }
  bool firstWrite = true;
  // After a restart, a token on disk with enough time left lets readers begin at once. It is
  // renewed after half of what remains, so 40 minutes left means a fetch in 20. Otherwise the loop
  // fetches straight away and the first write fires ready.
  if (resumed_) {
    auto left = tokenOnDiskLifetime();
    if (left > pauses_.usableOnDisk) {
      ready.Fire();
      ops::Log().Info("OAuth: using the access token on disk, valid for {}",
                      common::FormatDuration(std::chrono::round<std::chrono::seconds>(left)));
      if (!common::sleepCtx(stop, left / 2)) return Ok();
      firstWrite = false;
    }
  }

  std::string previousCode;
  std::optional<std::chrono::steady_clock::time_point> lastApprovalWarning;
  for (;;) {
    const auto fetchStart = std::chrono::steady_clock::now();
    Failure failure;
    auto token = fetchToken(stop, failure);
    if (!token) {
      if (stop.stop_requested()) return Ok();
      std::string code;
      // A 429 says nothing about the client's standing, so its code is ignored and the plain retry
      // applies.
      if (failure.endpoint && failure.endpoint->Status != 429) code = failure.endpoint->Code;
      auto pause = pauses_.fetchRetry;
      if (code == "invalid_client") {
        // Just the first of a row of such answers is logged as an error. The loop goes on
        // regardless, since the client may be enabled again at the registry.
        if (previousCode == "invalid_client") {
          ops::Log().Debug("OAuth: registry still rejects client_id {}", clientID_);
        } else {
          ops::Log().Error(
              "OAuth: the registry does not accept client_id {} (disabled, revoked or unknown): {} - if "
              "it was disabled, re-enable it in the registry; if it was revoked, remove {} and supply a "
              "new registration token",
              clientID_, failure.err, config_.OAuthStateFile);
          // Providers answer the same for an assertion they cannot take.
          ops::Log().Error(
              "OAuth: invalid_client also means that the client assertion was refused: its audience {} is "
              "not one the registry accepts (set amqp.oauth.assertion_audience, e.g. to the issuer "
              "identifier), or it is outside the registry's time window (check this host's clock)",
              assertionAudience());
        }
        pause = pauses_.approvalRetry;
      } else if (code == "authorization_pending") {
        const auto now = std::chrono::steady_clock::now();
        // The warning returns when the repeat time has passed, or when a different answer came in
        // between.
        if (previousCode == "authorization_pending" && lastApprovalWarning &&
            now - *lastApprovalWarning < pauses_.approvalWarningRepeat) {
          ops::Log().Debug("OAuth: still awaiting approval for client_id {}", clientID_);
        } else {
          ops::Log().Warning(
              "OAuth: client_id {} is awaiting approval in the registry; approve the client whose key "
              "fingerprint is {} - messages are queued until then",
              clientID_, kid_);
          lastApprovalWarning = now;
        }
        pause = pauses_.approvalRetry;
      } else {
        ops::Log().Warning("OAuth: failed to fetch access token, will retry: {}", failure.err);
      }
      if (!common::sleepCtx(stop, pause)) return Ok();
      // Empty for failures without a code, which ends a row: the next refusal is logged in full
      // again.
      previousCode = code;
      continue;
    }

    warnShortLifetime(token->lifetime);
    const auto now = std::chrono::system_clock::now();
    // An unknown lifetime still needs a deadline for writeToken, so the assumed one takes its
    // place. This is wall-clock time, as writeToken compares it with the system clock, while the
    // refresh delay uses the steady clock.
    const auto expiry = now + (token->lifetime > std::chrono::nanoseconds::zero()
                                   ? token->lifetime
                                   : pauses_.unknownLifetime);
    if (!writeToken(stop, token->accessToken, expiry)) {
      if (stop.stop_requested()) return Ok();
      // The token cannot be used before it expires: get a fresh one, after
      // the same pause as a failed request so a full disk is no busy loop.
      previousCode.clear();
      if (!common::sleepCtx(stop, pauses_.fetchRetry)) return Ok();
      continue;
    }
    // Fired after the write, so whoever waits on ready finds the token file in place.
    if (firstWrite) {
      ready.Fire();
      ops::Log().Info("OAuth: wrote initial access token to {}", config_.AmqpToken);
    } else {
      ops::Log().Debug("OAuth: refreshed access token at {}", config_.AmqpToken);
    }
    auto delay = refreshDelay(fetchStart, token->lifetime, std::chrono::steady_clock::now());
    ops::Log().Debug("OAuth: next token refresh in {}", common::FormatDuration(delay));
    if (!common::sleepCtx(stop, delay)) return Ok();
    firstWrite = false;
    previousCode.clear();
  }
}

}  // namespace corvane::oauth
