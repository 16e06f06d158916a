// The operator's HTTP endpoints: "/metrics" and the CPU profiling routes under
// "/debug/pprof/". The metrics listener answers everything but the profiling
// routes ("/metrics", the health checks, the status page); the profiling
// listener, started only when profiling is enabled and bound to loopback
// unless told otherwise, answers all of them. Requests carry no body and
// a small head, and idle or slow clients cannot hold a listener.
#pragma once

#include <string>

#include "common/error.h"

namespace corvane::ops {

// Where the profiling listener binds unless configured otherwise.
inline constexpr const char* kProfileDefaultIp = "127.0.0.1";

// Starts serving the route table on `ip` (empty: every local address; else an
// IP literal as common::CheckListenAddress accepts) at port, registering
// "/metrics" first, in a task of its own; returns at once. A failure to listen
// is logged and the collector goes on without the endpoint. Later calls are
// ignored: the endpoint is started at most once and never retried. Without
// `ip`, every local address.
void StartMetrics(const std::string& ip, int port);
void StartMetrics(int port);

// Starts the profiling listener on `ip` (empty: every local address; else an
// IP literal as common::CheckListenAddress accepts) at port, in a task of its
// own; returns at once. Same once-only and failure rules as StartMetrics.
// Without `ip`, loopback.
void StartProfile(const std::string& ip, int port);
void StartProfile(int port);

// Binds and releases `port` on `ip` (empty: every local address) as the
// listeners would, without serving: the error says why a listener could not
// start there.
Status ProbeListen(const std::string& ip, int port);

// Stops both listeners, ends running profiles and waits for their tasks; after
// it both may be started again. For tests and orderly shutdown.
void StopHttpServers();

}  // namespace corvane::ops
