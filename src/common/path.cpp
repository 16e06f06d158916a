/*
 * Normalises slash-separated paths as text alone, without asking the file system. CleanPath builds
 * its result element by element, while IsCleanPath scans for anything CleanPath would change and
 * allocates nothing. A change to the rules of one needs the same change in the other.
 */
#include "common/path.h"

#include <cstring>

namespace corvane::common {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::string out;
  size_t dotdot = 0;  // out[0:dotdot] cannot be backtracked over
  if (rooted) {
    out.push_back('/');
    dotdot = 1;
  }
  size_t r = 0;
  const size_t n = path.size();
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Cuts the last element with its slash, but never below dotdot: "a/b/.." leaves "a", and
        // "../a/.." leaves "..".
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        // Moving the barrier past this ".." keeps a later ".." from removing it.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < n && path[r] != '/') out.push_back(path[r++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

bool IsCleanPath(std::string_view p) {
  if (p.empty()) return false;
  if (p.size() == 1 && p[0] == '/') return true;
  if (p.back() == '/') return false;
  const char* s = p.data();
  const size_t n = p.size();
  // Look at the start of every element: only "/", "./", "../" or a final
  // "." or ".." there make it empty, "." or "..".
  size_t i = s[0] == '/' ? 1 : 0;
  // i stays below n: a trailing slash was refused above, so at least one character follows each
  // slash found.
  for (;;) {
    if (s[i] == '/') return false;
    if (s[i] == '.') {
      if (i + 1 == n || s[i + 1] == '/') return false;
      if (s[i + 1] == '.' && (i + 2 == n || s[i + 2] == '/')) return false;
    }
    const void* slash = std::memchr(s + i, '/', n - i);
    if (slash == nullptr) return true;
    i = static_cast<size_t>(static_cast<const char*>(slash) - s) + 1;
  }
}

}  // namespace corvane::common
