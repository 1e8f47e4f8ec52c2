// The school's settings: one row of app_settings per key, and whether the first-run setup is
// still to be done.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "db/db.h"

namespace tavi::system {

// The stored value of `key` on the read pool; "" when the key has no row.
Result<std::string> GetSetting(db::DB& db, std::string_view key);

// True while the staff table has no row at all: the first administrator is still to be made.
Result<bool> NeedsSetup(db::DB& db);

}  // namespace tavi::system
