// What the instant-exam monitor reaches of the answers waiting for a decision: the late list and
// the decision with its own filter of whose answers the caller may see and decide, and the
// old-device answers of one student behind its own scope check.
#pragma once

#include <functional>

#include "answer/late.h"
#include "http/request.h"
#include "http/response.h"
#include "server/context.h"
#include "server/errors.h"

namespace tavi::server::late {

// {"late": [the waiting late answers `keep` admits], "server_now", "no_assignment"}.
void listLate(Context& c, http::ResponseWriter& w, const std::function<bool(const answer::LateItem&)>& keep,
              bool noAssignment);
// Reads {"action": "terima" or "tolak", "ids"}; refuses the whole request with `foreign` when an
// id belongs to somebody `mine` does not admit; else decides them: {"decided": n}.
void decideLate(Context& c, http::Request& r, http::ResponseWriter& w,
                const std::function<bool(const answer::LateOwner&)>& mine, const ErrorAnswer& foreign);

// The waiting old-device answers of the student of the path value "no", and the decision on them.
void handlePanelMerges(Context& c, http::Request& r, http::ResponseWriter& w);
void handlePanelDecideMerges(Context& c, http::Request& r, http::ResponseWriter& w);

}  // namespace tavi::server::late
