// Answers waiting for a proctor: late answers of the proctor's rooms and the answers a student's
// old device delivered after a reset, each accepted or refused by id.
#include <algorithm>
#include <functional>
#include <optional>

#include "answer/late.h"
#include "answer/merges.h"
#include "auth/session.h"
#include "base/json_read.h"
#include "server/codes.h"
#include "server/errors.h"
#include "server/respond.h"
#include "server/context.h"
#include "server/late/handlers.h"
#include "server/route.h"
#include "server/scope.h"

namespace tavi::server::late {

namespace {

// `yes` is true when the action was the first of the two words readDecision was given.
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
  // Both fields are required, but an empty "ids" list still reads; each caller decides whether to
  // refuse it.
  if (!f.Str("action", action) || !f.IntList("ids", d.ids)) return std::nullopt;
  if (action != yes && action != no) return std::nullopt;
  // For example, readDecision(r, "terima", "tolak") with "tolak" gives yes = false.
  d.yes = action == yes;
  return d;
}

// The errors of deciding late answers and old-device answers.
constexpr ErrorAnswer kErrors[] = {
    on(answer::ErrGradesLocked, GradesLocked),
    {&answer::ErrNoLatePending, 404, code::kTidakAdaJawabanTerlambat, "Jawaban ini sudah diputuskan atau tidak ada lagi."},
    {&answer::ErrNoMergesPending, 404, code::kTidakAdaJawabanLama, "Tidak ada jawaban perangkat lama yang menunggu."},
};

}  // namespace

// Every waiting late answer is read and `keep` drops the ones the caller may not see;
// `noAssignment` is passed through untouched.
void listLate(Context& c, http::ResponseWriter& w, const std::function<bool(const answer::LateItem&)>& keep,
              bool noAssignment) {
  const int64_t t = c.now();
  auto items = answer::ListLate(c.db);
  if (!items) return serverError(w, items.error());
  JsonWriter j;
  j.beginObject().key("late").beginArray();
  for (const auto& item : *items) {
    // Items that `keep` rejects are left out without any mark in the response.
    if (keep(item)) item.WriteJSON(j);
  }
  j.endArray().field("server_now", t).field("no_assignment", noAssignment).endObject();
  writeJSON(w, 200, j.str());
}

void decideLate(Context& c, http::Request& r, http::ResponseWriter& w,
                const std::function<bool(const answer::LateOwner&)>& mine, const ErrorAnswer& foreign) {
  auto d = readDecision(r, "terima", "tolak");
  // Deciding late answers needs at least one id.
  if (!d || d->ids.empty()) {
    return writeError(w, 400, code::kDataTidakLengkap, "Pilih jawaban, lalu terima atau tolak.");
  }
  // Every id is resolved to its student, waiting or not: an id of somebody else's students is
  // refused even when it was already decided, so ids cannot be probed or guessed across rooms or
  // exams.
  auto owners = answer::ResolveLateIDs(c.db, d->ids);
  // Ids that resolve to nobody (found false) pass this loop and reach DecideLate, which answers
  // through kErrors.
  if (!owners) return serverError(w, owners.error());
  for (const auto& o : *owners) {
    // One foreign id refuses the whole request before any answer is decided.
    if (o.found && !mine(o)) return writeAnswer(w, foreign);
  }
  // `decided` is the count written back as {"decided": n}.
  auto decided = answer::DecideLate(c.db, r.Value<auth::Staff>()->username, d->ids, d->yes, c.now());
  if (!decided) return writeMapped(w, decided.error(), kErrors);
  JsonWriter j;
  j.beginObject().field("decided", *decided).endObject();
  writeJSON(w, 200, j.str());
}

void handlePanelLate(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto scope = callerRooms(c, r, c.now());
  if (!scope) return serverError(w, scope.error());
  // The flag reports whether the caller has any room today, sent alongside the filtered list.
  listLate(c, w, [&](const answer::LateItem& item) { return scope->allows(item.roomId); }, scope->empty());
}

void handlePanelDecideLate(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto scope = callerRooms(c, r, c.now());
  if (!scope) return serverError(w, scope.error());
  // The error pointer is null because this answer is written directly through writeAnswer and is
  // never matched against an error.
  static constexpr ErrorAnswer outsideRooms{nullptr, 403, code::kBukanRuangmu,
                                            "Ada jawaban dari siswa di luar ruang tugasmu. Muat ulang halaman."};
  decideLate(c, r, w, [&](const answer::LateOwner& o) { return scope->allows(o.roomId); }, outsideRooms);
}

void handlePanelMerges(Context& c, http::Request& r, http::ResponseWriter& w) {
  const std::string no = r.PathParam("no");
  if (!studentInScope(c, r, w, no)) return;
  // The old-device answers are listed for the student of the path and the attempt taken from the
  // request.
  auto items = answer::ListMergesFor(c.db, no, attemptParam(r));
  if (!items) return serverError(w, items.error());
  JsonWriter j;
  j.beginObject().key("merges").beginArray();
  for (const auto& item : *items) item.WriteJSON(j);
  j.endArray().endObject();
  writeJSON(w, 200, j.str());
}

void handlePanelDecideMerges(Context& c, http::Request& r, http::ResponseWriter& w) {
  const std::string no = r.PathParam("no");
  if (!studentInScope(c, r, w, no)) return;
  // Here the words are "gabung" and "abaikan", and unlike decideLate an empty "ids" list is not
  // refused in this handler.
  auto d = readDecision(r, "gabung", "abaikan");
  if (!d) return writeError(w, 400, code::kDataTidakLengkap, "Pilih gabung atau abaikan.");
  auto decided = answer::DecideMergesFor(c.db, r.Value<auth::Staff>()->username, no, attemptParam(r), d->ids, d->yes,
                                         c.now());
  if (!decided) return writeMapped(w, decided.error(), kErrors);
  JsonWriter j;
  j.beginObject().field("decided", *decided).endObject();
  writeJSON(w, 200, j.str());
}

Area Rows() {
  static const Route rows[] = {
      {"GET", "/api/panel/proktor/late", Access::Staff, 0, false, &handlePanelLate},
      {"POST", "/api/panel/proktor/late", Access::Staff, LimitSingle, false, &handlePanelDecideLate},
      {"GET", "/api/panel/proktor/students/{no}/merges", Access::Staff, 0, false, &handlePanelMerges},
      {"POST", "/api/panel/proktor/students/{no}/merges", Access::Staff, LimitSingle, false,
       &handlePanelDecideMerges},
  };
  return {"late", rows, {}};
}

}  // namespace tavi::server::late
