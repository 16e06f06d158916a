// The key store behind configuration loading: built-in defaults (given at each
// read), one YAML file and environment variables, in rising precedence.
// File keys match without regard to case and nested maps form dotted keys.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "ops/log.h"

namespace corvane::config {

// Looks up one environment variable; empty optional when it is not defined.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
EnvLookup ProcessEnv();

class Settings {
 public:
  // `prefix` empty: variables are named by the key alone.
  Settings(std::string prefix, EnvLookup env, ops::Logger& log);
  ~Settings();

  // Reads `path` as YAML. On error nothing of the file is kept.
  Status LoadYamlFile(const std::string& path);

  // The variable that can override `key` ("amqp.url" -> PREFIX_AMQP_URL).
  std::string EnvName(const std::string& key) const;

  // Given in the file or by a non-empty variable.
  bool IsSet(const std::string& key) const;

  // Typed reads; `def` applies when the key is not set. A value that does not
  // convert is reported as a warning (without the value) and `def` is used.
  std::string GetString(const std::string& key, const std::string& def = {}) const;
  int64_t GetInt(const std::string& key, int64_t def = 0) const;
  bool GetBool(const std::string& key, bool def = false) const;
  // A text value (from the environment, or a scalar in the file) is split at
  // runs of white space.
  std::vector<std::string> GetStringList(const std::string& key,
                                         const std::vector<std::string>& def = {}) const;
  // Every entry of the map under `key`, names lower-cased.
  std::map<std::string, std::string> GetStringMap(const std::string& key) const;

 private:
  struct File;
  std::optional<std::string> envValue(const std::string& key) const;
  void invalid(const std::string& key) const;

  std::string prefix_;
  EnvLookup env_;
  ops::Logger& log_;
  std::unique_ptr<File> file_;
};

}  // namespace corvane::config
