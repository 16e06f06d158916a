/*
 * Holds one login that connects copy while a background thread may replace its password. The
 * factories fix the mode: an empty tokenFile_ means a fixed login, for which Apply, checkTokenOnce
 * and Watch change nothing. Otherwise the watcher has checkTokenOnce look at the file each period
 * and calls onChange once the new password is in place, so a reconnect made there picks it up.
 */
#include "publish/credentials.h"

#include <utility>

#include "config/token_file.h"
#include "ops/log.h"

namespace corvane::publish {

std::unique_ptr<Credentials> Credentials::Fixed(std::string user, std::string password) {
  std::unique_ptr<Credentials> c(new Credentials());
  c->login_ = Login{std::move(user), std::move(password)};
  return c;
}

Result<std::unique_ptr<Credentials>> Credentials::ForUrl(const common::Url& url, const std::string& tokenFile) {
  if (url.HasUserInfo()) {
    ops::Log().Debug("Using credentials from AMQP URL, skipping token file");
    return Fixed(url.user, url.password);
  }
  std::unique_ptr<Credentials> c(new Credentials());
  c->tokenFile_ = tokenFile;
  // The age is taken before the text, so a file replaced between the two differs from the stored
  // age and is read again at the next look.
  auto age = config::tokenFileAge(tokenFile);
  if (!age) return Error::Wrap("failed to stat token file: %w", age.error());
  c->tokenAge_ = *age;
  auto token = config::readToken(tokenFile);
  if (!token) return Error::Wrap("failed to read token, cannot recover: %w", token.error());
  c->login_ = Login{std::string(kTokenUser), std::move(*token)};
  return c;
}

Credentials::~Credentials() { JoinWatcher(); }

Login Credentials::Current() const {
  std::lock_guard lock(mu_);
  return login_;
}

common::Url Credentials::Apply(common::Url url) const {
  if (!UsesToken()) return url;
  Login l = Current();
  url.has_user = true;
  url.user = std::move(l.user);
  url.password = std::move(l.password);
  url.password_set = true;
  return url;
}

bool Credentials::checkTokenOnce() {
  if (!UsesToken()) return false;
  // checkMu_ covers tokenAge_ and the slow file work; mu_ is taken only to swap the password, so
  // Current never waits for the disk.
  std::lock_guard check(checkMu_);
  ops::Log().Debug("Checking the age of the token file...");
  // A token file being replaced can be missing or unreadable for a moment:
  // the current connections keep working with the old token, and the next
  // check tries again.
  auto age = config::tokenFileAge(tokenFile_);
  if (!age) {
    ops::Log().Error("Failed to stat token file {} error: {}; keeping the current connections", tokenFile_,
                     age.error());
    return false;
  }
  // Any other time is a new token: a file copied into place keeps the time
  // it had, which may be older than the one it replaces.
  if (tokenAge_ && *age == *tokenAge_) return false;
  ops::Log().Info("Token file was updated, recreating AMQP connections...");
  auto token = config::readToken(tokenFile_);
  if (!token) {
    ops::Log().Error("Failed to read token: {}; keeping the current connections", token.error());
    return false;
  }
  if (token->empty()) {
    ops::Log().Error("Token file {} is empty; keeping the current connections", tokenFile_);
    return false;
  }
  // Stored only once a non-empty token is in hand, so a failed look leaves the old age and the
  // next one retries.
  tokenAge_ = *age;
  std::lock_guard lock(mu_);
  login_.password = std::move(*token);
  return true;
}

void Credentials::Watch(std::shared_ptr<Clock> clock, std::function<void()> onChange) {
  if (!UsesToken() || watcher_.joinable()) return;
  watcher_ = std::jthread([this, clock = std::move(clock), onChange = std::move(onChange)](std::stop_token st) {
    CheckTokenFile(st, *clock, onChange);
  });
}

void Credentials::StopWatching() { watcher_.request_stop(); }

// Must not be called from onChange, which runs on the watcher's own thread: a thread cannot join
// itself.
void Credentials::JoinWatcher() {
  StopWatching();
  if (watcher_.joinable()) watcher_.join();
}

void Credentials::CheckTokenFile(std::stop_token st, Clock& clock, const std::function<void()>& onChange) {
  auto next = clock.Now() + kTokenCheckPeriod;
  while (clock.SleepUntil(st, next)) {
    // Counted from the last deadline: a look at 10 s that takes 3 s is followed by one at 20 s,
    // not 23 s.
    next += kTokenCheckPeriod;
    if (checkTokenOnce()) onChange();
  }
}

}  // namespace corvane::publish
