// Live monitoring for proctors: the student rows of their rooms, the sessions worth watching now,
// and the room summary as an event stream that pushes every few seconds for as long as the page
// stays open.
#include <algorithm>

#include "auth/session.h"
#include "base/log.h"
#include "proctor/monitor.h"
#include "server/respond.h"
#include "server/server.h"

namespace tavi::server {

Result<proctor::LiveSummary> Server::liveSummary(int64_t t) {
  return live_.Get(t, [&] { return proctor::Summarize(db_, presence_.Snapshot(), t); });
}

void Server::handlePanelStudents(http::Request& r, http::ResponseWriter& w) {
  const int64_t t = now();
  auto scope = callerRooms(r, t);
  if (!scope) return serverError(w, scope.error());
  auto rows = proctor::ListStudents(db_, presence_.Snapshot(), t, &*scope);
  if (!rows) return serverError(w, rows.error());
  JsonWriter j;
  j.beginObject().key("students").beginArray();
  for (const auto& row : *rows) row.WriteJSON(j);
  j.endArray().field("no_assignment", scope->empty()).field("server_now", t).endObject();
  writeJSON(w, 200, j.str());
}

void Server::handlePanelMonitor(http::Request& r, http::ResponseWriter& w) {
  const int64_t t = now();
  auto scope = callerRooms(r, t);
  if (!scope) return serverError(w, scope.error());
  auto groups = proctor::MonitorGroups(db_, presence_.Snapshot(), t, &*scope);
  if (!groups) return serverError(w, groups.error());
  JsonWriter j;
  j.beginObject().key("groups").beginArray();
  for (const auto& g : *groups) {
    if (!g.students.empty()) g.WriteJSON(j);
  }
  j.endArray().field("no_assignment", scope->empty()).field("server_now", t).endObject();
  writeJSON(w, 200, j.str());
}

void Server::handlePanelLive(http::Request& r, http::ResponseWriter& w) {
  // A stream holds its request for as long as the page is open: it gives its worker back first,
  // so that watching proctors never keep students' answers waiting.
  r.ReleaseWorker();
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("X-Accel-Buffering", "no");
  for (;;) {
    const int64_t t = now();
    auto summary = liveSummary(t);
    if (!summary) {
      log::Printf("error: ringkasan live: {}", summary.error().text());
      break;
    }
    // The scope is read again each time: an assignment made during the day shows without a reload.
    auto scope = callerRooms(r, t);
    if (!scope) {
      log::Printf("error: ringkasan live: {}", scope.error().text());
      break;
    }
    JsonWriter j;
    proctor::filterSummary(*scope, *summary).WriteJSON(j);
    w.Write("event: ringkasan\ndata: " + j.str() + "\n\n");
    w.Flush();
    if (w.Closed() || !r.WaitFor(liveInterval_)) break;
  }
}

std::span<const Route> Server::monitorRoutes() {
  static const Route rows[] = {
      {"GET", "/api/panel/proktor/students", Access::Staff, 0, false, &Server::handlePanelStudents},
      {"GET", "/api/panel/proktor/monitor", Access::Staff, 0, true, &Server::handlePanelMonitor},
      {"GET", "/api/panel/proktor/live", Access::Staff, 0, false, &Server::handlePanelLive},
  };
  return rows;
}

}  // namespace tavi::server
