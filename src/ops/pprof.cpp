/*
 * Serves a CPU profile, the process's command line and an index page under one path prefix. A
 * profile request runs the gperftools profiler into a temporary file while its own thread waits,
 * then sends the file back. CancelProfiles ends that wait from another thread, and its flag stays
 * set, cutting later profiles short too, until ResumeProfiles clears it.
 */
#include "ops/pprof.h"

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <unistd.h>

#include <gperftools/profiler.h>

#include "ops/route_table.h"

namespace corvane::ops {
namespace {

constexpr std::string_view kRoot = "/debug/pprof/";
constexpr long long kDefaultSeconds = 30;
// A profile holds the process-wide profiler and a server thread; an hour is
// far beyond any useful sample and keeps a typo from pinning both for days.
constexpr long long kMaxSeconds = 3600;

// One profiler per process: a second request waits for none, it is refused.
std::mutex g_profiling;

// Guards g_cancelled alone. It is apart from g_profiling, which a request holds for its whole
// profile, so cancelling need not wait for the profile to end.
std::mutex g_cancelMu;
std::condition_variable g_cancelCv;
bool g_cancelled = false;

// The 30 and 3600 in this text repeat the constants above and must change with them, as must the
// range in the 400 reply.
const char kIndex[] =
    "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n"
    "/debug/pprof/<br>\n<br>\nTypes of profiles available:\n<ul>\n"
    "<li><a href=\"cmdline\">cmdline</a>: The command line invocation of the current program</li>\n"
    "<li><a href=\"profile?seconds=30\">profile</a>: CPU profile in the pprof format. You can "
    "specify the duration in the seconds GET parameter (default 30, at most 3600).</li>\n"
    "</ul>\n</body>\n</html>\n";

void textReply(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::move(body), "text/plain; charset=utf-8");
}

// Missing means the default; anything but a whole number in range is refused.
bool parseSeconds(const httplib::Request& req, long long& out) {
  if (!req.has_param("seconds")) {
    out = kDefaultSeconds;
    return true;
  }
  std::string v = req.get_param_value("seconds");
  long long n = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  // The pointer check refuses trailing text: "30s" parses as 30 but stops at the s. Empty or
  // overflowing input sets ec.
  if (r.ec != std::errc() || r.ptr != v.data() + v.size() || n <= 0 || n > kMaxSeconds) {
    return false;
  }
  out = n;
  return true;
}

// Waits up to d, or less when profiles are cancelled.
void waitProfile(std::chrono::seconds d) {
  std::unique_lock lock(g_cancelMu);
  g_cancelCv.wait_for(lock, d, [] { return g_cancelled; });
}

void serveProfile(const httplib::Request& req, httplib::Response& res) {
  long long seconds = 0;
  if (!parseSeconds(req, seconds)) {
    textReply(res, 400, "Bad request: seconds must be a whole number from 1 to 3600\n");
    return;
  }
  // Held until the function returns, so the next profile cannot start before this one's file is
  // read and removed.
  std::unique_lock busy(g_profiling, std::try_to_lock);
  if (!busy.owns_lock()) {
    textReply(res, 500, "Could not enable CPU profiling: profiling already in use\n");
    return;
  }
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/corvane-cpu-XXXXXX";
  // Replaces the X's in path with a unique name and creates the file; the descriptor is not
  // needed, as the profiler opens the file by name.
  int fd = mkstemp(path.data());
  if (fd < 0) {
    textReply(res, 500, "Could not enable CPU profiling: cannot create a temporary file\n");
    return;
  }
  ::close(fd);
  if (ProfilerStart(path.c_str()) == 0) {
    std::remove(path.c_str());
    textReply(res, 500, "Could not enable CPU profiling: profiler refused to start\n");
    return;
  }
  // A cancelled wait is no error: the shorter profile is still sent with status 200.
  waitProfile(std::chrono::seconds(seconds));
  // Must come before the read, since stopping writes the remaining samples to the file.
  ProfilerStop();
  std::string data;
  {
    std::ifstream in(path, std::ios::binary);
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::remove(path.c_str());
  res.status = 200;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
  res.set_content(std::move(data), "application/octet-stream");
}

void serveCmdline(httplib::Response& res) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The kernel ends each argument with a NUL; the last one is dropped and those between arguments
  // stay as separators.
  if (!args.empty() && args.back() == '\0') args.pop_back();
  textReply(res, 200, std::move(args));
}

// The path must start with kRoot, as its length is cut off unchecked.
void servePprof(const httplib::Request& req, httplib::Response& res) {
  std::string_view name = std::string_view(req.path).substr(kRoot.size());
  if (name.empty()) {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(kIndex, "text/html; charset=utf-8");
  } else if (name == "profile") {
    serveProfile(req, res);
  } else if (name == "cmdline") {
    serveCmdline(res);
  } else {
    textReply(res, 404, "Unknown profile\n");
  }
}

}  // namespace

void RegisterProfilingRoutes() {
  static std::once_flag once;
  std::call_once(once, [] { HandleRoute(std::string(kRoot), servePprof); });
}

// Setting the flag under the mutex means a waiter about to sleep cannot miss the wake-up.
void CancelProfiles() {
  {
    std::lock_guard lock(g_cancelMu);
    g_cancelled = true;
  }
  g_cancelCv.notify_all();
}

// Call it once cancelled profiles have returned: a waiter that wakes to a cleared flag sleeps on
// to its full duration.
void ResumeProfiles() {
  std::lock_guard lock(g_cancelMu);
  g_cancelled = false;
}

}  // namespace corvane::ops
