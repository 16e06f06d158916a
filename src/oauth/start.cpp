#include "oauth/start.h"

#include <cstdlib>
#include <thread>

#include "amqp/worker_pool.h"
#include "common/context.h"
#include "oauth/manager.h"
#include "ops/log.h"

namespace corvane::oauth {

namespace {

// Tests of the whole binary shorten every pause of the flow (a wait for
// approval, a rejection, a retry) by this factor, so that a scenario which
// takes an hour in production takes seconds. Unset in production.
Pauses pausesFromEnvironment() {
  Pauses p;
  if (const char* v = std::getenv("CORVANE_TEST_OAUTH_PAUSE_DIVISOR"); v != nullptr && *v != '\0') {
    char* end = nullptr;
    double d = std::strtod(v, &end);
    if (end != v && *end == '\0' && d > 0) p = p.Shortened(d);
  }
  return p;
}

}  // namespace

void StartAMQPWithOAuth(const config::Config& config, std::shared_ptr<queue::ConfirmationQueue> queue) {
  auto ready = StartOAuthManager(common::Context(), config, pausesFromEnvironment());
  if (!ready) ops::Log().Fatal("Failed to start OAuth manager: {}", ready.error());
  std::thread([config, queue = std::move(queue), signal = *ready] {
    signal->Wait();
    ops::Log().Info("OAuth: initial access token ready, starting AMQP");
    amqp::StartAMQP(config, queue);
  }).detach();
}

}  // namespace corvane::oauth
