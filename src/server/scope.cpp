// Keeping a proctor to the students of their rooms: the attempt a single-student action concerns,
// and the check that the student is in one of the caller's rooms of today.
#include <algorithm>

#include "auth/session.h"
#include "base/text.h"
#include "exam/rooms.h"
#include "proctor/scope.h"
#include "server/codes.h"
#include "server/respond.h"
#include "server/scope.h"

#include <fmt/core.h>

namespace tavi::server {

int64_t attemptParam(const http::Request& r) {
  if (const auto* resolved = r.Value<AttemptContext>()) return resolved->id;
  long long id = 0;
  if (!text::ParseInt(r.Query("attempt"), id)) return 0;
  return id;
}

bool studentInScope(Context& c, http::Request& r, http::ResponseWriter& w, std::string_view participantNo) {
  // A wrapper that resolved the attempt (the instant-exam monitor) has kept the caller to the
  // student already, by its own rule.
  if (r.Value<AttemptContext>() != nullptr) return true;
  const auth::Staff& staff = *r.Value<auth::Staff>();
  if (auth::HasAnyRole(staff, {auth::RoleAdmin})) return true;
  auto scope = exam::ProctorRooms(c.db, staff.username, false, c.now());
  if (!scope) {
    serverError(w, scope.error());
    return false;
  }
  auto rooms = proctor::studentRooms(c.db, participantNo);
  if (!rooms) {
    serverError(w, rooms.error());
    return false;
  }
  if (!rooms->exists) {
    writeError(w, 404, code::kSiswaTidakDitemukan, "Siswa dengan nomor peserta itu tidak ada.");
    return false;
  }
  // A student without any room belongs to no proctor's rooms.
  if (std::none_of(rooms->rooms.begin(), rooms->rooms.end(), [&](int64_t id) { return scope->allows(id); })) {
    writeError(w, 403, code::kBukanRuangmu, "Siswa ini tidak berada di ruang tugasmu hari ini.");
    return false;
  }
  return true;
}

Result<exam::RoomScope> callerRooms(Context& c, const http::Request& r, int64_t now) {
  const auth::Staff& staff = *r.Value<auth::Staff>();
  return exam::ProctorRooms(c.db, staff.username, auth::HasAnyRole(staff, {auth::RoleAdmin}), now);
}

Result<std::vector<std::string>> studentsOutOfScope(Context& c, const http::Request& r,
                                                    std::span<const std::string> numbers) {
  std::vector<std::string> out;
  auto scope = callerRooms(c, r, c.now());
  if (!scope) return Fail(scope.error());
  if (scope->all) return out;
  for (const auto& no : numbers) {
    auto rooms = proctor::studentRooms(c.db, no);
    if (!rooms) return Fail(rooms.error());
    if (!rooms->exists) continue;
    if (std::none_of(rooms->rooms.begin(), rooms->rooms.end(), [&](int64_t id) { return scope->allows(id); })) {
      out.push_back(no);
    }
  }
  return out;
}

void writeOutOfScope(http::ResponseWriter& w, std::string_view prefix, std::span<const std::string> numbers) {
  std::string shown;
  for (size_t i = 0; i < numbers.size() && i < 5; ++i) {
    if (i > 0) shown += ", ";
    shown += numbers[i];
  }
  writeError(w, 403, code::kBukanRuangmu,
             fmt::format("{}: {} siswa tidak berada di ruang tugasmu hari ini ({}).", prefix, numbers.size(), shown));
}

}  // namespace tavi::server
