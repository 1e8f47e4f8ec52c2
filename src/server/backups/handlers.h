// What the Server reaches of the health and backup handlers: the health sample its loop records.
#pragma once

#include <cstdint>

#include "server/context.h"

namespace tavi::server::backups {

// Takes a health sample at `now` and records it with the students online and the answer saves of
// the last 5 seconds.
void RecordHealth(Context& c, int64_t now);

}  // namespace tavi::server::backups
