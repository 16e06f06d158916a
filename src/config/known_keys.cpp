/*
 * Finds configuration keys that the loader does not know and suggests the key that was probably
 * meant. One sorted table of key names is behind both checks: the file's keys go through
 * accounted, while environment variables are compared with the names that Settings would build
 * from the table. What fails becomes one line of text, with the nearest key by edit distance. A
 * key the loader starts to read has to be added to the table, or its use is reported.
 */
#include "config/known_keys.h"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "config/settings.h"

namespace corvane::config {

namespace {

// Must stay in byte order, because isKnown does a binary search and could miss a misplaced key. A
// dot sorts before letters, so output.type comes ahead of outputs.destinations.
constexpr std::array kKnownKeys = std::to_array<std::string_view>({
    "amqp.confirm_window",
    "amqp.exchange",
    "amqp.exchange_cache",
    "amqp.exchange_tcp",
    "amqp.exchange_tpc",
    "amqp.exchange_wlcg",
    "amqp.exchange_wlcg_cache",
    "amqp.exchange_wlcg_tpc",
    "amqp.failover_urls",
    "amqp.oauth.assertion_audience",
    "amqp.oauth.bootstrap_token",
    "amqp.oauth.bootstrap_token_file",
    "amqp.oauth.client_name",
    "amqp.oauth.enabled",
    "amqp.oauth.private_key_file",
    "amqp.oauth.registration_url",
    "amqp.oauth.report_health",
    "amqp.oauth.report_interval",
    "amqp.oauth.report_url",
    "amqp.oauth.scopes",
    "amqp.oauth.state_file",
    "amqp.oauth.token_url",
    "amqp.persistent",
    "amqp.publish_workers",
    "amqp.token_location",
    "amqp.url",
    "debug",
    "filter.drop_path_prefixes",
    "filter.drop_vos",
    "input.base64_encoded",
    "input.broker_url",
    "input.buffer_size",
    "input.failover_urls",
    "input.follow",
    "input.host",
    "input.path",
    "input.port",
    "input.queue",
    "input.subscription",
    "input.token_location",
    "input.topic",
    "input.type",
    "listen.allowed_senders",
    "listen.ip",
    "listen.port",
    "listen.queue_size",
    "listen.receive_buffer",
    "listen.sockets",
    "log.format",
    "log.level",
    "map",
    "map.all",
    "memory_limit",
    "metrics.enable",
    "metrics.ip",
    "metrics.port",
    "mq",
    "output.path",
    "output.type",
    "outputs.destinations",
    "profile.enable",
    "profile.ip",
    "profile.port",
    "queue_directory",
    "queue_max_messages",
    "state.correlation_shards",
    "state.dns_cache_ttl",
    "state.dns_timeout",
    "state.enable_dns_enrichment",
    "state.enrichment_queue_size",
    "state.enrichment_workers",
    "state.entry_ttl",
    "state.gstream_queue_size",
    "state.gstream_workers",
    "state.max_entries",
    "status.max_servers",
    "status.per_server_metrics",
    "status.stale_after",
    "stomp.cert",
    "stomp.certkey",
    "stomp.max_in_flight",
    "stomp.password",
    "stomp.persistent",
    "stomp.topic",
    "stomp.url",
    "stomp.user",
    "verify",
    "wlcg.gstream_producer",
    "wlcg.path_prefixes",
    "wlcg.producer",
    "wlcg.type",
    "wlcg.vos",
});

bool isKnown(std::string_view key) {
  return std::binary_search(kKnownKeys.begin(), kKnownKeys.end(), key);
}

// A key the loader reads, a section above one, or an entry below a known
// key (a name in map, a member of a value of the wrong kind, which its
// read reports).
bool accounted(std::string_view key) {
  if (isKnown(key)) return true;
  for (std::string_view k : kKnownKeys) {
    // The dot keeps whole segments together: amqp.oauth is a section of amqp.oauth.scopes, while
    // amqp.oa matches nothing. The size test comes first so that k[key.size()] stays inside k.
    if (k.size() > key.size() && k.starts_with(key) && k[key.size()] == '.') return true;
  }
  // Tries each shorter prefix that ends before a dot. For map.a.b the first is map, which is
  // known, so names with dots of their own pass; for input.tpye it is input, which is no key
  // itself.
  for (auto dot = key.find('.'); dot != std::string_view::npos; dot = key.find('.', dot + 1)) {
    if (isKnown(key.substr(0, dot))) return true;
  }
  return false;
}

// Edit distance with adjacent transpositions, the usual slip of a typist.
size_t distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Swapped neighbours count as one edit instead of two substitutions, so tpye is 1 away from
      // type. The tests on i and j keep the index i - 2 or j - 2 from wrapping below zero.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The known key nearest to `text`, each key compared as `spelled` writes
// it; empty when none is near enough to be the one meant (far beyond a slip
// a suggestion would only puzzle).
template <typename Spelling>
std::string nearest(std::string_view text, Spelling spelled) {
  std::string best;
  size_t bestDistance = SIZE_MAX;
  for (std::string_view k : kKnownKeys) {
    std::string candidate = spelled(k);
    if (size_t d = distance(text, candidate); d < bestDistance) {
      best = std::move(candidate);
      bestDistance = d;
    }
  }
  // The limit is 2 edits for a text of up to 14 characters and a fifth of its length beyond that:
  // 20 characters allow 4.
  if (bestDistance > std::max<size_t>(2, text.size() / 5)) return {};
  return best;
}

}  // namespace

std::span<const std::string_view> KnownKeys() { return kKnownKeys; }

bool NamesItsEntries(std::string_view key) { return key == "map"; }

std::string NearestKnownKey(std::string_view key) {
  return nearest(key, [](std::string_view k) { return std::string(k); });
}

std::vector<std::string> UnknownKeys(const Settings& s, std::string_view prefix,
                                     const std::vector<std::string>& envNames) {
  std::vector<std::string> out;
  for (const auto& [key, line] : s.FileKeys()) {
    if (accounted(key)) continue;
    std::string text = fmt::format("{}{}: {} is not a key the collector reads", s.FilePath(),
                                   line > 0 ? fmt::format(", line {}", line) : "", key);
    if (std::string near = NearestKnownKey(key); !near.empty()) {
      text += fmt::format("; did you mean {}?", near);
    }
    out.push_back(std::move(text));
  }

  // Without a prefix nothing marks a variable as meant for the collector, and unrelated ones would
  // be reported.
  if (prefix.empty()) return out;
  std::set<std::string> names;
  // Keys are turned into variable names, not the reverse, because a dot and an underscore both end
  // up as an underscore and cannot be told apart again. The names carry the prefix held by s, so
  // `prefix` has to be the same one.
  for (std::string_view k : kKnownKeys) names.insert(s.EnvName(std::string(k)));
  const std::string start = std::string(prefix) + "_";
  // The process tests' hooks share the prefix and are no configuration.
  const std::string testHooks = std::string(prefix) + "_TEST_";
  for (const std::string& name : envNames) {
    // Only exact names pass; the leeway accounted gives to sections and entries does not extend to
    // variables.
    if (!name.starts_with(start) || name.starts_with(testHooks) || names.contains(name)) continue;
    std::string text =
        fmt::format("environment variable {} is not a key the collector reads", name);
    std::string near = nearest(name, [&s](std::string_view k) { return s.EnvName(std::string(k)); });
    if (!near.empty()) text += fmt::format("; did you mean {}?", near);
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace corvane::config
