// The operator's HTTP endpoints: "/metrics" and the CPU profiling routes under
// "/debug/pprof/". Both listeners serve one process-wide route table, so either
// port answers every route that has been registered.
#pragma once

#include "common/error.h"

namespace corvane::ops {

// Starts serving the route table on every local address at port, registering
// "/metrics" first, in a task of its own; returns at once. A failure to listen
// is logged and the collector goes on without the endpoint. Later calls are
// ignored: the endpoint is started at most once and never retried.
void StartMetrics(int port);

// Starts the profiling listener on every local address at port, in a task of
// its own; returns at once. Same once-only and failure rules as StartMetrics.
void StartProfile(int port);

// Binds and releases `port` on every local address as the listeners would,
// without serving: the error says why a listener could not start there.
Status ProbeListen(int port);

// Stops both listeners, ends running profiles and waits for their tasks; after
// it both may be started again. For tests and orderly shutdown.
void StopHttpServers();

}  // namespace corvane::ops
