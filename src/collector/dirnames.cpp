#include "collector/dirnames.h"

#include <cstring>

#include "common/path.h"

namespace corvane::collector {

namespace {

constexpr std::string_view kUnknownDir = "unknown directory";

}  // namespace

Dirnames extractDirnames(std::string_view path) {
  if (path.empty() || path == "unknown" || path == "/") {
    return {std::string(kUnknownDir), std::string(kUnknownDir), std::string(kUnknownDir)};
  }
  // Most paths are clean already; only the others pay for cleaning.
  std::string cleanedStore;
  std::string_view cleaned = path;
  if (!common::IsCleanPath(path)) {
    cleanedStore = common::CleanPath(path);
    cleaned = cleanedStore;
  }
  std::string_view rest = cleaned;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  // Only the first five parts are ever used, and the count is only ever
  // compared with at most five: splitting stops at the sixth part.
  constexpr size_t kKept = 5;
  std::string_view parts[kKept];
  size_t nparts = 0;
  for (size_t i = 0;;) {
    size_t j = rest.find('/', i);
    std::string_view el = rest.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (nparts < kKept) parts[nparts] = el;
    ++nparts;
    if (j == std::string_view::npos || nparts > kKept) break;
    i = j + 1;
  }

  // "/" followed by the first k parts (1 <= k <= min(nparts, kKept)). For a
  // rooted path, as every name a server reports is, that is a prefix of the
  // cleaned path itself, so nothing is assembled and each member below is
  // one copy of a view.
  const bool rooted = cleaned.front() == '/';
  std::string assembled[kKept + 1];  // unrooted paths only
  auto firstParts = [&](size_t k) -> std::string_view {
    if (rooted) {
      const char* end = parts[k - 1].data() + parts[k - 1].size();
      return {cleaned.data(), static_cast<size_t>(end - cleaned.data())};
    }
    std::string& out = assembled[k];
    if (out.empty()) {
      size_t n = 0;
      for (size_t i = 0; i < k; ++i) n += 1 + parts[i].size();
      out.resize(n);
      char* w = out.data();
      for (size_t i = 0; i < k; ++i) {
        *w++ = '/';
        std::memcpy(w, parts[i].data(), parts[i].size());
        w += parts[i].size();
      }
    }
    return out;
  };
  const std::string_view dir1 = parts[0].empty() ? kUnknownDir : firstParts(1);
  const std::string_view dir2 = nparts >= 2 && !parts[0].empty() ? firstParts(2) : dir1;
  auto firstPartsOrDir2 = [&](size_t k) { return nparts < k ? dir2 : firstParts(k); };
  auto starts = [&](std::string_view prefix) { return cleaned.starts_with(prefix); };

  // Every known prefix starts with "/" and they differ in the next byte
  // (apart from the groups tested in order below), so that byte picks the
  // group to compare.
  const char lead = cleaned.size() > 1 && cleaned[0] == '/' ? cleaned[1] : '\0';
  bool known = true;
  std::string_view logical;
  switch (lead) {
    case 'u':
      known = starts("/user");
      if (known) logical = dir2;
      break;
    case 'q':
      known = starts("/quorvatine/public") || starts("/quorvatine/protected");
      if (known) logical = firstPartsOrDir2(3);
      break;
    case 'v':
      if (starts("/velmur/PROTECTED")) {
        logical = firstPartsOrDir2(3);
      } else if (starts("/velmur")) {
        logical = firstPartsOrDir2(4);
      } else {
        known = false;
      }
      break;
    case 't':
      known = starts("/terna-quillet");
      if (known) logical = firstPartsOrDir2(3);
      break;
    case 'h':
      known = starts("/hcc");
      if (known) logical = firstPartsOrDir2(5);
      break;
    case 'p':
      known = starts("/pnfs/halvrika/usr");
      if (known) logical = firstPartsOrDir2(4);
      break;
    case 'g':
      known = starts("/gwdata");
      if (known) logical = dir2;
      break;
    case 'z':
      known = starts("/zoph/");
      if (known) logical = "/zoph";
      break;
    case 'i':
      if (starts("/icecube/")) {
        logical = "/icecube";
      } else if (starts("/igwn")) {
        logical = firstPartsOrDir2(3);
      } else {
        known = false;
      }
      break;
    case 's':
      known = starts("/store");
      if (known) logical = dir2;
      break;
    default:
      known = false;
  }
  if (!known) logical = kUnknownDir;
  return {std::string(dir1), std::string(dir2), std::string(logical)};
}

}  // namespace corvane::collector
