/*
 * Shows the servers known to the collector as a JSON document, as an HTML page that polls that
 * document, and as metric families. The rows come from a provider function kept in one
 * process-wide Source; ServerStatusRows calls it and sorts the result, for the JSON route and
 * RenderServerMetrics alike. Readers hold the source's lock shared while the provider runs, and
 * replacing or clearing the provider takes it exclusively. Without a provider the routes still
 * answer, with an empty list of servers.
 */
#include "ops/server_status.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "common/json_writer.h"
#include "ops/metrics.h"
#include "ops/route_table.h"

namespace corvane::ops {

namespace {

// An empty provider means no rows. The two settings matter only to RenderServerMetrics; the page
// and the JSON list servers whatever they say.
struct Source {
  std::shared_mutex mu;  // shared while a request reads through the provider
  ServerStatusProvider provider;
  bool perServerMetrics = false;
  size_t maxSeries = 0;
};

Source& source() {
  static Source* s = new Source();  // read by server tasks until the process ends
  return *s;
}

const char* const kPage = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>corvane: servers</title>
<style>
:root { color-scheme: light dark; --line: #8884; --stale: #c60; --bad: #c22; }
body { font: 14px/1.4 system-ui, sans-serif; margin: 0; padding: 12px; }
h1 { font-size: 18px; margin: 0 0 4px; }
#summary { margin: 0 0 10px; color: #888; }
.wrap { overflow-x: auto; }
table { border-collapse: collapse; width: 100%; }
th, td { padding: 4px 8px; border-bottom: 1px solid var(--line); text-align: left; white-space: nowrap; }
td.num, th.num { text-align: right; font-variant-numeric: tabular-nums; }
th { cursor: pointer; user-select: none; position: sticky; top: 0; background: Canvas; }
th[aria-sort="ascending"]::after { content: " \25B2"; }
th[aria-sort="descending"]::after { content: " \25BC"; }
tr.stale td { color: var(--stale); }
tr.stale td:first-child::after { content: " (stale)"; font-weight: bold; }
td.loss.bad { color: var(--bad); font-weight: bold; }
@media (max-width: 700px) {
  thead { display: none; }
  table, tbody, tr, td { display: block; width: auto; }
  tr { border: 1px solid var(--line); margin: 0 0 8px; padding: 4px; }
  td { border: 0; padding: 2px 4px; text-align: left; white-space: normal; overflow-wrap: anywhere; }
  td.num { text-align: left; }
  td::before { content: attr(data-label) ": "; color: #888; }
  #sortbar { display: block; margin: 0 0 8px; }
}
#sortbar { display: none; }
</style>
</head>
<body>
<h1>Servers sending to this collector</h1>
<p id="summary">Loading&hellip;</p>
<label id="sortbar">Sort by <select id="sortsel"></select></label>
<div class="wrap">
<table id="servers">
<thead><tr></tr></thead>
<tbody></tbody>
</table>
</div>
<script>
"use strict";
const columns = [
  ["server_id", "Server ID", false],
  ["site", "Site", false],
  ["host", "Host", false],
  ["address", "Address", false],
  ["age", "Last packet", true],
  ["packets_per_second", "Packets/s (1 min)", true],
  ["loss", "Loss %", true],
  ["parse_errors", "Parse errors", true],
  ["records", "Records", true],
  ["open_files", "Open files", true],
];
let sortKey = "server_id", sortDir = 1, rows = [];
const head = document.querySelector("#servers thead tr");
const body = document.querySelector("#servers tbody");
const select = document.getElementById("sortsel");
for (const [key, title, num] of columns) {
  const th = document.createElement("th");
  th.textContent = title;
  th.dataset.key = key;
  if (num) th.className = "num";
  th.addEventListener("click", () => sortBy(key));
  head.appendChild(th);
  const opt = document.createElement("option");
  opt.value = key;
  opt.textContent = title;
  select.appendChild(opt);
}
select.addEventListener("change", () => sortBy(select.value, true));
function sortBy(key, keepDir) {
  if (!keepDir && key === sortKey) sortDir = -sortDir; else if (!keepDir) sortDir = 1;
  sortKey = key;
  render();
}
function age(s) {
  if (s < 120) return s + " s";
  if (s < 7200) return Math.floor(s / 60) + " min";
  return Math.floor(s / 3600) + " h";
}
function value(r, key) {
  if (key === "age") return r.age;
  if (key === "loss") return r.loss;
  return r[key];
}
function render() {
  const sorted = rows.slice().sort((a, b) => {
    const x = value(a, sortKey), y = value(b, sortKey);
    const c = typeof x === "number" ? x - y : String(x).localeCompare(String(y));
    return c !== 0 ? c * sortDir : a.server_id.localeCompare(b.server_id);
  });
  for (const th of head.children) {
    th.setAttribute("aria-sort", th.dataset.key === sortKey ? (sortDir > 0 ? "ascending" : "descending") : "none");
  }
  select.value = sortKey;
  body.replaceChildren();
  for (const r of sorted) {
    const tr = document.createElement("tr");
    if (r.stale) tr.className = "stale";
    tr.dataset.serverId = r.server_id;
    const cells = [r.server_id, r.site, r.host, r.address, age(r.age),
                   r.packets_per_second.toFixed(2), r.loss.toFixed(2), r.parse_errors, r.records, r.open_files];
    cells.forEach((text, i) => {
      const td = document.createElement("td");
      td.textContent = String(text);
      td.dataset.label = columns[i][1];
      if (columns[i][2]) td.classList.add("num");
      if (columns[i][0] === "loss") {
        td.classList.add("loss");
        if (r.loss > 1) td.classList.add("bad");
      }
      tr.appendChild(td);
    });
    body.appendChild(tr);
  }
}
async function refresh() {
  try {
    const res = await fetch("status.json", {cache: "no-store"});
    const doc = await res.json();
    const now = Math.floor(Date.now() / 1000);
    rows = doc.servers.map(s => Object.assign(s, {
      age: Math.max(0, now - s.last_seen),
      loss: s.packets + s.packets_lost > 0 ? 100 * s.packets_lost / (s.packets + s.packets_lost) : 0,
    }));
    const stale = rows.filter(r => r.stale).length;
    document.getElementById("summary").textContent =
      rows.length + " servers, " + stale + " stale; updated " + new Date().toLocaleTimeString();
    render();
  } catch (e) {
    document.getElementById("summary").textContent = "Could not read status.json: " + e;
  }
}
refresh();
setInterval(refresh, 5000);
</script>
</body>
</html>
)PAGE";

// Key names are an interface: the page's script looks up server_id, last_seen, packets,
// packets_lost, stale and others by exactly these spellings.
void writeRow(common::JsonWriter& w, const ServerStatusRow& r) {
  w.BeginObject();
  w.Key("server_id");
  w.String(r.ServerID);
  w.Key("address");
  w.String(r.Address);
  w.Key("site");
  w.String(r.Site);
  w.Key("host");
  w.String(r.Host);
  w.Key("program");
  w.String(r.Program);
  w.Key("version");
  w.String(r.Version);
  w.Key("first_seen");
  w.Int(r.FirstSeen);
  w.Key("last_seen");
  w.Int(r.LastSeen);
  w.Key("packets");
  w.Uint(r.Packets);
  w.Key("bytes");
  w.Uint(r.Bytes);
  w.Key("parse_errors");
  w.Uint(r.ParseErrors);
  w.Key("packets_lost");
  // The total and the split below come from the same three entries, so they agree: losses of 2 for
  // map, 3 for file and 1 for gstream give 6.
  w.Uint(r.Lost[kFamilyMap] + r.Lost[kFamilyFile] + r.Lost[kFamilyGStream]);
  w.Key("lost_by_stream");
  w.BeginObject();
  w.Key("f");
  w.Uint(r.Lost[kFamilyFile]);
  w.Key("g");
  w.Uint(r.Lost[kFamilyGStream]);
  w.Key("map");
  w.Uint(r.Lost[kFamilyMap]);
  w.EndObject();
  w.Key("records");
  w.Uint(r.Records);
  w.Key("open_files");
  w.Int(r.OpenFiles);
  w.Key("stale");
  w.Bool(r.Stale);
  w.Key("packets_per_second");
  (void)w.Double(r.PacketsPerSecond);  // always finite
  w.Key("packets_by_code");
  w.BeginObject();
  // Sorting needs a copy because the row is const. It makes the member order independent of the
  // order in which the provider lists the codes. Each code should occur once in ByCode, since
  // every entry becomes a key of this object.
  std::vector<ServerStatusRow::CodeCount> codes = r.ByCode;
  std::sort(codes.begin(), codes.end(), [](const auto& a, const auto& b) { return a.Code < b.Code; });
  for (const auto& c : codes) {
    // The code is a single character without a terminator, so the view states its length of 1.
    w.Key(std::string_view(&c.Code, 1));
    w.BeginObject();
    w.Key("bytes");
    w.Uint(c.Bytes);
    w.Key("packets");
    w.Uint(c.Packets);
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
}

}  // namespace

// The exclusive lock waits for reads in progress, so when this returns the previous provider is no
// longer running and will not be called again from here. A provider must not call this function:
// it runs under the same lock, held shared by its own thread, and would wait for itself.
void SetServerStatusProvider(ServerStatusProvider provider, bool perServerMetrics, size_t maxSeries) {
  Source& s = source();
  std::unique_lock lock(s.mu);
  s.provider = std::move(provider);
  s.perServerMetrics = perServerMetrics;
  s.maxSeries = maxSeries;
}

// An owner whose provider refers to its own state needs to call this before that state goes away.
// Afterwards the row list is empty and RenderServerMetrics returns an empty string.
void ClearServerStatusProvider() { SetServerStatusProvider(nullptr, false, 0); }

// The provider runs under the shared lock, so several requests may be inside it at once and it has
// to tolerate concurrent calls. A slow provider also delays SetServerStatusProvider.
std::vector<ServerStatusRow> ServerStatusRows() {
  Source& s = source();
  std::shared_lock lock(s.mu);
  if (!s.provider) return {};
  std::vector<ServerStatusRow> rows = s.provider();
  // The order is more than cosmetic: RenderServerMetrics stops at its series limit, so the sort
  // decides which servers are exported.
  std::sort(rows.begin(), rows.end(), [](const ServerStatusRow& a, const ServerStatusRow& b) {
    // When exactly one of the two rows is Other, b.Other says whether a comes first: true if b is
    // the Other row, false if a is. Two rows of the same kind fall through to the ID comparison.
    if (a.Other != b.Other) return b.Other;  // "other" last
    return a.ServerID < b.ServerID;
  });
  return rows;
}

// Writes the rows in the order given. With none, the servers array is empty and the page reports 0
// servers.
std::string RenderServerStatusJSON(const std::vector<ServerStatusRow>& rows) {
  common::JsonWriter w(256 + rows.size() * 512);
  w.BeginObject();
  w.Key("servers");
  w.BeginArray();
  for (const auto& r : rows) writeRow(w, r);
  w.EndArray();
  w.EndObject();
  return w.Take();
}

// The text is copied into a string once, on the first call. That string is never destroyed, so the
// returned reference stays valid until the process ends.
const std::string& ServerStatusPage() {
  static const std::string* page = new std::string(kPage);
  return *page;
}

// Returns an empty string, without even headers, when per-server metrics are switched off.
std::string RenderServerMetrics() {
  size_t maxSeries = 0;
  {
    // This scope must close before ServerStatusRows is called, which takes the same lock: a thread
    // may not lock a shared_mutex it already holds. The provider can therefore be cleared in
    // between, and the families then appear with headers but no samples.
    Source& s = source();
    std::shared_lock lock(s.mu);
    if (!s.perServerMetrics) return {};
    maxSeries = s.maxSeries;
  }
  // The three lists grow together, so every family covers the same servers in the same order.
  std::vector<std::pair<std::string, double>> packets, lost, last;
  for (const auto& r : ServerStatusRows()) {
    // The Other row does not stand for one server, so it gets no series here, though the JSON
    // still lists it.
    if (r.Other) continue;
    // The limit counts servers, not samples: a limit of 100 allows up to 300 samples over the
    // three families. Rows arrive sorted by ID, so with a limit of 2 the servers a, b and c yield
    // a and b, however busy c is. A limit of 0 leaves only the headers.
    if (packets.size() >= maxSeries) break;
    packets.emplace_back(r.ServerID, static_cast<double>(r.Packets));
    // This reads LostConfirmed, whereas packets_lost in the JSON adds up the Lost entries, so the
    // two figures can differ for the same server.
    lost.emplace_back(r.ServerID, static_cast<double>(r.LostConfirmed));
    last.emplace_back(r.ServerID, static_cast<double>(r.LastSeen));
  }
  std::string out;
  AppendLabelledFamily(out, "corvane_server_last_packet_seconds", "gauge",
                       "The time of the last packet from a server, in Unix seconds", "server", last);
  AppendLabelledFamily(out, "corvane_server_packets", "counter",
                       "The total number of packets received from a server", "server", packets);
  AppendLabelledFamily(out, "corvane_server_packets_lost", "counter",
                       "The total number of a server's packets that never arrived, from the gaps in "
                       "its packet sequence numbers",
                       "server", lost);
  return out;
}

// The handlers capture nothing and look up the provider on each request, so routes can be
// registered before a provider is set and keep working when it is replaced.
void RegisterStatusRoutes() {
  // The policy has to match how the page is built: its script and style are inline, hence
  // 'unsafe-inline', and connect-src 'self' permits the fetch of status.json. Without the first
  // the summary would stay at "Loading", without the second it would show a read error.
  HandleRoute("/status", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    // Everything the page needs is in it: nothing else may load.
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                   "connect-src 'self'; img-src 'self'");
    res.set_content(ServerStatusPage(), "text/html; charset=utf-8");
  });
  HandleRoute("/status.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    // Rows are gathered anew for each request, and the source's lock is already released when they
    // are turned into JSON.
    res.set_content(RenderServerStatusJSON(ServerStatusRows()), "application/json");
  });
}

}  // namespace corvane::ops
