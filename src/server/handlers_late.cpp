// Answers waiting for a proctor: late answers of the proctor's rooms and the answers a student's
// old device delivered after a reset, each accepted or refused by id.
#include <algorithm>
#include <optional>

#include "answer/late.h"
#include "answer/merges.h"
#include "auth/session.h"
#include "base/json_read.h"
#include "server/proctor_errors.h"
#include "server/respond.h"
#include "server/server.h"

namespace tavi::server {

namespace {

// The outcome of a decision request: yes is true when the action equals the first accepted word,
// and ids holds the ids as sent.
struct Decision {
  bool yes = false;
  std::vector<int64_t> ids;
};

// {"action": yes or no, "ids": [...]}; nullopt when unreadable or the action is neither.
std::optional<Decision> readDecision(http::Request& r, std::string_view yes, std::string_view no) {
  auto body = readJSONLimit(r, LimitSingle);
  if (!body || !body->is_object()) return std::nullopt;
  json::Fields f(body->as_object());
  std::string action;
  Decision d;
  // Both fields are required; a missing action or ids list gives nullopt.
  if (!f.Str("action", action) || !f.IntList("ids", d.ids)) return std::nullopt;
  // With readDecision(r, "terima", "tolak"), the action "terima" gives yes=true and "tolak" gives
  // yes=false; any other string gives nullopt.
  if (action != yes && action != no) return std::nullopt;
  d.yes = action == yes;
  return d;
}

}  // namespace

// Loads every late answer and then keeps only those whose room the caller's scope allows.
void Server::handlePanelLate(http::Request& r, http::ResponseWriter& w) {
  const int64_t t = now();
  auto scope = callerRooms(r, t);
  if (!scope) return serverError(w, scope.error());
  auto items = answer::ListLate(db_);
  if (!items) return serverError(w, items.error());
  JsonWriter j;
  j.beginObject().key("late").beginArray();
  for (const auto& item : *items) {
    if (scope->allows(item.roomId)) item.WriteJSON(j);
  }
  // no_assignment tells the client the caller has no rooms today, which explains an empty list.
  j.endArray().field("server_now", t).field("no_assignment", scope->empty()).endObject();
  writeJSON(w, 200, j.str());
}

void Server::handlePanelDecideLate(http::Request& r, http::ResponseWriter& w) {
  // An empty ids list is refused here as incomplete.
  auto d = readDecision(r, "terima", "tolak");
  if (!d || d->ids.empty()) {
    return writeError(w, 400, "data_tidak_lengkap", "Pilih jawaban, lalu terima atau tolak.");
  }
  const int64_t t = now();
  auto scope = callerRooms(r, t);
  if (!scope) return serverError(w, scope.error());
  // Every id is resolved to its student, waiting or not: an id of another room is refused even
  // when it was already decided, so ids cannot be probed or guessed across rooms.
  auto owners = answer::ResolveLateIDs(db_, d->ids);
  if (!owners) return serverError(w, owners.error());
  // Ids that are not found skip the room check and go to DecideLate, which reports them through
  // its own errors.
  for (const auto& o : *owners) {
    if (o.found && !scope->allows(o.roomId)) {
      return writeError(w, 403, "bukan_ruangmu", "Ada jawaban dari siswa di luar ruang tugasmu. Muat ulang halaman.");
    }
  }
  // DecideLate gets the same ids that passed the room check, decided by the calling staff at time
  // t.
  auto decided = answer::DecideLate(db_, r.Value<auth::Staff>()->username, d->ids, d->yes, t);
  if (!decided) {
    if (Is(decided.error(), answer::ErrGradesLocked)) return writeGradesLocked(w);
    if (Is(decided.error(), answer::ErrNoLatePending)) {
      return writeError(w, 404, "tidak_ada_jawaban_terlambat", "Jawaban ini sudah diputuskan atau tidak ada lagi.");
    }
    return serverError(w, decided.error());
  }
  JsonWriter j;
  j.beginObject().field("decided", *decided).endObject();
  writeJSON(w, 200, j.str());
}

// Lists a student's pending old-device answers for the attempt selected by attemptParam, after the
// path student passes the scope check.
void Server::handlePanelMerges(http::Request& r, http::ResponseWriter& w) {
  const std::string no = r.PathParam("no");
  if (!studentInScope(r, w, no)) return;
  auto items = answer::ListMergesFor(db_, no, attemptParam(r));
  if (!items) return serverError(w, items.error());
  JsonWriter j;
  j.beginObject().key("merges").beginArray();
  for (const auto& item : *items) item.WriteJSON(j);
  j.endArray().endObject();
  writeJSON(w, 200, j.str());
}

void Server::handlePanelDecideMerges(http::Request& r, http::ResponseWriter& w) {
  const std::string no = r.PathParam("no");
  if (!studentInScope(r, w, no)) return;
  // Unlike late answers, an empty ids list is not refused here; it goes on to DecideMergesFor.
  auto d = readDecision(r, "gabung", "abaikan");
  if (!d) return writeError(w, 400, "data_tidak_lengkap", "Pilih gabung atau abaikan.");
  auto decided = answer::DecideMergesFor(db_, r.Value<auth::Staff>()->username, no, attemptParam(r), d->ids, d->yes,
                                         now());
  if (!decided) {
    if (Is(decided.error(), answer::ErrGradesLocked)) return writeGradesLocked(w);
    if (Is(decided.error(), answer::ErrNoMergesPending)) {
      return writeError(w, 404, "tidak_ada_jawaban_lama", "Tidak ada jawaban perangkat lama yang menunggu.");
    }
    return serverError(w, decided.error());
  }
  JsonWriter j;
  j.beginObject().field("decided", *decided).endObject();
  writeJSON(w, 200, j.str());
}

// Static table of the late-answer and merge routes; the GET and POST on one path are separate
// rows.
std::span<const Route> Server::lateRoutes() {
  static const Route rows[] = {
      {"GET", "/api/panel/proktor/late", Access::Staff, 0, false, &Server::handlePanelLate},
      {"POST", "/api/panel/proktor/late", Access::Staff, LimitSingle, false, &Server::handlePanelDecideLate},
      {"GET", "/api/panel/proktor/students/{no}/merges", Access::Staff, 0, false, &Server::handlePanelMerges},
      {"POST", "/api/panel/proktor/students/{no}/merges", Access::Staff, LimitSingle, false,
       &Server::handlePanelDecideMerges},
  };
  return rows;
}

}  // namespace tavi::server
