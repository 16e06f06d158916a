#include "amqp/connection_settings.h"

#include <charconv>

namespace corvane::amqp {

Result<ConnectionSettings> ParseConnectionSettings(const common::Url& url) {
  ConnectionSettings s;
  if (url.scheme == "amqps") {
    s.tls = true;
    s.port = 5671;
  } else if (url.scheme != "amqp") {
    return Error("AMQP scheme must be either 'amqp://' or 'amqps://'");
  }
  if (!url.opaque.empty()) return Error("AMQP URL has no host");

  s.host = url.Hostname();
  if (s.host.empty()) s.host = "localhost";
  if (!url.port.empty()) {
    unsigned v = 0;
    const char* end = url.port.data() + url.port.size();
    auto [p, ec] = std::from_chars(url.port.data(), end, v);
    if (ec != std::errc() || p != end || v == 0 || v > 65535) return Error("invalid port in AMQP URL");
    s.port = static_cast<uint16_t>(v);
  }
  if (url.HasUserInfo()) {
    s.user = url.user;
    s.password = url.password_set ? url.password : "";
  }
  // The path is already percent-decoded, so "/%2Fv" is "//v": one leading
  // "/" separates the virtual host from the authority, the rest is its name.
  std::string_view path = url.path;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  s.vhost = path.empty() ? "/" : std::string(path);
  s.redacted = url.Redacted();
  return s;
}

}  // namespace corvane::amqp
