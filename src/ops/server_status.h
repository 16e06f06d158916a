// What the status routes show: one row per sending server (packets, bytes,
// loss from the header's sequence numbers, records, open files), served as
// the page "/status" and the document "/status.json" on the metrics port,
// and, when asked for, as per-server series on "/metrics". The rows come
// from whoever runs the correlation (the owner sets a provider while a run
// is on); without one the list is empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace corvane::ops {

// The stream families whose sequence numbers are counted apart.
enum StreamFamily : size_t { kFamilyMap = 0, kFamilyFile = 1, kFamilyGStream = 2, kStreamFamilies = 3 };

struct ServerStatusRow {
  std::string ServerID;  // "other" for the row of servers beyond status.max_servers
  std::string Address;
  std::string Site, Host, Program, Version;  // from the server's identification record
  int64_t FirstSeen = 0;  // Unix seconds
  int64_t LastSeen = 0;
  uint64_t Packets = 0;
  uint64_t Bytes = 0;
  uint64_t ParseErrors = 0;
  uint64_t Records = 0;
  int64_t OpenFiles = 0;
  // Lost packets per family as the page shows them: gaps still waiting for a
  // late packet included.
  uint64_t Lost[kStreamFamilies] = {};
  // Lost packets past waiting for reordering: what the counters expose, so
  // that they never go down.
  uint64_t LostConfirmed = 0;
  double PacketsPerSecond = 0;  // over the last minute
  bool Stale = false;
  bool Other = false;
  // Packets and bytes by packet code, in code order.
  struct CodeCount {
    char Code;
    uint64_t Packets;
    uint64_t Bytes;
  };
  std::vector<CodeCount> ByCode;
};

using ServerStatusProvider = std::function<std::vector<ServerStatusRow>()>;

// The owner's side: rows come from `provider` until cleared; with
// `perServerMetrics`, "/metrics" also carries up to `maxSeries` servers'
// series. Clear before whatever the provider reads goes away: it waits for
// requests that are using it.
void SetServerStatusProvider(ServerStatusProvider provider, bool perServerMetrics, size_t maxSeries);
void ClearServerStatusProvider();

// The rows now (empty without a provider).
std::vector<ServerStatusRow> ServerStatusRows();

// {"servers": [...]}, the members as the README lists them.
std::string RenderServerStatusJSON(const std::vector<ServerStatusRow>& rows);

// The page: self-contained HTML (no external script, style or font) that
// fetches "status.json" and refreshes itself.
const std::string& ServerStatusPage();

// The per-server families for "/metrics" when they were asked for; empty
// otherwise. Servers beyond the cap (and the "other" row) are left out.
std::string RenderServerMetrics();

// Registers "/status" and "/status.json" in the route table.
void RegisterStatusRoutes();

}  // namespace corvane::ops
