// What the instant-exam monitor reaches of the finish area: the unlock of one student's screen,
// run behind its own scope check.
#pragma once

#include "http/request.h"
#include "http/response.h"
#include "server/context.h"

namespace tavi::server::finish {

// Unlocks the screen of the student of the path value "no".
void handlePanelUnlock(Context& c, http::Request& r, http::ResponseWriter& w);

}  // namespace tavi::server::finish
