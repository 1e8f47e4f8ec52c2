// The first-run setup. A fresh installation has no staff account; until the first administrator
// exists the server needs setup, and the wizard of the staff panel sends the school's settings and
// that administrator's account here in one request. Once any staff account exists, setup is done
// for good.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "db/db.h"
#include "system/settings.h"

namespace tavi::system {

inline constexpr Sentinel ErrSetupDone{"setup sudah selesai"};

// The wizard's request.
struct SetupInput {
  std::string schoolName;
  std::string mode;
  std::string serverUrl;
  std::string adminUsername;
  std::string adminName;
  std::string adminPassword;
  std::string zone;  // "" = the zone of this computer's offset
};

// Creates the first administrator and stores school name, mode, address, setup time and school
// zone with one "sistem.setup" audit row, all in one transaction that first checks that no staff
// account exists; then the zone is current. Returns the administrator's username.
// ErrInvalidSetup, auth::ErrInvalidStaff (the administrator's account), ErrSetupDone.
Result<std::string> CompleteSetup(db::DB& db, int64_t now, const SetupInput& input);

// The wizard's body {"school_name", "mode", "server_url", "admin_username", "admin_name",
// "admin_password", "zone"}; nullopt when it is no JSON object or a member has another type.
std::optional<SetupInput> ParseSetupInput(std::string_view body);

// {"needed": false} after setup; before it {"needed": true, "suggested_urls": [...], "reach",
// "modes": [...]}.
void WriteSetupStatus(JsonWriter& w, bool needed, std::span<const std::string> suggested, Reach reach);

}  // namespace tavi::system
