/*
 * Holds the process's counters, gauges and histograms and renders them as Prometheus text. Updates
 * land in relaxed atomics of the one Metrics object that M() hands out, and a scrape reads them
 * while they change. RenderMetrics walks a name-sorted table of pointers into that object and
 * picks the sample layout from each pointer's type, while RenderProcessMetrics gathers its values
 * from /proc and system calls. Both write through the same header, label and sample helpers, so
 * escaping and number format agree. The mutex in a labelled counter guards its map of series, not
 * the counts.
 */
#include "ops/metrics.h"
#include <vector>
#include <mutex>
#include <sstream>
#include <fstream>
#include <filesystem>
#include <unistd.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <variant>

namespace corvane::ops {

// There is one slot more than there are bounds, for values above the last one: ten bounds give
// slots 0 to 10. Bounds must be ascending, because the search in Observe stops at the first bound
// that is not below the value.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0);
}

// A value equal to a bound belongs to that bound's bucket, as "le" (less or equal) demands. With
// bounds 0.01, 0.02, 0.04 a value of 0.02 lands in slot 1, and 0.05 passes all three into slot 3.
void Histogram::Observe(double v) {
  size_t i = 0;
  while (i < bounds_.size() && v > bounds_[i]) ++i;
  // The three updates are separate atomics, so a concurrent reader may see the bucket already
  // raised but the count or sum not yet.
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

// Tallies on the stack first and touches the shared atomics only at the end, so threads contend
// less for the same cache lines. The bucket search must stay the same as in Observe, or the two
// would sort equal values differently.
void Histogram::ObserveAll(std::span<const double> values) {
  if (values.empty()) return;
  constexpr size_t kLocal = 32;
  uint64_t local[kLocal] = {};
  double sum = 0;
  for (double v : values) {
    size_t i = 0;
    while (i < bounds_.size() && v > bounds_[i]) ++i;
    // Slots from 32 up have no local tally and go straight to the shared counter, so a histogram
    // with more bounds still counts correctly.
    if (i < kLocal) {
      ++local[i];
    } else {
      counts_[i].fetch_add(1, std::memory_order_relaxed);
    }
    sum += v;
  }
  // The smaller of the two sizes keeps both arrays in range: with ten bounds only slots 0 to 10
  // exist in counts_, though local has 32.
  for (size_t i = 0; i < std::min(kLocal, bounds_.size() + 1); ++i) {
    if (local[i] != 0) counts_[i].fetch_add(local[i], std::memory_order_relaxed);
  }
  count_.fetch_add(values.size(), std::memory_order_relaxed);
  sum_.fetch_add(sum, std::memory_order_relaxed);
}

// The map's transparent comparison lets the lookup use the view directly; a string is built only
// when a value is seen for the first time. No method erases a series, which is what keeps
// references handed out earlier valid.
Counter& CounterVec::WithLabel(std::string_view value) {
  std::lock_guard lock(mu_);
  auto it = series_.find(value);
  if (it == series_.end()) {
    it = series_.emplace(std::string(value), std::make_unique<Counter>()).first;
  }
  return *it->second;
}

// The lock keeps the map from changing during the walk, but not the counts: a thread holding a
// counter reference can raise it meanwhile, so the values need not stem from one instant.
std::vector<std::pair<std::string, uint64_t>> CounterVec::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const auto& [k, c] : series_) out.emplace_back(k, c->Value());
  return out;
}

