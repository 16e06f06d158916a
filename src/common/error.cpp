/*
 * Wrap links errors into a chain through cause_, and Is walks that chain from the outermost error
 * inward.
 */
#include "common/error.h"

namespace corvane {

Error Error::Wrap(std::string_view format, Error inner) {
  std::string text;
  text.reserve(format.size() + inner.Text().size());
  size_t pos = 0;
  while (true) {
    size_t at = format.find("%w", pos);
    if (at == std::string_view::npos) {
      text.append(format.substr(pos));
      break;
    }
    text.append(format.substr(pos, at - pos));
    text.append(inner.Text());
    pos = at + 2;
  }
  // The wrapper's own code stays 0; inner's code is found only through cause_.
  Error e(std::move(text));
  e.cause_ = std::make_shared<const Error>(std::move(inner));
  return e;
}

bool Error::Is(int code) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // Without the zero test, Is(0) would match any untagged error.
    if (e->code_ == code && code != 0) return true;
  }
  return false;
}

}  // namespace corvane
