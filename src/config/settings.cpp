/*
 * Resolves dotted keys to typed values: a non-empty environment variable wins over the YAML file,
 * and the file over the caller's default. LoadYamlFile flattens the file into a map of nodes and
 * has to run before the getters if the file is to count. A value of the wrong kind does not stop
 * the load; the getter records a problem and falls back on the default. The getters are const, yet
 * they add to the shared lists of problems and of values read, so calls from several threads need
 * a lock outside.
 */
#include "config/settings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <sstream>

#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <yaml-cpp/yaml.h>

#include "common/url.h"

namespace corvane::config {

namespace {

std::string lower(std::string s) {
  // The character goes in as unsigned char because tolower is undefined for negative values other
  // than EOF, which a plain char may hold for non-ASCII bytes.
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
    // Cuts off a fraction made of zeros only, so "12.0" and "12." both become "12". "12.5" keeps
    // its dot, and the test for leftover characters below rejects it.
    s.resize(dot);
  }
  std::string_view v = s;
  bool neg = false;
  // The sign is taken off by hand, since from_chars accepts no plus sign and, for an unsigned
  // type, no minus either. A second sign therefore fails to parse.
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
  // A negative number may be one larger in magnitude, so -9223372036854775808 is accepted and the
  // same digits without the sign are not. The subtraction below is done unsigned, where that value
  // cannot overflow.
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

const char* kindOf(const YAML::Node& n) {
  if (n.IsSequence()) return "a list";
  if (n.IsMap()) return "a map";
  return "a scalar";
}

std::string showString(const std::string& v, Shown shown) {
  switch (shown) {
    case Shown::Plain:
      return v;
    case Shown::Secret:
      // The mask has a fixed length, so it does not give away the secret's; an empty value stays
      // empty, which shows that none is set.
      return v.empty() ? "" : "xxxxx";
    case Shown::Url: {
      if (v.empty()) return v;
      auto u = common::ParseUrl(v);
      return u ? u->Redacted() : "(URL not shown, it does not parse)";
    }
  }
  return v;
}

std::string showList(const std::vector<std::string>& v) {
  return fmt::format("[{}]", fmt::join(v, " "));
}

}  // namespace

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

EnvNames ProcessEnvNames() {
  return [] {
    std::vector<std::string> names;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view entry(*e);
      // An entry without an equals sign is taken whole, because substr accepts npos as a length.
      // The value is dropped here.
      names.emplace_back(entry.substr(0, entry.find('=')));
    }
    return names;
  };
}

std::string_view SourceName(Source s) {
  switch (s) {
    case Source::Default:
      return "default";
    case Source::File:
      return "file";
    case Source::Environment:
      return "environment";
  }
  return "default";
}

// The file flattened to lower-case dotted keys; every node is kept, so a key
// can name a scalar, a list or a whole map.
struct Settings::File {
  std::map<std::string, YAML::Node> nodes;

  // Stores each node under its full path before going into it, so "input: {type: file}" yields
  // both input and input.type. A key that is itself a list or a map makes the conversion to text
  // throw, which LoadYamlFile turns into an error.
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
    // A key written with no value ("debug:") is null in YAML and counts as not set, so the default
    // applies.
    if (it == nodes.end() || !it->second.IsDefined() || it->second.IsNull()) return nullptr;
    return &it->second;
  }
};

Settings::Settings(std::string prefix, EnvLookup env)
    : prefix_(std::move(prefix)), env_(std::move(env)) {}

Settings::~Settings() = default;

Status Settings::LoadYamlFile(const std::string& path) {
  try {
    YAML::Node root = YAML::LoadFile(path);
    auto file = std::make_unique<File>();
    if (root.IsMap()) {
      file->flatten(root, "");
    } else if (root.IsDefined() && !root.IsNull()) {
      return Error::Format("{}: expected a map of keys at the top, found {}", path, kindOf(root));
    }
    // Replaced only once everything has parsed, so a failed load leaves the earlier file and path
    // in place.
    file_ = std::move(file);
    path_ = path;
    return Ok();
  } catch (const YAML::BadFile&) {
    return Error::Format("open {}: cannot read the file", path);
  } catch (const YAML::Exception& e) {
    // yaml-cpp's messages name the position and the problem, not the content.
    if (e.mark.is_null()) return Error::Format("{} does not parse: {}", path, e.msg);
    return Error::Format("{}, line {}, column {}: does not parse: {}", path, e.mark.line + 1,
                         e.mark.column + 1, e.msg);
  }
}

