// The key store behind configuration loading: built-in defaults (given at each
// read), one YAML file and environment variables, in rising precedence.
// File keys match without regard to case and nested maps form dotted keys.
//
// Every read is remembered with its effective value and where it came from,
// and every value that cannot be used becomes a problem naming the key, the
// variable or the file and line, so a start-up can list all of them at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace corvane::config {

// Looks up one environment variable; empty optional when it is not defined.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
EnvLookup ProcessEnv();

// Lists the names of the environment's variables.
using EnvNames = std::function<std::vector<std::string>()>;
EnvNames ProcessEnvNames();

// Where an effective value came from.
enum class Source { Default, File, Environment };
std::string_view SourceName(Source s);  // "default", "file", "environment"

// How a value may be shown: secrets as "xxxxx", URLs without their password.
enum class Shown { Plain, Url, Secret };

// One key as the load used it.
struct SettingValue {
  std::string key;
  std::string value;  // as it may be shown
  Source source = Source::Default;
  // What the key holds: "text", "integer", "boolean", "list of text" or
  // "map of text".
  std::string_view type;
};

// How a configuration that cannot work stops start-up. Each ends the process:
// a panic-level stop abnormally with its message logged at panic level, an
// error stop abnormally with its error text, an invalid value at fatal level
// (status 1).
inline constexpr int kConfigPanic = 2101;    // message logged at panic level
inline constexpr int kConfigError = 2102;    // an error value (a URL that does not parse)
inline constexpr int kConfigInvalid = 2103;  // a file or value that cannot be used

// One reason the configuration cannot be used; `code` is one of the above.
struct Problem {
  std::string key;  // empty for the file as a whole
  std::string text;
  int code = 0;
};

class Settings {
 public:
  // `prefix` empty: variables are named by the key alone.
  Settings(std::string prefix, EnvLookup env);
  ~Settings();

  // Reads `path` as YAML. On error nothing of the file is kept.
  Status LoadYamlFile(const std::string& path);
  // The file read, empty when none was.
  const std::string& FilePath() const { return path_; }

  // Every key the file gives a value (not a map of further keys), lower-
  // cased, with its line (0 when unknown), in byte order.
  std::vector<std::pair<std::string, int>> FileKeys() const;

  // The variable that can override `key` ("amqp.url" -> PREFIX_AMQP_URL).
  std::string EnvName(const std::string& key) const;

  // Given in the file or by a non-empty variable.
  bool IsSet(const std::string& key) const;
  Source SourceOf(const std::string& key) const;

  // Typed reads; `def` applies when the key is not set. A value of the wrong
  // type is a problem (its text shows no text value) and `def` is returned.
  std::string GetString(const std::string& key, const std::string& def = {},
                        Shown shown = Shown::Plain) const;
  int64_t GetInt(const std::string& key, int64_t def = 0) const;
  // As GetInt, and a value outside [lo, hi] is a problem.
  int64_t GetIntInRange(const std::string& key, int64_t def, int64_t lo, int64_t hi) const;
  bool GetBool(const std::string& key, bool def = false) const;
  // A text value (from the environment, or a scalar in the file) is split at
  // runs of white space. `shown` applies to each item.
  std::vector<std::string> GetStringList(const std::string& key,
                                         const std::vector<std::string>& def = {},
                                         Shown shown = Shown::Plain) const;
  // Every entry of the map under `key`, names lower-cased.
  std::map<std::string, std::string> GetStringMap(const std::string& key) const;

  // Records a problem with `key`; the text is prefixed with where the value
  // came from.
  void AddProblem(const std::string& key, const std::string& text, int code) const;
  // Records a problem about the configuration as a whole.
  void AddProblem(Problem p) const;

  const std::vector<SettingValue>& Values() const { return values_; }
  const std::vector<Problem>& Problems() const { return problems_; }

 private:
  struct File;
  std::optional<std::string> envValue(const std::string& key) const;
  // Whether `key` is given; `text` holds its value unless the file gives a
  // list or a map.
  bool given(const std::string& key, std::optional<std::string>& text) const;
  std::string where(const std::string& key) const;
  void wrongType(const std::string& key, const std::string& expected) const;
  void remember(const std::string& key, std::string shown, std::string_view type) const;

  std::string prefix_;
  EnvLookup env_;
  std::string path_;
  std::unique_ptr<File> file_;
  // What the load used and what it found wrong; reads are logically const.
  mutable std::vector<SettingValue> values_;
  mutable std::map<std::string, size_t> valueIndex_;
  mutable std::vector<Problem> problems_;
  mutable std::set<std::string> reportedParents_;
};

}  // namespace corvane::config