namespace {

// One exposed family. The pointer type held in metric decides both the TYPE line and how samples
// are written. Name and help are views, so they must refer to text that outlives the table, as
// string literals do.
struct Family {
  std::string_view name;
  std::string_view help;
  std::variant<const Counter*, const Gauge*, const Histogram*, const CounterVec*> metric;
};

// The exposed names and help texts; operators' dashboards depend on them
// verbatim.
std::vector<Family> families(const Metrics& m) {
  // A member of Metrics reaches the scrape only through a row here. Rows may stand in any order,
  // since they are sorted below.
  std::vector<Family> f = {
      {"corvane_packets_received", "The total number of packets received", &m.packets_received},
      {"corvane_validations_failed", "The total number of packets that failed validation",
       &m.validations_failed},
      {"corvane_messages_published", "The total number of messages published to the message bus",
       &m.messages_published},
      {"corvane_rabbitmq_reconnects", "The total number of reconnections to rabbitmq bus",
       &m.rabbitmq_reconnects},
      {"corvane_queue_dropped",
       "The oldest queued messages dropped because the queue reached queue_max_messages",
       &m.queue_dropped},
      {"corvane_queue_size", "The number of messages in the queue", &m.queue_size},
      {"corvane_packets_parsed_ok", "The total number of packets parsed successfully",
       &m.packets_parsed_ok},
      {"corvane_parse_errors", "The total number of parse errors", &m.parse_errors},
      {"corvane_ttl_evictions", "The total number of state entries evicted due to TTL",
       &m.ttl_evictions},
      {"corvane_state_collisions", "The total number of state key collisions",
       &m.state_collisions},
      {"corvane_state_size", "Current number of entries in the state map", &m.state_size},
      {"corvane_records_emitted", "The total number of collector records emitted",
       &m.records_emitted},
      {"corvane_parse_time_ms", "Packet parsing time in milliseconds", &m.parse_time_ms},
      {"corvane_request_latency_ms", "Request latency in milliseconds (collector mode)",
       &m.request_latency_ms},
      {"corvane_gstream_packets_enqueued",
       "The total number of gstream packets accepted into the async worker queue",
       &m.gstream_packets_enqueued},
      {"corvane_gstream_queue_dropped",
       "The total number of gstream packets dropped because the bounded gstream queue was full",
       &m.gstream_queue_dropped},
      {"corvane_gstream_queue_size",
       "Current number of pending gstream packets in the async worker queue",
       &m.gstream_queue_size},
      {"corvane_records_dropped",
       "The total number of records dropped by the filter before publishing, labeled by reason "
       "(vo or path_prefix)",
       &m.records_dropped},
      {"corvane_enrichment_queue_dropped",
       "Total number of enrichment records dropped because the bounded queue was at capacity",
       &m.enrichment_queue_dropped},
      {"corvane_enrichment_queue_size",
       "Current number of pending records in the enrichment queue", &m.enrichment_queue_size},
      {"corvane_udp_packets_dropped",
       "The total number of UDP datagrams dropped because the listener's packet queue was full",
       &m.udp_packets_dropped},
      {"corvane_udp_packets_refused",
       "The total number of UDP datagrams dropped before parsing because their sender is not in "
       "listen.allowed_senders",
       &m.udp_packets_refused},
      {"corvane_packets_lost",
       "The total number of monitoring packets that never arrived, from the gaps in each "
       "server's packet sequence numbers",
       &m.packets_lost},
      {"corvane_state_refused",
       "The total number of new keys a state map refused because it held state.max_entries "
       "entries, labeled by map (files, users, dict, servers or dns_cache)",
       &m.state_refused},
      {"corvane_output_write_failures",
       "The total number of messages an output failed to write, labeled by output (file or "
       "queue)",
       &m.output_write_failures},
  };
  std::sort(f.begin(), f.end(), [](const Family& a, const Family& b) { return a.name < b.name; });
  return f;
}

// A raw newline would end the exposition line early, so it becomes a backslash and an n. Double
// quotes are escaped only when quote is set: label values sit inside quotes, help texts do not.
void appendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') out.append("\\\\");
    else if (c == '\n') out.append("\\n");
    else if (quote && c == '"') out.append("\\\"");
    else out.push_back(c);
  }
}

// The labels argument is a finished set with its braces, or empty. Name "x", suffix "_bucket",
// labels {le="5"} and value 3 give the line x_bucket{le="5"} 3.
void appendSample(std::string& out, std::string_view name, std::string_view suffix,
                  std::string_view labels, double v) {
  out.append(name);
  out.append(suffix);
  out.append(labels);
  out.push_back(' ');
  out.append(FormatSampleValue(v));
  out.push_back('\n');
}

// A family's "# HELP" and "# TYPE" lines.
void appendHeader(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ");
  out.append(name);
  out.push_back(' ');
  appendEscaped(out, help, false);
  out.append("\n# TYPE ");
  out.append(name);
  out.push_back(' ');
  out.append(type);
  out.push_back('\n');
}

// RenderProcessMetrics joins two of these results by replacing the last character and dropping the
// first, so the braces must stay the outermost characters.
std::string labelPair(std::string_view name, std::string_view value) {
  std::string s = "{";
  s.append(name);
  s.append("=\"");
  appendEscaped(s, value, true);
  s.append("\"}");
  return s;
}