std::vector<std::pair<std::string, int>> Settings::FileKeys() const {
  std::vector<std::pair<std::string, int>> out;
  if (!file_) return out;
  for (const auto& [key, node] : file_->nodes) {
    // A map with members is left out because its members are listed themselves. Empty maps and
    // keys without a value stay in, so a misspelt key is noticed even when nothing follows it.
    if (node.IsMap() && node.size() > 0) continue;
    out.emplace_back(key, node.Mark().is_null() ? 0 : node.Mark().line + 1);
  }
  return out;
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

Source Settings::SourceOf(const std::string& key) const {
  if (envValue(key)) return Source::Environment;
  if (file_ && file_->find(key) != nullptr) return Source::File;
  return Source::Default;
}

std::string Settings::where(const std::string& key) const {
  if (envValue(key)) return "environment variable " + EnvName(key);
  if (file_) {
    if (const YAML::Node* n = file_->find(key); n != nullptr && !n->Mark().is_null()) {
      return fmt::format("{}, line {}", path_, n->Mark().line + 1);
    }
  }
  return path_;
}

void Settings::AddProblem(const std::string& key, const std::string& text, int code) const {
  AddProblem(Problem{key, fmt::format("{}: {}: {}", where(key), key, text), code});
}

void Settings::AddProblem(Problem p) const {
  // A key read twice reports once.
  for (const auto& q : problems_) {
    if (q.key == p.key && q.text == p.text) return;
  }
  problems_.push_back(std::move(p));
}

// The text of a scalar is quoted in the message. GetString and GetStringList call this only for
// nodes that are no plain text, where just the kind is named, so a value marked Secret is not
// printed; a new call should keep to that.
void Settings::wrongType(const std::string& key, const std::string& expected) const {
  std::string found;
  if (auto e = envValue(key)) {
    found = fmt::format("\"{}\"", *e);
  } else if (const YAML::Node* n = file_ ? file_->find(key) : nullptr) {
    found = n->IsScalar() ? fmt::format("\"{}\"", n->Scalar()) : kindOf(*n);
  }
  AddProblem(key, fmt::format("expected {}, found {}", expected, found), kConfigInvalid);
}

void Settings::remember(const std::string& key, std::string shown, std::string_view type) const {
  SettingValue v{key, std::move(shown), SourceOf(key), type};
  // A second read replaces the value in place, so values_ keeps the order of first reads. The
  // sections above the key were checked the first time.
  if (auto it = valueIndex_.find(key); it != valueIndex_.end()) {
    values_[it->second] = std::move(v);
    return;
  }
  valueIndex_[key] = values_.size();
  values_.push_back(std::move(v));
  // A section given as a scalar or a list ("input: file") hides every key
  // below it: say so rather than run on defaults.
  if (!file_) return;
  for (auto dot = key.find('.'); dot != std::string::npos; dot = key.find('.', dot + 1)) {
    std::string parent = key.substr(0, dot);
    const YAML::Node* n = file_->find(parent);
    // The insert comes last, so only a faulty section is marked as reported, and reading ten keys
    // below it gives one problem. An absent or null section is no fault.
    if (n == nullptr || n->IsMap() || !reportedParents_.insert(parent).second) continue;
    std::string line = n->Mark().is_null() ? "" : fmt::format(", line {}", n->Mark().line + 1);
    AddProblem(Problem{parent,
                       fmt::format("{}{}: {}: expected a map of keys (such as {}), found {}", path_,
                                   line, parent, key, kindOf(*n)),
                       kConfigInvalid});
  }
}

std::string Settings::GetString(const std::string& key, const std::string& def,
                                Shown shown) const {
  std::string v = def;
  if (auto e = envValue(key)) {
    v = *e;
  } else if (const YAML::Node* n = file_ ? file_->find(key) : nullptr) {
    if (n->IsScalar()) {
      // An empty text in the file ("") does replace the default, unlike an empty environment
      // variable.
      v = n->Scalar();
    } else {
      wrongType(key, "text");
    }
  }
  remember(key, showString(v, shown), "text");
  return v;
}

bool Settings::given(const std::string& key, std::optional<std::string>& text) const {
  text = envValue(key);
  if (text) return true;
  const YAML::Node* n = file_ ? file_->find(key) : nullptr;
  if (n == nullptr) return false;
  if (n->IsScalar()) text = n->Scalar();
  // True with `text` left empty means a list or a map was found. The getters then report a wrong
  // type instead of treating the key as not set.
  return true;
}

int64_t Settings::GetInt(const std::string& key, int64_t def) const {
  int64_t v = def;
  std::optional<std::string> text;
  if (given(key, text)) {
    std::optional<int64_t> parsed = text ? parseInt(*text) : std::nullopt;
    if (parsed) {
      v = *parsed;
    } else {
      wrongType(key, "a whole number");
    }
  }
  remember(key, std::to_string(v), "integer");
  return v;
}

int64_t Settings::GetIntInRange(const std::string& key, int64_t def, int64_t lo,
                                int64_t hi) const {
  const size_t before = problems_.size();
  int64_t v = GetInt(key, def);
  // When GetInt has just reported a wrong type, v is the default and needs no second problem. The
  // default of an unset key is checked as well, so it has to lie within lo to hi.
  if (problems_.size() == before && (v < lo || v > hi)) {
    AddProblem(key, fmt::format("{} is outside the accepted range {} to {}", v, lo, hi),
               kConfigInvalid);
    return def;
  }
  return v;
}

bool Settings::GetBool(const std::string& key, bool def) const {
  bool v = def;
  std::optional<std::string> text;
  if (given(key, text)) {
    std::optional<bool> parsed = text ? parseBool(*text) : std::nullopt;
    if (parsed) {
      v = *parsed;
    } else {
      wrongType(key, "true or false");
    }
  }
  remember(key, v ? "true" : "false", "boolean");
  return v;
}

std::vector<std::string> Settings::GetStringList(const std::string& key,
                                                 const std::vector<std::string>& def,
                                                 Shown shown) const {
  std::vector<std::string> out = def;
  if (auto e = envValue(key)) {
    out = splitFields(*e);
  } else if (const YAML::Node* n = file_ ? file_->find(key) : nullptr) {
    if (n->IsScalar()) {
      // A scalar is split at whitespace, as an environment variable is, so "a b" gives two items.
      // An item of a real list is kept whole, spaces included.
      out = splitFields(n->Scalar());
    } else if (!n->IsSequence()) {
      wrongType(key, "a list of text");
    } else {
      std::vector<std::string> items;
      bool ok = true;
      for (const auto& item : *n) {
        if (!item.IsScalar()) {
          // One item that is not a scalar rejects the whole list, and since the items are gathered
          // apart from `out`, the default is still intact.
          ok = false;
          break;
        }
        items.push_back(item.Scalar());
      }
      if (ok) {
        out = std::move(items);
      } else {
        wrongType(key, "a list of text");
      }
    }
  }
  std::vector<std::string> visible;
  for (const auto& item : out) visible.push_back(showString(item, shown));
  remember(key, showList(visible), "list of text");
  return out;
}

std::map<std::string, std::string> Settings::GetStringMap(const std::string& key) const {
  std::map<std::string, std::string> out;
  const YAML::Node* n = file_ ? file_->find(key) : nullptr;
  if (n != nullptr && !n->IsMap()) {
    wrongType(key, "a map of text");
  } else if (n != nullptr) {
    for (const auto& kv : *n) {
      // Converting the key cannot fail here, as flatten already did the same at load. Entries
      // whose value is not a scalar are left out.
      if (kv.second.IsScalar()) out[lower(kv.first.as<std::string>())] = kv.second.Scalar();
    }
  }
  std::vector<std::string> shown;
  for (const auto& [k, v] : out) shown.push_back(k + "=" + v);
  remember(key, showList(shown), "map of text");
  return out;
}

}  // namespace corvane::config
