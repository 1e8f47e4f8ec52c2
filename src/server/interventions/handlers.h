// What the rooms area reaches of the interventions: more time for a room.
#pragma once

#include "http/request.h"
#include "http/response.h"
#include "server/context.h"

namespace tavi::server::interventions {

// More time for every running attempt of one room ("id") or of every room of the caller today (no
// "id"); reached through the room {action} routes with the action "extend".
void handlePanelRoomExtend(Context& c, http::Request& r, http::ResponseWriter& w);

}  // namespace tavi::server::interventions
