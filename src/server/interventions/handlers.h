// What other areas reach of the interventions: more time for a room (the rooms area), for a whole
// exam, and the single-student actions the instant-exam monitor runs behind its own scope check.
#pragma once

#include <cstdint>

#include "http/request.h"
#include "http/response.h"
#include "server/context.h"

namespace tavi::server::interventions {

// More time for every running attempt of one room ("id") or of every room of the caller today (no
// "id"); reached through the room {action} routes with the action "extend".
void handlePanelRoomExtend(Context& c, http::Request& r, http::ResponseWriter& w);
// More time ({"minutes"}) for every running attempt of one exam: {"extended": n}.
void extendExam(Context& c, http::Request& r, http::ResponseWriter& w, int64_t examId);

// The student of the path value "no": a new device, more time, finished by force.
void handlePanelResetStudent(Context& c, http::Request& r, http::ResponseWriter& w);
void handlePanelExtend(Context& c, http::Request& r, http::ResponseWriter& w);
void handlePanelForceFinish(Context& c, http::Request& r, http::ResponseWriter& w);

}  // namespace tavi::server::interventions
