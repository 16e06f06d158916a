// Where a publisher's login comes from, asked for at each connect so that a
// new token reaches the next connection: a fixed user and password (the
// broker URL's own, or the STOMP settings), or else the token in a token
// file as the password of the user "corvane". A token file is watched: every
// 10 seconds its modification time is compared with the one last read, and
// any change re-reads the token and tells the publisher to connect again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/url.h"
#include "publish/clock.h"

namespace corvane::publish {

inline constexpr std::chrono::seconds kTokenCheckPeriod{10};
// The user name that goes with a token read from a token file.
inline constexpr std::string_view kTokenUser = "corvane";

struct Login {
  std::string user;
  std::string password;  // never logged
};

class Credentials {
 public:
  // A login that never changes.
  static std::unique_ptr<Credentials> Fixed(std::string user, std::string password);

  // For a broker URL: the URL's own user and password when it has any (the
  // token file is then never read); else the token in `tokenFile`, trimmed.
  // Errors: "failed to stat token file: %w", "failed to read token, cannot
  // recover: %w".
  static Result<std::unique_ptr<Credentials>> ForUrl(const common::Url& url, const std::string& tokenFile);

  // Ends the watcher and joins it.
  ~Credentials();
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;

  bool UsesToken() const { return !tokenFile_.empty(); }

  // The login to connect with now.
  Login Current() const;
  // `url` with the login to connect with now as its user information; a
  // URL's own credentials, which a token never replaces, stay as they are.
  common::Url Apply(common::Url url) const;

  // One look at the token file: true when a new token was read and the
  // connections are to be made again with it. A file that is missing,
  // unreadable or empty is logged and changes nothing (the current
  // connections keep their token), so the next look tries again.
  bool checkTokenOnce();

  // Starts the watcher when a token file is used: CheckTokenFile on a
  // thread of its own, calling `onChange` after each new token.
  void Watch(std::shared_ptr<Clock> clock, std::function<void()> onChange);
  // Ends the watcher at its current wait, without waiting for it (it may be
  // restarting the publisher's connections just now).
  void StopWatching();
  // StopWatching, then waits until the watcher has ended.
  void JoinWatcher();

 private:
  Credentials() = default;
  void CheckTokenFile(std::stop_token st, Clock& clock, const std::function<void()>& onChange);

  std::string tokenFile_;  // empty for a fixed login
  mutable std::mutex mu_;  // guards login_; held for copies only
  Login login_;
  std::mutex checkMu_;           // one look at the token file at a time
  std::optional<int64_t> tokenAge_;  // nanoseconds since the epoch, at the last read
  std::jthread watcher_;
};

}  // namespace corvane::publish
