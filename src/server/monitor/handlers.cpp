// Live monitoring for proctors: the student rows of their rooms, the sessions worth watching now,
// and the room summary as an event stream that pushes every few seconds for as long as the page
// stays open; for administrators, the summary of every room, read only.
#include <algorithm>

#include "auth/session.h"
#include "base/log.h"
#include "proctor/monitor.h"
#include "server/respond.h"
#include "server/context.h"
#include "server/route.h"
#include "server/scope.h"

namespace tavi::server::monitor {

Result<proctor::LiveSummary> liveSummary(Context& c, int64_t t) {
  return c.live.Get(t, [&] { return proctor::Summarize(c.db, c.presence.Snapshot(), t); });
}

void handlePanelStudents(Context& c, http::Request& r, http::ResponseWriter& w) {
  const int64_t t = c.now();
  auto scope = callerRooms(c, r, t);
  if (!scope) return serverError(w, scope.error());
  auto rows = proctor::ListStudents(c.db, c.presence.Snapshot(), t, &*scope);
  if (!rows) return serverError(w, rows.error());
  JsonWriter j;
  j.beginObject().key("students").beginArray();
  for (const auto& row : *rows) row.WriteJSON(j);
  j.endArray().field("no_assignment", scope->empty()).field("server_now", t).endObject();
  writeJSON(w, 200, j.str());
}

void handlePanelMonitor(Context& c, http::Request& r, http::ResponseWriter& w) {
  const int64_t t = c.now();
  auto scope = callerRooms(c, r, t);
  if (!scope) return serverError(w, scope.error());
  auto groups = proctor::MonitorGroups(c.db, c.presence.Snapshot(), t, &*scope);
  if (!groups) return serverError(w, groups.error());
  JsonWriter j;
  j.beginObject().key("groups").beginArray();
  for (const auto& g : *groups) {
    if (!g.students.empty()) g.WriteJSON(j);
  }
  j.endArray().field("no_assignment", scope->empty()).field("server_now", t).endObject();
  writeJSON(w, 200, j.str());
}

// One event of the live stream: the summary kept to the caller's rooms. False (logged) ends the
// stream when it cannot be read.
bool writeLiveEvent(Context& c, http::Request& r, http::ResponseWriter& w) {
  const int64_t t = c.now();
  auto summary = liveSummary(c, t);
  if (!summary) {
    log::Printf("error: ringkasan live: {}", summary.error().text());
    return false;
  }
  // The scope is read again each time: an assignment made during the day shows without a reload.
  auto scope = callerRooms(c, r, t);
  if (!scope) {
    log::Printf("error: ringkasan live: {}", scope.error().text());
    return false;
  }
  JsonWriter j;
  proctor::filterSummary(*scope, *summary).WriteJSON(j);
  w.Write("event: ringkasan\ndata: " + j.str() + "\n\n");
  return true;
}

void handlePanelLive(Context& c, http::Request&, http::ResponseWriter& w) {
  // The stream stays open for as long as the page does. It is handed over to the engine, which
  // sends the first event at once and then one every interval, each built on a worker borrowed
  // for that moment: an open monitor holds no thread, so watching proctors never keep students'
  // answers waiting. The context outlives every stream (shutdown ends them first).
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("X-Accel-Buffering", "no");
  w.StreamEvery(c.liveInterval,
                [&c](http::Request& req, http::ResponseWriter& out) { return writeLiveEvent(c, req, out); });
}

// The administrator's read-only view of the whole school: every room's counters, from the same
// summary the proctors' streams push (so a full school of watching pages still computes it once
// per interval).
void handleSchoolOverview(Context& c, http::Request&, http::ResponseWriter& w) {
  auto summary = liveSummary(c, c.now());
  if (!summary) return serverError(w, summary.error());
  JsonWriter j;
  summary->WriteJSON(j);
  writeJSON(w, 200, j.str());
}

Area Rows() {
  static const Route rows[] = {
      {"GET", "/api/panel/admin/overview", Access::Staff, 0, true, &handleSchoolOverview},
      {"GET", "/api/panel/proktor/students", Access::Staff, 0, false, &handlePanelStudents},
      {"GET", "/api/panel/proktor/monitor", Access::Staff, 0, true, &handlePanelMonitor},
      {"GET", "/api/panel/proktor/live", Access::Staff, 0, false, &handlePanelLive},
  };
  return {"monitor", rows, {}};
}

}  // namespace tavi::server::monitor
