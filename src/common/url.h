// URL values for broker and endpoint addresses: parsing, canonical text and a
// redacted text that is safe to log. Parsing and escaping follow the common
// RFC 3986 practice (user info and path percent-decoded, query kept raw).
//
// Broker URLs carry credentials, so a parse error never quotes the URL or any
// piece of it: the error text is the reason alone.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace corvane::common {

struct Url {
  std::string scheme;        // lower case, without ":"
  std::string opaque;        // "scheme:opaque" form (no "//"), else empty
  std::string user;          // decoded
  std::string password;      // decoded; meaningful only when password_set
  bool password_set = false;
  bool has_user = false;     // an "@" part was present (possibly empty user)
  bool omit_host = false;    // "scheme:/path" written without an empty authority
  std::string host;          // decoded host; IPv6 literals keep their brackets
  std::string port;          // digits only, without ":"; empty when absent
  std::string path;          // decoded
  std::string raw_path;      // original escaped path when it differs from the default encoding
  bool force_query = false;  // a trailing "?" with nothing after it
  std::string raw_query;     // without "?", not decoded
  std::string fragment;      // decoded, without "#"

  // Host with ":port" when a port is present.
  std::string HostPort() const;
  // Host without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // True when the URL names a user (with or without a password).
  bool HasUserInfo() const { return has_user; }
  // The path in escaped form, as written into String().
  std::string EscapedPath() const;
  // The canonical text form.
  std::string String() const;
  // String() with the password, when one is set, replaced by "xxxxx".
  std::string Redacted() const;
  bool Empty() const { return String().empty(); }

  bool operator==(const Url&) const = default;
};

// Parses `text`. The empty text gives an empty Url. Errors name the reason
// only (for example "invalid port after host"), never the text.
Result<Url> ParseUrl(std::string_view text);

// What ParseUrl would say of the path of a plain text (letters, digits and
// "-._~:@/" only: nothing to decode, no query, fragment or IPv6 literal),
// found without building the Url, as hot paths that only look at the path
// need. For any other text `plain` is false and only ParseUrl can tell.
struct PlainUrlPath {
  bool plain = false;
  bool parses = false;    // ParseUrl succeeds
  std::string_view path;  // its decoded path, a view into the text
};
PlainUrlPath ParsePlainUrlPath(std::string_view text);

// Percent-encoding as used for each URL component.
enum class UrlPart { Path, PathSegment, Host, UserPassword, QueryComponent, Fragment };
std::string UrlEscape(std::string_view s, UrlPart part);
Result<std::string> UrlUnescape(std::string_view s, UrlPart part);

}  // namespace corvane::common
