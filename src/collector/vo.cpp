#include "collector/vo.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "common/text.h"

namespace corvane::collector {

std::string normalizeVO(std::string_view text) {
  // A single word is the common case and needs no bookkeeping.
  if (std::none_of(text.begin(), text.end(), common::IsSpace)) return std::string(text);
  std::string out;
  // Few words in practice: a linear scan beats a set.
  std::vector<std::string> seen;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && common::IsSpace(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !common::IsSpace(text[j])) ++j;
    if (j == i) break;
    std::string_view word = text.substr(i, j - i);
    i = j;
    std::string lower(word);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool dup = false;
    for (const auto& s : seen) {
      if (s == lower) {
        dup = true;
        break;
      }
    }
    if (dup) continue;
    seen.push_back(std::move(lower));
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out;
}

}  // namespace corvane::collector
