/*
 * Keeps one process-wide map from pattern to handler and answers requests from it. ServeRoute
 * tries an exact match, then the longest subtree pattern, then the slash redirect, then 404.
 * Lookups share the lock and registration takes it alone. The handler runs after the lock is
 * released, on its own shared_ptr, so it may register routes itself, and a handler replaced
 * meanwhile lives until its calls end.
 */
#include "ops/route_table.h"

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace corvane::ops {
namespace {

struct Table {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<RouteHandler>, std::less<>> routes;
};

Table& table() {
  static Table* t = new Table();  // never destroyed: server tasks may outlive main
  return *t;
}

std::shared_ptr<RouteHandler> lookup(const std::string& path) {
  Table& t = table();
  std::shared_lock lock(t.mu);
  if (auto it = t.routes.find(path); it != t.routes.end()) return it->second;
  // Longest subtree pattern that prefixes the path.
  std::shared_ptr<RouteHandler> best;
  size_t best_len = 0;
  for (const auto& [pattern, h] : t.routes) {
    // For "/debug/pprof/x", "/" matches with length 1 and "/debug/pprof/" with 13, so the second
    // wins whatever the map's order.
    if (pattern.empty() || pattern.back() != '/') continue;
    if (path.size() >= pattern.size() && path.compare(0, pattern.size(), pattern) == 0 &&
        pattern.size() > best_len) {
      best = h;
      best_len = pattern.size();
    }
  }
  return best;
}

bool isSubtreeRoot(const std::string& pattern) {
  Table& t = table();
  std::shared_lock lock(t.mu);
  return t.routes.contains(pattern);
}

}  // namespace

void HandleRoute(std::string pattern, RouteHandler handler) {
  Table& t = table();
  std::unique_lock lock(t.mu);
  t.routes[std::move(pattern)] = std::make_shared<RouteHandler>(std::move(handler));
}

void ServeRoute(const httplib::Request& req, httplib::Response& res) {
  if (auto h = lookup(req.path)) {
    (*h)(req, res);
    return;
  }
  if (!req.path.empty() && req.path.back() != '/' && isSubtreeRoot(req.path + "/")) {
    res.set_redirect(req.path + "/", 301);
    return;
  }
  res.status = 404;
  res.set_content("404 page not found\n", "text/plain; charset=utf-8");
}

}  // namespace corvane::ops
