// Internal to ops: the process-wide route table that both HTTP listeners
// serve. Patterns ending in '/' match their whole subtree; the longest
// matching pattern wins.
#pragma once

#include <functional>
#include <string>

#include <httplib.h>

namespace corvane::ops {

using RouteHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Registers (or replaces) the handler for pattern.
void HandleRoute(std::string pattern, RouteHandler handler);

// Answers req from the table: the matching handler, a redirect from a subtree
// root without its trailing slash, or 404.
void ServeRoute(const httplib::Request& req, httplib::Response& res);

}  // namespace corvane::ops