// Buckets are stored separately but exposed as running totals: slots holding 2, 0 and 3 are
// written as 2, 2 and 5, and _count is then 5.
void renderHistogram(std::string& out, std::string_view name, const Histogram& h) {
  // _count is the +Inf bucket itself, so a scrape racing an Observe stays
  // self-consistent (the +Inf bucket always equals _count).
  uint64_t cumulative = 0;
  const auto& bounds = h.Bounds();
  // The bound is inclusive so that the slot after the last bound is added too; it has no entry in
  // bounds and gets the label +Inf.
  for (size_t i = 0; i <= bounds.size(); ++i) {
    cumulative += h.BucketCount(i);
    std::string le = i < bounds.size() ? FormatSampleValue(bounds[i]) : "+Inf";
    appendSample(out, name, "_bucket", labelPair("le", le), static_cast<double>(cumulative));
  }
  // Read after the buckets, so under concurrent updates the sum may cover observations that the
  // buckets above do not.
  appendSample(out, name, "_sum", "", h.Sum());
  appendSample(out, name, "_count", "", static_cast<double>(cumulative));
}

}  // namespace

std::string FormatSampleValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Negative zero compares equal to zero and so also prints as "0", without a sign.
  if (v == 0) return "0";
  // Shortest round-trip digits, laid out as the reference Prometheus client
  // does: exponent form when the decimal exponent is below -4 or at least 6
  // (1e+06, 1.5e-05), plain decimal otherwise (0.01, 5.12, 16384).
  char sci[64];
  // Without a precision argument to_chars gives the fewest digits that read back as the same
  // double. 16384 becomes 1.6384e+04, whose exponent 4 leads to the plain form below; 1000000
  // becomes 1e+06 and is returned as it is.
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view s(sci, static_cast<size_t>(r.ptr - sci));
  size_t e = s.find('e');
  // The buffer has no terminating null, so the exponent is copied into a string before atoi reads
  // it; atoi accepts the sign, turning "+04" into 4 and "-05" into -5.
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  if (exp < -4 || exp >= 6) return std::string(s);
  char fixed[512];
  auto f = std::to_chars(fixed, fixed + sizeof fixed, v, std::chars_format::fixed);
  return std::string(fixed, static_cast<size_t>(f.ptr - fixed));
}

std::string RenderMetrics() {
  std::string out;
  out.reserve(8192);
  for (const Family& f : families(M())) {
    std::string_view type = std::visit(
        [](auto* p) -> std::string_view {
          using T = std::remove_cv_t<std::remove_pointer_t<decltype(p)>>;
          // The variant holds pointers to const, hence the removal of both pointer and const
          // before comparing. Counter and CounterVec share the last branch, as would a type added
          // later without a branch of its own.
          if constexpr (std::is_same_v<T, Gauge>) return "gauge";
          else if constexpr (std::is_same_v<T, Histogram>) return "histogram";
          else return "counter";
        },
        f.metric);
    appendHeader(out, f.name, type, f.help);
    std::visit(
        [&](auto* p) {
          using T = std::remove_cv_t<std::remove_pointer_t<decltype(p)>>;
          if constexpr (std::is_same_v<T, Counter>) {
            // Counts from a million up appear in exponent form with their digits kept: 1234567 is
            // written as 1.234567e+06. The conversion to double is exact up to 2^53.
            appendSample(out, f.name, "", "", static_cast<double>(p->Value()));
          } else if constexpr (std::is_same_v<T, Gauge>) {
            appendSample(out, f.name, "", "", p->Value());
          } else if constexpr (std::is_same_v<T, Histogram>) {
            renderHistogram(out, f.name, *p);
          } else {
            // A vector without series yields only its HELP and TYPE lines. Samples are written
            // from a copy, so the vector's lock is not held while text is built.
            for (const auto& [value, n] : p->Snapshot()) {
              appendSample(out, f.name, "", labelPair(p->Label(), value), static_cast<double>(n));
            }
          }
        },
        f.metric);
  }
  return out;
}

// Asking for a label value is enough to create its series at 0. Code that counts must pass exactly
// these spellings, since a different one would open a second series beside the idle one.
Metrics::Metrics() {
  output_write_failures.WithLabel("file");
  output_write_failures.WithLabel("queue");
  for (std::string_view map : {"files", "users", "dict", "servers", "dns_cache"}) {
    state_refused.WithLabel(map);
  }
}

// The local static is built once, on the first call, even when threads race for it, so
// initialisers of other globals can already use it.
Metrics& M() {
  static Metrics* m = new Metrics();  // never destroyed: tasks may update it during exit
  return *m;
}

// Created before main runs, so every metric exists from program start.
static const bool g_registered = (M(), true);

