// AMQP publishing whose password is an OAuth access token: the OAuth
// manager registers the collector and writes the token file, and only once a
// usable token is on disk does the worker pool start.
#pragma once

#include <memory>

#include "config/config.h"
#include "queue/confirmation_queue.h"

namespace corvane::oauth {

// Starts the OAuth manager and a task that, once the first token is ready,
// runs the AMQP worker pool from `queue`. Returns at once; a manager that
// cannot start is fatal.
void StartAMQPWithOAuth(const config::Config& config, std::shared_ptr<queue::ConfirmationQueue> queue);

}  // namespace corvane::oauth
