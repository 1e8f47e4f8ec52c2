// Keeping a proctor to the students of their rooms: the attempt a single-student action concerns,
// and the check that the student is in one of the caller's rooms of today.
#include <algorithm>

#include "auth/session.h"
#include "base/text.h"
#include "exam/rooms.h"
#include "proctor/scope.h"
#include "server/respond.h"
#include "server/server.h"

namespace tavi::server {

// An AttemptContext already attached to the request takes precedence over the query. Otherwise the
// "attempt" query is parsed, and 0 stands for a value that is absent or not a number.
int64_t attemptParam(const http::Request& r) {
  if (const auto* resolved = r.Value<AttemptContext>()) return resolved->id;
  long long id = 0;
  if (!text::ParseInt(r.Query("attempt"), id)) return 0;
  return id;
}

// Each false return has already written the answer. The caller's auth::Staff must be attached,
// since it is dereferenced unchecked. Admins pass before any database lookup.
bool Server::studentInScope(http::Request& r, http::ResponseWriter& w, std::string_view participantNo) {
  const auth::Staff& staff = *r.Value<auth::Staff>();
  if (auth::HasAnyRole(staff, {auth::RoleAdmin})) return true;
  // The admin flag is passed as false because admins have already returned above.
  auto scope = exam::ProctorRooms(db_, staff.username, false, now());
  if (!scope) {
    serverError(w, scope.error());
    return false;
  }
  auto rooms = proctor::studentRooms(db_, participantNo);
  if (!rooms) {
    serverError(w, rooms.error());
    return false;
  }
  // An unknown participant number is a 404 here, whereas studentsOutOfScope skips such numbers.
  if (!rooms->exists) {
    writeError(w, 404, "siswa_tidak_ditemukan", "Siswa dengan nomor peserta itu tidak ada.");
    return false;
  }
  // A student without any room belongs to no proctor's rooms.
  if (std::none_of(rooms->rooms.begin(), rooms->rooms.end(), [&](int64_t id) { return scope->allows(id); })) {
    writeError(w, 403, "bukan_ruangmu", "Siswa ini tidak berada di ruang tugasmu hari ini.");
    return false;
  }
  return true;
}

// Admins get a scope covering every room, which studentsOutOfScope tests through `all`.
Result<exam::RoomScope> Server::callerRooms(const http::Request& r, int64_t now) {
  const auth::Staff& staff = *r.Value<auth::Staff>();
  return exam::ProctorRooms(db_, staff.username, auth::HasAnyRole(staff, {auth::RoleAdmin}), now);
}

// Unknown numbers are skipped, not reported. Each number costs one lookup, and a repeated number
// is reported once for each time it appears. For numbers {A, B, C}, where A is in an allowed room,
// B does not exist and C is only in another room, the result is {C}.
Result<std::vector<std::string>> Server::studentsOutOfScope(const http::Request& r,
                                                            std::span<const std::string> numbers) {
  std::vector<std::string> out;
  auto scope = callerRooms(r, now());
  if (!scope) return Fail(scope.error());
  if (scope->all) return out;
  for (const auto& no : numbers) {
    auto rooms = proctor::studentRooms(db_, no);
    if (!rooms) return Fail(rooms.error());
    if (!rooms->exists) continue;
    if (std::none_of(rooms->rooms.begin(), rooms->rooms.end(), [&](int64_t id) { return scope->allows(id); })) {
      out.push_back(no);
    }
  }
  return out;
}

}  // namespace tavi::server
