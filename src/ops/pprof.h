// Internal to ops: the "/debug/pprof/" routes, CPU profiles in the pprof
// format taken with gperftools' profiler (one at a time per process).
#pragma once

namespace corvane::ops {

// Registers "/debug/pprof/" and the routes below it in the route table;
// idempotent.
void RegisterProfilingRoutes();

// Ends profiles in progress early (their responses are still sent) and makes
// new ones end at once until ResumeProfiles.
void CancelProfiles();
void ResumeProfiles();

}  // namespace corvane::ops
