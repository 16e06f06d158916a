// Where and how to reach an AMQP broker, taken from its URL: host, port, TLS,
// credentials and virtual host. Built from the URL ourselves rather than with
// rabbitmq-c's parser, which reads "amqp://host/" as an empty virtual host.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/url.h"

namespace corvane::amqp {

struct ConnectionSettings {
  std::string host;      // without the brackets of an IPv6 literal
  uint16_t port = 5672;  // 5672 for amqp, 5671 for amqps unless the URL says
  bool tls = false;      // amqps: the broker's certificate and name are verified
  std::string user = "guest";
  std::string password = "guest";
  std::string vhost = "/";
  std::string redacted;  // the URL with its password hidden, for log lines and errors
};

// The settings for `url`: scheme amqp or amqps; the virtual host is the
// percent-decoded path without its leading "/", and "/" when that is empty;
// without user information the broker's default guest login is used. Errors
// never quote the URL.
Result<ConnectionSettings> ParseConnectionSettings(const common::Url& url);

}  // namespace corvane::amqp
