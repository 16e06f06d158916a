// Requests to the OAuth registry: one POST with a 30-second limit on the whole
// exchange, certificate and host-name verification always on, only http and
// https, no redirect followed (a 3xx reply is an answer like any other and
// ends up as a retried failure), a reply body read up to 64 KiB, and a stop
// token that aborts the transfer.
//
// Also the registry's error replies: endpointError and its classification.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.h"

namespace corvane::oauth {

inline constexpr size_t kMaxReplyBytes = 64 * 1024;
inline constexpr std::chrono::seconds kRequestTimeout{30};

struct HttpReply {
  int64_t status = 0;
  std::string body;
};

struct HttpRequest {
  std::string url;
  std::string contentType;
  std::string bearer;  // an Authorization: Bearer header only when not empty
  std::string body;
};

// A transport failure (time-out, refused connection, a certificate that does
// not verify, a reply over kMaxReplyBytes, a stop) is the error.
Result<HttpReply> postRequest(const HttpRequest& req, std::stop_token stop,
                              std::chrono::milliseconds timeout = kRequestTimeout);

// A reply outside 2xx.
struct endpointError {
  int64_t Status = 0;
  std::string Code;
  std::string Description;

  // "status %d: %s: %s" or, without a code, "status %d: %s".
  std::string Text() const;
  // A 4xx other than 408 and 429: asking again will not help.
  bool permanent() const { return Status >= 400 && Status <= 499 && Status != 408 && Status != 429; }
  // A permanent failure the registry explained with an OAuth error code.
  bool rejected() const { return !Code.empty() && permanent(); }
};

// The error of a reply: "error" and "error_description" of a JSON object
// body, else the whole body as the description. What came from the registry
// is cut to a few hundred bytes with control characters escaped, so a large
// or hostile reply cannot flood or forge log lines.
endpointError newEndpointError(int64_t status, std::string_view body);

// Cuts `text` to at most `limit` bytes (at a UTF-8 boundary, with "..."
// added) and escapes control characters as \n, \r, \t or \xNN.
std::string printableExcerpt(std::string_view text, size_t limit = 300);

// A failed request to the registry: its text, and the registry's answer when
// it answered outside 2xx.
struct Failure {
  Error err;
  std::optional<endpointError> endpoint;
};

}  // namespace corvane::oauth
