/*
 * Sends one POST through libcurl and turns the registry's error replies into short, printable
 * text. postRequest keeps a Transfer on its stack and hands curl a pointer to it; onData and
 * onProgress use it while curl_easy_perform runs, to collect the body and to abort. A reply of any
 * HTTP status is a result, and only a failed transfer is an error. newEndpointError then reads a
 * status and body, passing remote text through printableExcerpt.
 */
#include "oauth/registry_http.h"

#include <algorithm>
#include <mutex>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "common/url.h"

namespace corvane::oauth {

namespace {

// call_once makes threads that arrive together wait until the one initialisation is done, so none
// of them creates a handle too early.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  std::string body;
  bool tooLarge = false;
  std::stop_token stop;
};

// curl hands over the body in pieces, and the size is checked before each is appended, so `body`
// never exceeds the limit. With 60000 bytes held, a piece of 5536 just fits (65536) and one of
// 5537 aborts.
size_t onData(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->body.size() + len > kMaxReplyBytes) {
    t->tooLarge = true;
    return 0;  // aborts the transfer
  }
  t->body.append(data, len);
  return len;
}

// A nonzero result makes curl abort. curl also calls this while no data moves, so a stop is
// noticed during a silent wait.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

// The URL as it may be logged: a password in it, unlikely as it is for a
// registry endpoint, never is.
std::string loggable(const std::string& url) {
  auto u = common::ParseUrl(url);
  return u ? u->Redacted() : std::string("(unparsable URL)");
}


}  // namespace

Result<HttpReply> postRequest(const HttpRequest& req, std::stop_token stop,
                              std::chrono::milliseconds timeout) {
  globalInit();
  CURL* c = curl_easy_init();
  if (c == nullptr) return Error("cannot create an HTTP request");
  Transfer t;
  t.stop = stop;
  // Starts empty so that the error path can tell whether curl wrote a message.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Content-Type: " + req.contentType).c_str());
  std::string auth;
  if (!req.bearer.empty()) {
    auth = "Authorization: Bearer " + req.bearer;
    headers = curl_slist_append(headers, auth.c_str());
  }
  // curl adds "Expect: 100-continue" to larger bodies; the registry is told
  // nothing beyond the headers above.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // curl takes 0 as no limit at all, so a caller must not pass a zero timeout to mean "at once".
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // curl keeps this pointer without copying the data, so req.body must stay unchanged until the
  // transfer ends. The explicit size below lets the body contain zero bytes.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "corvane");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Without this curl never calls onProgress, and a stop request would go unnoticed.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  curl_slist_free_all(headers);
  std::fill(auth.begin(), auth.end(), '\0');

  if (rc != CURLE_OK) {
    // Tested first because curl itself would report only a generic write error for the abort in
    // onData.
    if (t.tooLarge) {
      return Error::Format("Post {}: reply body larger than {} bytes", loggable(req.url), kMaxReplyBytes);
    }
    std::string why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return Error::Format("Post {}: {}", loggable(req.url), printableExcerpt(why));
  }
  return HttpReply{status, std::move(t.body)};
}

// With a code but no description the text ends in a colon and a space: "status 400: invalid_scope:
// ".
std::string endpointError::Text() const {
  if (!Code.empty()) return "status " + std::to_string(Status) + ": " + Code + ": " + Description;
  return "status " + std::to_string(Status) + ": " + Description;
}

endpointError newEndpointError(int64_t status, std::string_view body) {
  endpointError e;
  e.Status = status;
  // Invalid JSON yields a discarded value instead of an exception. It is not an object, so the
  // plain-text case at the end handles it.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_object()) {
    auto err = j.find("error");
    if (err != j.end() && err->is_string() && !err->get_ref<const std::string&>().empty()) {
      e.Code = printableExcerpt(err->get_ref<const std::string&>(), 100);
      auto d = j.find("error_description");
      // Without a string description the field stays empty; the raw body is not used once a code
      // was found.
      if (d != j.end() && d->is_string()) e.Description = printableExcerpt(d->get_ref<const std::string&>());
      return e;
    }
  }
  e.Description = printableExcerpt(common::TrimSpace(body));
  return e;
}

// The limit counts input bytes. An escape can turn one byte into four, so 300 bytes may become
// 1200, plus the dots.
std::string printableExcerpt(std::string_view text, size_t limit) {
  bool cut = false;
  if (text.size() > limit) {
    // text[end] exists because the text is longer than the limit. If a two-byte character occupies
    // bytes 299 and 300, the loop steps back to 299 and the whole character is dropped.
    size_t end = limit;
    // Never split a UTF-8 sequence: back up over continuation bytes.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text = text.substr(0, end);
    cut = true;
  }
  std::string out;
  out.reserve(text.size() + 8);
  static const char* hex = "0123456789abcdef";
  // Unsigned, so that UTF-8 bytes from 0x80 up are not negative and mistaken for control
  // characters. They pass through unchanged, while 0x1b becomes \x1b.
  for (unsigned char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  if (cut) out += "...";
  return out;
}

}  // namespace corvane::oauth
