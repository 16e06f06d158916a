// Every key the loader can read, whichever branch a configuration takes
// (the STOMP keys under mq: amqp, the OAuth keys with OAuth off), so that a
// key nobody reads is told apart from a key this run merely does not use.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::config {

class Settings;

// In byte order.
std::span<const std::string_view> KnownKeys();

// Keys whose map holds entries the operator names (map.<server address>).
bool NamesItsEntries(std::string_view key);

// The known key nearest to `key` by edit distance, when one is near enough
// to be the key meant; empty otherwise.
std::string NearestKnownKey(std::string_view key);

// One line for each key in the file and each variable with the
// environment prefix that the loader does not know, with the nearest known
// key when there is one. `envNames` lists the environment's variables.
std::vector<std::string> UnknownKeys(const Settings& s, std::string_view prefix,
                                     const std::vector<std::string>& envNames);

}  // namespace corvane::config
