// What other areas reach of the question bank's handlers: one picture of the media store.
#pragma once

#include "http/request.h"
#include "http/response.h"
#include "server/context.h"

namespace tavi::server::questions {

// One picture by its content hash ("{hash}"), with long caching (its address never changes).
void handleMedia(Context& c, http::Request& r, http::ResponseWriter& w);

}  // namespace tavi::server::questions