namespace {

// One mutex covers both strings, so a scrape cannot pair a new version with an old commit.
struct BuildLabels {
  std::mutex mu;
  std::string version = "unknown";
  std::string commit = "unknown";
};
BuildLabels& buildLabels() {
  static auto* b = new BuildLabels;  // read by scrapes until the process ends
  return *b;
}

// Reads to the end instead of asking for a size, because files under /proc report a size of 0. A
// file that cannot be opened gives an empty string.
std::string readWhole(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void appendFamily(std::string& out, std::string_view name, std::string_view type, std::string_view help,
                  double value, std::string_view labels = {}) {
  appendHeader(out, name, type, help);
  appendSample(out, name, "", labels, value);
}

}  // namespace

// The header is written even when samples is empty. Samples keep the caller's order, and label
// values must be distinct, or the same series would appear twice.
void AppendLabelledFamily(std::string& out, std::string_view name, std::string_view type,
                          std::string_view help, std::string_view label,
                          const std::vector<std::pair<std::string, double>>& samples) {
  appendHeader(out, name, type, help);
  for (const auto& [value, v] : samples) appendSample(out, name, "", labelPair(label, value), v);
}

void SetBuildLabels(std::string version, std::string commit) {
  BuildLabels& b = buildLabels();
  std::lock_guard lock(b.mu);
  b.version = std::move(version);
  b.commit = std::move(commit);
}

// A source that cannot be read leaves its value at 0, and the remaining families are still
// written.
std::string RenderProcessMetrics() {
  // The kernel reports CPU and start times in clock ticks and resident memory in pages, so these
  // two factors turn them into seconds and bytes; vsize is in bytes already.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // /proc/self/stat: the fields after the command's closing parenthesis,
  // field 3 (state) first: utime is field 14, stime 15, starttime 22,
  // vsize 23 and rss 24.
  double cpu = 0, start = 0, vsize = 0, rss = 0;
  const std::string stat = readWhole("/proc/self/stat");
  // The command name may itself contain spaces and parentheses, so only the last ')' marks where
  // it ends.
  if (auto close = stat.rfind(')'); close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string x; fields >> x;) f.push_back(x);
    // The list starts at field 3, so field 14 is f[11]. A field beyond the end of the list reads
    // as 0.
    auto at = [&](size_t field) { return field - 3 < f.size() ? std::strtod(f[field - 3].c_str(), nullptr) : 0.0; };
    cpu = (at(14) + at(15)) / ticks;
    start = at(22) / ticks;
    vsize = at(23);
    rss = at(24) * page;
  }
  // The start is counted from boot; the boot time is in /proc/stat.
  double boot = 0;
  std::istringstream procStat(readWhole("/proc/stat"));
  for (std::string line; std::getline(procStat, line);) {
    if (line.rfind("btime ", 0) == 0) boot = std::strtod(line.c_str() + 6, nullptr);
  }
  double fds = 0;
  std::error_code ec;
  // The error_code overloads keep a failure from throwing; the loop then ends with the count
  // reached so far. The descriptor that the iteration itself holds open is counted too.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++fds;
  }
  rlimit lim{};
  const double maxFds = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? static_cast<double>(lim.rlim_cur) : 0;

  std::string version, commit;
  {
    // The strings are copied so that the lock is released before any text is built.
    BuildLabels& b = buildLabels();
    std::lock_guard lock(b.mu);
    version = b.version;
    commit = b.commit;
  }
  std::string out;
  // Two labels in one set: {commit="...",version="..."}.
  std::string labels = labelPair("commit", commit);
  // The first set's closing brace becomes a comma and the second set loses its opening brace:
  // {commit="a"} and {version="b"} join as {commit="a",version="b"}.
  labels.back() = ',';
  labels += labelPair("version", version).substr(1);
  appendFamily(out, "corvane_build_info", "gauge", "The collector's version and commit, as labels; always 1", 1,
               labels);
  appendFamily(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.", cpu);
  appendFamily(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.", maxFds);
  appendFamily(out, "process_open_fds", "gauge", "Number of open file descriptors.", fds);
  appendFamily(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", rss);
  // Both parts are in seconds: a boot time of 1700000000 and a start 250000 ticks later, at 100
  // ticks per second, give 1700002500.
  appendFamily(out, "process_start_time_seconds", "gauge",
               "Start time of the process since unix epoch in seconds.", boot + start);
  appendFamily(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", vsize);
  return out;
}

}  // namespace corvane::ops
