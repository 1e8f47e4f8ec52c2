/*
 * Runs the first-run setup. CompleteSetup validates the wizard's fields, checks that setup is
 * still needed, prepares the administrator and resolves the zone. It then opens one write
 * transaction that re-checks the staff table, creates the administrator, stores five settings and
 * writes one audit row. Only after that transaction succeeds does it make the zone current.
 * ParseSetupInput turns the wizard's JSON body into a SetupInput, and WriteSetupStatus writes the
 * object the wizard polls, adding suggested URLs, reach and modes only while setup is still
 * needed.
 */
#include "system/setup.h"

#include "audit/audit.h"
#include "auth/staff_accounts.h"
#include "base/json_read.h"
#include "config/zone.h"
#include "system/settings.h"

namespace tavi::system {

Result<std::string> CompleteSetup(db::DB& db, int64_t now, const SetupInput& input) {
  auto fields = cleanServerFields(input.schoolName, input.mode, input.serverUrl);
  if (!fields) return Fail(fields.error());
  // A finished setup is answered before the slow password hash. This is only the quick answer:
  // the transaction below decides, so that of two wizards sent at once only one gets through.
  auto needed = NeedsSetup(db);
  if (!needed) return Fail(needed.error());
  if (!*needed) return Fail(ErrSetupDone);
  // The account is prepared before the write transaction opens and is only stored inside it by
  // CreateFirstAdmin, so the transaction holds just the inserts.
  auto admin = auth::PrepareFirstAdmin(input.adminUsername, input.adminName, input.adminPassword);
  if (!admin) return Fail(admin.error());
  // An empty zone falls back to zone::Default(); a name that zone::Known rejects fails here,
  // before anything is written.
  const std::string zoneName = input.zone.empty() ? std::string(zone::Default()) : input.zone;
  if (!zone::Known(zoneName)) return Fail(Error(ErrInvalidSetup, "Pilih zona waktu sekolah: WIB, WITA, atau WIT."));
  const std::string setupAt = LocalRFC3339(now);

  auto username = db.Write([&](db::Conn& tx) -> Result<std::string> {
    auto exists = tx.QueryInt("SELECT EXISTS (SELECT 1 FROM staff)");
    if (!exists) return Fail(exists.error());
    // A NULL result counts as 0 through value_or. Any staff row means another setup committed
    // between the quick check and this transaction, so the same ErrSetupDone comes back and
    // nothing is inserted.
    if (exists->value_or(0) != 0) return Fail(ErrSetupDone);
    auto name = auth::CreateFirstAdmin(tx, *admin, now);
    if (!name) return Fail(name.error());
    const std::pair<std::string_view, std::string_view> settings[] = {
        {"school_name", fields->schoolName}, {"mode", fields->mode},       {"server_url", fields->serverUrl},
        {"setup_at", setupAt},                {"school_zone", zoneName},
    };
    // The loop stops at the first key PutSetting refuses and hands that error out of the
    // transaction callback.
    for (const auto& [key, value] : settings) {
      if (auto s = PutSetting(tx, key, value); !s) return Fail(s.error());
    }
    audit::Details d;
    d["mode"] = fields->mode;
    d["alamat"] = fields->serverUrl;
    if (auto a = audit::Log(tx, *name, "sistem.setup", fields->schoolName, d, now); !a) return Fail(a.error());
    return name;
  });
  // The current zone changes only when the transaction returned a username, so a refused or failed
  // setup leaves it as it was.
  if (username) zone::Set(zoneName);
  return username;
}

std::optional<SetupInput> ParseSetupInput(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  json::Fields f(parsed->as_object());
  SetupInput in;
  // The || chain stops at the first member f.Str refuses; as the header states, a member of
  // another type gives nullopt.
  if (!f.Str("school_name", in.schoolName) || !f.Str("mode", in.mode) || !f.Str("server_url", in.serverUrl) ||
      !f.Str("admin_username", in.adminUsername) || !f.Str("admin_name", in.adminName) ||
      !f.Str("admin_password", in.adminPassword) || !f.Str("zone", in.zone)) {
    return std::nullopt;
  }
  return in;
}

void WriteSetupStatus(JsonWriter& w, bool needed, std::span<const std::string> suggested, Reach reach) {
  w.beginObject();
  w.field("needed", needed);
  // After setup the object is just {"needed":false}; URLs, reach and modes are written only while
  // the wizard still has work to do.
  if (needed) {
    w.key("suggested_urls");
    WriteStringList(w, suggested);
    w.field("reach", ReachName(reach));
    w.key("modes");
    WriteModes(w);
  }
  w.endObject();
}

}  // namespace tavi::system
