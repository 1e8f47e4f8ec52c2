// Rooms: the administrator's room list and assignments, and the proctor's room page with opening,
// closing, token rotation and the rotation interval, for one room or every room of the day.
#include <algorithm>
#include <limits>

#include "auth/session.h"
#include "auth/students.h"
#include "base/json_read.h"
#include "base/text.h"
#include "exam/rooms.h"
#include "server/codes.h"
#include "server/respond.h"
#include "server/context.h"
#include "server/interventions/handlers.h"
#include "server/route.h"
#include "server/scope.h"
#include "system/settings.h"

namespace tavi::server::rooms {

namespace {

// Shared by every not-found path: a malformed id, a room missing from the list and ErrRoomNotFound
// from an operation all answer this same 404.
void writeRoomNotFound(http::ResponseWriter& w) {
  writeError(w, 404, code::kRuangTidakDitemukan, "Ruang tidak ditemukan.");
}

// The errors of room administration as the API shows them.
void writeRoomError(http::ResponseWriter& w, const Error& err) {
  // The checks run in order and the first match wins; an error not listed falls through to the
  // logged 500.
  if (Is(err, exam::ErrRoomNameInvalid)) {
    return writeError(w, 400, code::kNamaTidakValid, "Nama ruang harus diisi (maks. 40 karakter).");
  }
  if (Is(err, exam::ErrRoomNameTaken)) return writeError(w, 409, code::kNamaDipakai, "Nama ruang ini sudah dipakai.");
  if (Is(err, exam::ErrRoomInUse)) {
    // RoomInUseReasons reads from the error why the room cannot go, and that text is put into the
    // message in parentheses.
    return writeError(w, 409, code::kRuangDipakai,
                      "Ruang belum bisa dihapus (" + exam::RoomInUseReasons(err) +
                          "). Pindahkan siswanya, keluarkan dari jadwal sesi, dan tutup ujiannya dulu.");
  }
  if (Is(err, exam::ErrRoomNotFound)) return writeRoomNotFound(w);
  if (Is(err, exam::ErrNoStudentsSelected)) {
    return writeError(w, 400, code::kTanpaSiswa, "Pilih siswa atau kelas yang dipindahkan.");
  }
  serverError(w, err);
}

// The errors of the proctor's room actions; `all` chooses the wording for every room at once.
void writeRoomActionError(http::ResponseWriter& w, const Error& err, bool all) {
  // Only three errors are recognised; `all` changes just the wording of ErrRoomClosed, and the
  // other answers are the same for one room or every room.
  if (Is(err, exam::ErrRoomNotFound)) return writeRoomNotFound(w);
  // An interval the operation refuses lands here, including the -1 that parseMinutes gives for
  // numbers too big for int.
  if (Is(err, exam::ErrTokenInterval)) {
    return writeError(w, 400, code::kIntervalTidakValid, "Interval harus 0–240 menit (0 = rotasi manual saja).");
  }
  if (Is(err, exam::ErrRoomClosed)) {
    return writeError(w, 409, code::kRuangTertutup,
                      all ? "Belum ada ruang yang dibuka. Buka ujian dulu sebelum mengganti token."
                          : "Buka ujian di ruang ini dulu sebelum merotasi token.");
  }
  serverError(w, err);
}

// {"name"} of creating and renaming a room.
std::optional<std::string> parseRoomName(http::Request& r) {
  // A body that cannot be read, is over LimitSingle, is not JSON or is not an object gives
  // nullopt, as does a "name" that Fields::Str rejects; the handlers answer all of these with one
  // 400.
  auto body = readJSONLimit(r, LimitSingle);
  if (!body || !body->is_object()) return std::nullopt;
  std::string name;
  if (!json::Fields(body->as_object()).Str("name", name)) return std::nullopt;
  // Emptiness and length are not checked here; the operation judges the name, and
  // ErrRoomNameInvalid becomes the 400 with the length rule.
  return name;
}

// The assign body; parseAssign fills every field and refuses the whole body if any one of the
// three reads fails.
struct AssignRequest {
  int64_t roomId = 0;
  std::vector<std::string> participantNos;
  std::string className;
};

std::optional<AssignRequest> parseAssign(http::Request& r) {
  auto body = readJSONLimit(r, LimitBulk);
  if (!body || !body->is_object()) return std::nullopt;
  json::Fields f(body->as_object());
  AssignRequest a;
  if (!f.Int("room_id", a.roomId) || !f.StrList("participant_nos", a.participantNos) ||
      !f.Str("class_name", a.className)) {
    return std::nullopt;
  }
  return a;
}

// The minutes of the "interval" action: nullopt when the body has no integer "minutes". Numbers
// beyond any interval come back as -1, which the operation refuses as out of range.
std::optional<int> parseMinutes(http::Request& r) {
  auto body = readJSONLimit(r, LimitSingle);
  if (!body || !body->is_object()) return std::nullopt;
  const auto* v = json::Fields(body->as_object()).Get("minutes");
  int64_t minutes = 0;
  if (v == nullptr || !json::AsInt(*v, minutes)) return std::nullopt;
  // A negative number also becomes -1, and e.g. 5000000000 exceeds the int maximum and becomes -1
  // instead of being narrowed by the cast below.
  if (minutes < 0 || minutes > std::numeric_limits<int>::max()) return -1;
  return static_cast<int>(minutes);
}

// The caller's rooms of today.
Result<exam::RoomScope> roomScope(db::DB& db, const http::Request& r, int64_t now) {
  // The staff record on the request is read without a null check; ProctorRooms receives the
  // username, whether the caller holds RoleAdmin, and the time.
  const auth::Staff& staff = *r.Value<auth::Staff>();
  return exam::ProctorRooms(db, staff.username, auth::HasAnyRole(staff, {auth::RoleAdmin}), now);
}

}  // namespace

void handleAdminRooms(Context& c, http::Request&, http::ResponseWriter& w) {
  auto rooms = exam::ListAdminRooms(c.db);
  if (!rooms) return writeRoomError(w, rooms.error());
  JsonWriter j;
  exam::WriteAdminRooms(j, *rooms);
  writeJSON(w, 200, j.str());
}

void handleCreateRoom(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto name = parseRoomName(r);
  // Any parse failure, a broken body included, gets this same 400 before the database is touched.
  if (!name) return writeError(w, 400, code::kNamaTidakValid, "Isi nama ruang.");
  // The actor's username and the time go with every change here, as with rename, delete and
  // assign.
  auto id = exam::CreateRoom(c.db, r.Value<auth::Staff>()->username, *name, c.now());
  if (!id) return writeRoomError(w, id.error());
  JsonWriter j;
  j.beginObject().field("id", *id).endObject();
  writeJSON(w, 200, j.str());
}

void handleRenameRoom(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto name = parseRoomName(r);
  if (!name) return writeError(w, 400, code::kNamaTidakValid, "Isi nama ruang.");
  // The body is parsed before the id is checked, so a bad body is answered first even when the id
  // is also bad.
  auto id = positiveParam(r);
  if (!id) return writeRoomNotFound(w);
  auto s = exam::RenameRoom(c.db, r.Value<auth::Staff>()->username, *id, *name, c.now());
  if (!s) return writeRoomError(w, s.error());
  writeOK(w);
}

void handleDeleteRoom(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto id = positiveParam(r);
  if (!id) return writeRoomNotFound(w);
  auto s = exam::DeleteRoom(c.db, r.Value<auth::Staff>()->username, *id, c.now());
  if (!s) return writeRoomError(w, s.error());
  writeOK(w);
}

void handleAssignRoom(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto in = parseAssign(r);
  // A failed read of any of the three fields answers one generic 400.
  if (!in) return writeError(w, 400, code::kDataTidakValid, "Data rusak.");
  auto moved =
      exam::AssignRoom(c.db, r.Value<auth::Staff>()->username, in->roomId, in->participantNos, in->className, c.now());
  if (!moved) return writeRoomError(w, moved.error());
  // Students already in an exam keep the room they started in until they finish: the page says so.
  auto working = auth::WorkingStudents(c.db, in->participantNos);
  // Looked up after the move and only for the listed numbers; students moved through className are
  // not checked.
  if (!working) return serverError(w, working.error());
  JsonWriter j;
  j.beginObject().field("moved", *moved).key("working");
  system::WriteStringList(j, *working);
  j.endObject();
  writeJSON(w, 200, j.str());
}

void writePanelRooms(Context& c, http::Request& r, http::ResponseWriter& w) {
  const int64_t t = c.now();
  // The scope is read first so that rooms outside it can be dropped from the listing;
  // scope->empty() is passed to WritePanelRooms alongside the time.
  auto scope = roomScope(c.db, r, t);
  if (!scope) return serverError(w, scope.error());
  auto rooms = exam::ListRooms(c.db);
  if (!rooms) return serverError(w, rooms.error());
  // Every room is listed and the filtering happens here in memory.
  std::erase_if(*rooms, [&](const exam::Room& room) { return !scope->allows(room.id); });
  JsonWriter j;
  exam::WritePanelRooms(j, *rooms, t, scope->empty());
  writeJSON(w, 200, j.str());
}

// A thin wrapper: after a successful action, the action handlers answer with this same list, so
// the page gets what a GET would show.
void handlePanelRooms(Context& c, http::Request& r, http::ResponseWriter& w) { writePanelRooms(c, r, w); }

void handlePanelRoomAction(Context& c, http::Request& r, http::ResponseWriter& w) {
  // More time for a room's students has its own handler (and does not need the room to exist).
  if (r.PathParam("action") == "extend") return interventions::handlePanelRoomExtend(c, r, w);
  // Other actions check the id three ways in order: a positive number, a room that exists, and a
  // room in the caller's scope; the first two give 404, the last 403.
  auto id = positiveParam(r);
  if (!id) return writeRoomNotFound(w);
  auto rooms = exam::ListRooms(c.db);
  if (!rooms) return serverError(w, rooms.error());
  // Existence is tested against the full list before the scope, so an unknown id is a 404 even for
  // a proctor with no rooms.
  if (std::none_of(rooms->begin(), rooms->end(), [&](const exam::Room& room) { return room.id == *id; })) {
    return writeRoomNotFound(w);
  }
  auto scope = roomScope(c.db, r, c.now());
  if (!scope) return serverError(w, scope.error());
  if (!scope->allows(*id)) return writeError(w, 403, code::kBukanRuangmu, "Ruang ini bukan ruang tugasmu hari ini.");

  // The action is matched only after the room checks, so an unknown action on a room outside the
  // scope is a 403, not a 404.
  const std::string action = r.PathParam("action");
  const std::string& actor = r.Value<auth::Staff>()->username;
  Status s;
  if (action == "open") {
    s = exam::OpenRoom(c.db, actor, *id, c.now());
  } else if (action == "close") {
    s = exam::CloseRoom(c.db, actor, *id, c.now());
  } else if (action == "rotate") {
    s = exam::RotateToken(c.db, actor, *id, c.now());
  } else if (action == "interval") {
    // Only "interval" reads the body; the other actions ignore it.
    auto minutes = parseMinutes(r);
    if (!minutes) return writeError(w, 400, code::kDataTidakLengkap, "Isi interval dalam menit.");
    s = exam::SetTokenInterval(c.db, actor, *id, *minutes, c.now());
  } else {
    return notFoundAPI(r, w);
  }
  // false picks the single-room wording of ErrRoomClosed.
  if (!s) return writeRoomActionError(w, s.error(), false);
  // On success the answer is the room list read again, so it shows the change just made.
  writePanelRooms(c, r, w);
}

void handlePanelRoomsAll(Context& c, http::Request& r, http::ResponseWriter& w) {
  // The extend check comes before the scope, so extending every room does not need the caller to
  // have any room of her own.
  if (r.PathParam("action") == "extend") return interventions::handlePanelRoomExtend(c, r, w);
  auto scope = roomScope(c.db, r, c.now());
  if (!scope) return serverError(w, scope.error());
  auto rooms = exam::ListRooms(c.db);
  if (!rooms) return serverError(w, rooms.error());
  // ids keeps the order of ListRooms and holds only rooms the scope allows; the batch operations
  // receive just these.
  std::vector<int64_t> ids;
  for (const auto& room : *rooms) {
    if (scope->allows(room.id)) ids.push_back(room.id);
  }
  // With no allowed room the answer is a 403 before the action is looked at, so even an unknown
  // action gets this 403.
  if (ids.empty()) {
    return writeError(w, 403, code::kTidakAdaRuang,
                      "Belum ada ruang tugasmu hari ini. Minta admin menugaskanmu di jadwal sesi.");
  }

  const std::string action = r.PathParam("action");
  const std::string& actor = r.Value<auth::Staff>()->username;
  Status s;
  if (action == "open") {
    s = exam::OpenRooms(c.db, actor, ids, c.now());
  } else if (action == "close") {
    s = exam::CloseRooms(c.db, actor, ids, c.now());
  } else if (action == "rotate") {
    s = exam::RotateTokens(c.db, actor, ids, c.now());
  } else if (action == "interval") {
    auto minutes = parseMinutes(r);
    if (!minutes) return writeError(w, 400, code::kDataTidakLengkap, "Isi interval dalam menit.");
    s = exam::SetTokenIntervals(c.db, actor, ids, *minutes, c.now());
  } else {
    return notFoundAPI(r, w);
  }
  // true picks the every-room wording of ErrRoomClosed.
  if (!s) return writeRoomActionError(w, s.error(), true);
  writePanelRooms(c, r, w);
}

Area Rows() {
  // Each route that reads a body carries the same limit its handler passes to readJSONLimit, and
  // both POST and PUT reach the proctor actions; were "all" to reach handlePanelRoomAction,
  // positiveParam would refuse it and answer 404.
  static const Route rows[] = {
    {"GET", "/api/panel/admin/rooms", Access::Staff, 0, false, &handleAdminRooms},
    {"POST", "/api/panel/admin/rooms", Access::Staff, LimitSingle, false, &handleCreateRoom},
    {"PUT", "/api/panel/admin/rooms/{id}", Access::Staff, LimitSingle, false, &handleRenameRoom},
    {"DELETE", "/api/panel/admin/rooms/{id}", Access::Staff, 0, false, &handleDeleteRoom},
    {"POST", "/api/panel/admin/rooms/assign", Access::Staff, LimitBulk, false, &handleAssignRoom},
    {"GET", "/api/panel/proktor/rooms", Access::Staff, 0, false, &handlePanelRooms},
    {"POST", "/api/panel/proktor/rooms/all/{action}", Access::Staff, LimitSingle, false, &handlePanelRoomsAll},
    {"PUT", "/api/panel/proktor/rooms/all/{action}", Access::Staff, LimitSingle, false, &handlePanelRoomsAll},
    {"POST", "/api/panel/proktor/rooms/{id}/{action}", Access::Staff, LimitSingle, false, &handlePanelRoomAction},
    {"PUT", "/api/panel/proktor/rooms/{id}/{action}", Access::Staff, LimitSingle, false, &handlePanelRoomAction},
  };
  return {"rooms", rows, {}};
}

}  // namespace tavi::server::rooms
