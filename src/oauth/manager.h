// The OAuth client of the collector: it registers itself with the registry
// (with a generated RSA key, its JWK set and, when configured, a one-time
// bootstrap token), waits for an administrator's approval where the registry
// asks for it, and keeps a fresh access token in the token file, from which
// the AMQP publishers take their password. Registration state survives
// restarts in three small private files: the key, the state and, between
// preparing and finishing a registration, a pending file.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "config/config.h"
#include "oauth/keys.h"
#include "oauth/registry_http.h"

namespace corvane::oauth {

// Every pause of the flow. The collector uses the defaults; tests shorten
// them so that a wait for approval or a rejection takes seconds.
struct Pauses {
  std::chrono::nanoseconds registrationRetry = std::chrono::seconds(15);  // a failed registration
  std::chrono::nanoseconds registrationRejected = std::chrono::minutes(10);
  std::chrono::nanoseconds fetchRetry = std::chrono::seconds(15);          // a failed token request
  std::chrono::nanoseconds approvalRetry = std::chrono::seconds(60);       // authorization_pending, invalid_client
  std::chrono::nanoseconds approvalWarningRepeat = std::chrono::hours(1);
  std::chrono::nanoseconds unknownLifetime = std::chrono::minutes(10);
  std::chrono::nanoseconds writeRetry = std::chrono::seconds(15);
  std::chrono::nanoseconds writeGiveUp = std::chrono::seconds(30);
  std::chrono::nanoseconds leastRefresh = std::chrono::seconds(1);
  std::chrono::nanoseconds usableOnDisk = std::chrono::seconds(60);  // a resumed token with more left is used as it is
  std::chrono::milliseconds requestTimeout = kRequestTimeout;

  // Every pause above and the request time-out (not below 2 s) divided by
  // `divisor`, for tests that run the flow in seconds; the thresholds that
  // compare lifetimes stay as they are.
  Pauses Shortened(double divisor) const;
};

inline constexpr std::chrono::seconds kShortLifetime{60};

class oauthManager;

// Resumes a finished registration from the state and key files, or prepares
// a new one (key, pending file). Every error here ends start-up.
Result<std::unique_ptr<oauthManager>> newOAuthManager(const config::Config& config,
                                                      Pauses pauses = {});

class oauthManager {
 public:
  // Registers when needed, then fetches, writes and refreshes access tokens
  // until `stop`; `ready` fires once a usable token is first on disk. The
  // only error is a registration that succeeded but could not be saved.
  Status run(std::stop_token stop, common::StopSignal& ready);

  // The steps, public for tests.
  Status prepareRegistration();
  Result<std::string> readBootstrapToken() const;
  Status registerWithRetry(std::stop_token stop);
  // One registration request: the client identifier, or the failure. The
  // reply's management credentials are kept for registerWithRetry to save.
  std::optional<std::string> doRegister(std::stop_token stop, Failure& failure);
  struct Token {
    std::string accessToken;
    std::chrono::nanoseconds lifetime{};
  };
  std::optional<Token> fetchToken(std::stop_token stop, Failure& failure);
  bool writeToken(std::stop_token stop, const std::string& token,
                  std::chrono::system_clock::time_point expiry);
  std::chrono::nanoseconds tokenOnDiskLifetime() const;
  std::chrono::nanoseconds nextRefreshInterval(std::chrono::nanoseconds lifetime) const;
  std::chrono::nanoseconds refreshDelay(std::chrono::steady_clock::time_point fetchStart,
                                        std::chrono::nanoseconds lifetime,
                                        std::chrono::steady_clock::time_point now) const;
  void warnShortLifetime(std::chrono::nanoseconds lifetime);
  std::string pendingFile() const { return config_.OAuthStateFile + ".pending"; }
  // The "aud" of the client assertion: the configured audience, else the
  // token endpoint.
  const std::string& assertionAudience() const {
    return config_.OAuthAssertionAudience.empty() ? config_.OAuthTokenURL : config_.OAuthAssertionAudience;
  }
  // Beside the state file: what the registry gave for managing the client
  // later (RFC 7592), when it gave it.
  std::string managementFile() const { return config_.OAuthStateFile + ".management"; }

  const std::string& ClientID() const { return clientID_; }
  const std::string& Kid() const { return kid_; }
  bool Resumed() const { return resumed_; }

 private:
  friend Result<std::unique_ptr<oauthManager>> newOAuthManager(const config::Config& config,
                                                               Pauses pauses);
  oauthManager(const config::Config& c, Pauses p) : config_(c), pauses_(p) {}
  void saveManagement() const;
  // One request to the registry: the reply's JSON object, or the failure
  // (transport, a status outside 2xx, or "failed to parse WHAT response").
  std::optional<nlohmann::json> askRegistry(const HttpRequest& req, std::stop_token stop, std::string_view what,
                                            Failure& failure) const;

  config::Config config_;
  Pauses pauses_;
  PrivateKey privateKey_;
  std::string kid_;
  std::string clientID_;
  bool resumed_ = false;
  std::chrono::nanoseconds warnedLifetime_{0};
  std::string bootstrapToken_;
  // The last registration reply's "registration_access_token" and
  // "registration_client_uri" (empty when absent); secrets, never logged.
  std::string registrationAccessToken_;
  std::string registrationClientURI_;
};

}  // namespace corvane::oauth
