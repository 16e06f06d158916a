#include "config/settings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <sstream>

#include <yaml-cpp/yaml.h>

namespace corvane::config {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

std::vector<std::string> splitFields(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::optional<int64_t> parseInt(std::string s) {
  // Integral floats ("12.0") are integers too, as YAML writers sometimes emit them.
  if (auto dot = s.find('.'); dot != std::string::npos &&
                              s.find_first_not_of('0', dot + 1) == std::string::npos) {
    s.resize(dot);
  }
  std::string_view v = s;
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  int base = 10;
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    base = 16;
    v.remove_prefix(2);
  }
  if (v.empty()) return std::nullopt;
  uint64_t u = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), u, base);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  if (u > static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0)) return std::nullopt;
  return neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
}

std::optional<bool> parseBool(const std::string& s) {
  static const char* kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* t : kTrue) {
    if (s == t) return true;
  }
  for (const char* f : kFalse) {
    if (s == f) return false;
  }
  return std::nullopt;
}

}  // namespace

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

// The file flattened to lower-case dotted keys; every node is kept, so a key
// can name a scalar, a list or a whole map.
struct Settings::File {
  std::map<std::string, YAML::Node> nodes;

  void flatten(const YAML::Node& n, const std::string& prefix) {
    for (const auto& kv : n) {
      std::string key = lower(kv.first.as<std::string>());
      std::string full = prefix.empty() ? key : prefix + "." + key;
      nodes[full] = kv.second;
      if (kv.second.IsMap()) flatten(kv.second, full);
    }
  }

  const YAML::Node* find(const std::string& key) const {
    auto it = nodes.find(key);
    if (it == nodes.end() || !it->second.IsDefined() || it->second.IsNull()) return nullptr;
    return &it->second;
  }
};

Settings::Settings(std::string prefix, EnvLookup env, ops::Logger& log)
    : prefix_(std::move(prefix)), env_(std::move(env)), log_(log) {}

Settings::~Settings() = default;

Status Settings::LoadYamlFile(const std::string& path) {
  try {
    YAML::Node root = YAML::LoadFile(path);
    auto file = std::make_unique<File>();
    if (root.IsMap()) {
      file->flatten(root, "");
    } else if (root.IsDefined() && !root.IsNull()) {
      return Error::Format("While parsing config: {} does not hold a map of keys", path);
    }
    file_ = std::move(file);
    return Ok();
  } catch (const YAML::BadFile&) {
    return Error::Format("open {}: cannot read the file", path);
  } catch (const YAML::Exception& e) {
    // yaml-cpp's messages name the position and the problem, not the content.
    return Error::Format("While parsing config: {}", e.what());
  }
}

std::string Settings::EnvName(const std::string& key) const {
  std::string k = key;
  std::replace(k.begin(), k.end(), '.', '_');
  return upper(prefix_.empty() ? k : prefix_ + "_" + k);
}

std::optional<std::string> Settings::envValue(const std::string& key) const {
  if (!env_) return std::nullopt;
  auto v = env_(EnvName(key));
  // A variable that is defined but empty counts as not set.
  if (!v || v->empty()) return std::nullopt;
  return v;
}

bool Settings::IsSet(const std::string& key) const {
  return envValue(key).has_value() || (file_ && file_->find(key) != nullptr);
}

void Settings::invalid(const std::string& key) const {
  log_.Warning("Invalid value for configuration key {}; using the default", key);
}

std::string Settings::GetString(const std::string& key, const std::string& def) const {
  if (auto e = envValue(key)) return *e;
  const YAML::Node* n = file_ ? file_->find(key) : nullptr;
  if (n == nullptr) return def;
  if (!n->IsScalar()) {
    invalid(key);
    return def;
  }
  return n->Scalar();
}

int64_t Settings::GetInt(const std::string& key, int64_t def) const {
  std::optional<std::string> text = envValue(key);
  if (!text) {
    const YAML::Node* n = file_ ? file_->find(key) : nullptr;
    if (n == nullptr) return def;
    if (n->IsScalar()) text = n->Scalar();
  }
  std::optional<int64_t> v;
  if (text) v = parseInt(*text);
  if (!v) {
    invalid(key);
    return def;
  }
  return *v;
}

bool Settings::GetBool(const std::string& key, bool def) const {
  std::optional<std::string> text = envValue(key);
  if (!text) {
    const YAML::Node* n = file_ ? file_->find(key) : nullptr;
    if (n == nullptr) return def;
    if (n->IsScalar()) text = n->Scalar();
  }
  std::optional<bool> v;
  if (text) v = parseBool(*text);
  if (!v) {
    invalid(key);
    return def;
  }
  return *v;
}

std::vector<std::string> Settings::GetStringList(const std::string& key,
                                                 const std::vector<std::string>& def) const {
  if (auto e = envValue(key)) return splitFields(*e);
  const YAML::Node* n = file_ ? file_->find(key) : nullptr;
  if (n == nullptr) return def;
  if (n->IsScalar()) return splitFields(n->Scalar());
  if (!n->IsSequence()) {
    invalid(key);
    return def;
  }
  std::vector<std::string> out;
  for (const auto& item : *n) {
    if (!item.IsScalar()) {
      invalid(key);
      return def;
    }
    out.push_back(item.Scalar());
  }
  return out;
}

std::map<std::string, std::string> Settings::GetStringMap(const std::string& key) const {
  std::map<std::string, std::string> out;
  const YAML::Node* n = file_ ? file_->find(key) : nullptr;
  if (n == nullptr) return out;
  if (!n->IsMap()) {
    invalid(key);
    return out;
  }
  for (const auto& kv : *n) {
    if (kv.second.IsScalar()) out[lower(kv.first.as<std::string>())] = kv.second.Scalar();
  }
  return out;
}

}  // namespace corvane::config
