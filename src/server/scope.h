// Keeping a proctor to the students of their rooms, shared by the proctor's areas (finish,
// interventions, late answers, the monitor): the attempt a single-student action concerns, the
// check that a student is in one of the caller's rooms of today, and the answers that go with it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "exam/rooms.h"
#include "http/request.h"
#include "http/response.h"
#include "server/context.h"

namespace tavi::server {

// The attempt a wrapper has already resolved for a request (the instant-exam monitor sets it).
struct AttemptContext {
  int64_t id = 0;
};

// The attempt a proctor's single-student action concerns: the one a wrapper resolved, else the
// query parameter "attempt" as a decimal number; 0 (the student's latest attempt) when missing or
// not a number.
int64_t attemptParam(const http::Request& r);

// Guards a proctor's action on the student with `participantNo`: administrators pass, and so does
// a request whose attempt a wrapper resolved (it checked the student by its own rule); anyone else
// only for a student in one of their rooms of today. When it returns false the refusal (404
// "siswa_tidak_ditemukan", 403 "bukan_ruangmu" or 500) has been written.
bool studentInScope(Context& c, http::Request& r, http::ResponseWriter& w, std::string_view participantNo);
// The numbers of existing students none of whose rooms the caller may act on today, in the order
// given; empty for administrators.
Result<std::vector<std::string>> studentsOutOfScope(Context& c, const http::Request& r,
                                                    std::span<const std::string> numbers);
// The rooms the calling staff member may act on today (all for an administrator).
Result<exam::RoomScope> callerRooms(Context& c, const http::Request& r, int64_t now);

// 403 "bukan_ruangmu" for a bulk action that names students outside the caller's rooms:
// "<prefix>: <n> siswa tidak berada di ruang tugasmu hari ini (<first five>)."
void writeOutOfScope(http::ResponseWriter& w, std::string_view prefix, std::span<const std::string> numbers);

}  // namespace tavi::server
