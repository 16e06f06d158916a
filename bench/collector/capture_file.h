// What the packet-loop benchmarks of this folder share: a capture file's
// datagrams decoded into memory, so that only the loop is timed.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.h"

namespace corvane::bench {

struct Datagram {
  std::vector<uint8_t> bytes;
  std::string remote;
};

// The text of a string member in one capture line; no escapes occur in the
// members read here.
inline std::string_view captureMember(std::string_view line, std::string_view name) {
  std::string needle = "\"" + std::string(name) + "\":\"";
  auto p = line.find(needle);
  if (p == std::string_view::npos) return {};
  p += needle.size();
  auto e = line.find('"', p);
  return e == std::string_view::npos ? std::string_view{} : line.substr(p, e - p);
}

// Every line of a JSON-lines capture ("remote" and base64 "data") whose
// packet decodes, in order.
inline std::vector<Datagram> LoadCapture(const std::string& path) {
  std::vector<Datagram> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    Datagram d;
    d.remote = std::string(captureMember(line, "remote"));
    if (!common::Base64DecodeInto(captureMember(line, "data"), d.bytes)) continue;
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace corvane::bench
