#include "stomp/frame.h"

#include <charconv>

namespace corvane::stomp {

namespace {

void escapeInto(std::string& out, std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case ':': out += "\\c"; break;
      default: out += c;
    }
  }
}

Result<std::string> unescape(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\') {
      out += v[i];
      continue;
    }
    if (++i == v.size()) return Error("STOMP header ends in an escape");
    switch (v[i]) {
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 'c': out += ':'; break;
      default: return Error("undefined escape in a STOMP header");
    }
  }
  return out;
}

}  // namespace

const std::string* StompFrame::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return &v;
  }
  return nullptr;
}

bool SafeHeaderValue(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string EncodeFrame(const StompFrame& f) {
  const bool raw = f.command == "CONNECT" || f.command == "STOMP";
  std::string out;
  out.reserve(f.command.size() + f.body.size() + 128);
  out += f.command;
  out += '\n';
  for (const auto& [k, v] : f.headers) {
    if (raw) {
      out += k;
      out += ':';
      out += v;
    } else {
      escapeInto(out, k);
      out += ':';
      escapeInto(out, v);
    }
    out += '\n';
  }
  if (!f.body.empty() || f.command == "SEND") {
    out += "content-length:";
    out += std::to_string(f.body.size());
    out += '\n';
  }
  out += '\n';
  out += f.body;
  out += '\0';
  return out;
}

Result<std::optional<StompFrame>> FrameDecoder::Next() {
  // Heart-beats and the optional EOLs after a frame's NUL.
  size_t start = 0;
  while (start < buf_.size() && (buf_[start] == '\n' || buf_[start] == '\r')) ++start;
  if (start > 0) buf_.erase(0, start);
  if (buf_.empty()) return std::optional<StompFrame>();

  const size_t headEnd = buf_.find("\n\n");
  const size_t headEndCR = buf_.find("\r\n\r\n");
  size_t end = std::string::npos, bodyAt = 0;
  if (headEnd != std::string::npos && (headEndCR == std::string::npos || headEnd < headEndCR)) {
    end = headEnd;
    bodyAt = headEnd + 2;
  } else if (headEndCR != std::string::npos) {
    end = headEndCR;
    bodyAt = headEndCR + 4;
  }
  if (end == std::string::npos) {
    if (buf_.size() > kMaxFrame) return Error("STOMP frame head too large");
    return std::optional<StompFrame>();
  }

  StompFrame f;
  std::string_view head(buf_.data(), end);
  bool first = true;
  std::optional<size_t> length;
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      f.command = std::string(line);
      first = false;
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Error("STOMP header without a colon");
    const bool raw = f.command == "CONNECTED";
    auto k = raw ? Result<std::string>(std::string(line.substr(0, colon))) : unescape(line.substr(0, colon));
    auto v = raw ? Result<std::string>(std::string(line.substr(colon + 1))) : unescape(line.substr(colon + 1));
    if (!k) return k.error();
    if (!v) return v.error();
    if (*k == "content-length" && !length) {
      size_t n = 0;
      auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
      if (ec != std::errc() || p != v->data() + v->size() || n > kMaxFrame) {
        return Error("bad STOMP content-length");
      }
      length = n;
    }
    f.headers.emplace_back(std::move(*k), std::move(*v));
  }
  if (f.command.empty()) return Error("STOMP frame without a command");

  size_t nul;
  if (length) {
    if (buf_.size() < bodyAt + *length + 1) return std::optional<StompFrame>();
    if (buf_[bodyAt + *length] != '\0') return Error("STOMP body not followed by NUL");
    nul = bodyAt + *length;
  } else {
    nul = buf_.find('\0', bodyAt);
    if (nul == std::string::npos) {
      if (buf_.size() > kMaxFrame) return Error("STOMP frame too large");
      return std::optional<StompFrame>();
    }
  }
  f.body = buf_.substr(bodyAt, nul - bodyAt);
  buf_.erase(0, nul + 1);
  return std::optional<StompFrame>(std::move(f));
}

std::string ErrorFrameText(const StompFrame& f, std::string_view fallback) {
  auto trimmed = [](std::string_view v) {
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' ')) v.remove_suffix(1);
    return v;
  };
  const std::string* m = f.Header("message");
  std::string_view message = m ? trimmed(*m) : std::string_view();
  std::string_view body = trimmed(std::string_view(f.body).substr(0, 300));
  if (message.empty()) return std::string(body.empty() ? fallback : body);
  std::string text(message);
  if (!body.empty() && body != message) {
    text += ": ";
    text += body;
  }
  return text;
}

}  // namespace corvane::stomp
