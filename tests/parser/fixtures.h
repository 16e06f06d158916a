// Reads the packet fixtures kept under tests/parser/fixtures.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace corvane::parser::testing {

// The file name without its directory, and the file's raw content.
struct Fixture {
  std::string name;
  std::vector<uint8_t> bytes;
};

// Every *.bin file of fixtures/<dir>, in name order.
inline std::vector<Fixture> loadFixtures(const std::string& dir) {
  std::vector<Fixture> out;
  std::filesystem::path root = std::filesystem::path(PARSER_FIXTURES) / dir;
  // A directory that does not exist gives an empty list, not an exception; a caller that needs
  // fixtures has to check for that.
  if (!std::filesystem::is_directory(root)) return out;
  for (const auto& e : std::filesystem::directory_iterator(root)) {
    if (e.path().extension() != ".bin") continue;
    // Binary mode and the stream buffer iterator keep line ends and whitespace bytes unchanged.
    std::ifstream in(e.path(), std::ios::binary);
    out.push_back({e.path().filename().string(),
                   std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {})});
  }
  // directory_iterator visits entries in an unspecified order.
  std::sort(out.begin(), out.end(), [](const Fixture& a, const Fixture& b) { return a.name < b.name; });
  return out;
}

}  // namespace corvane::parser::testing
