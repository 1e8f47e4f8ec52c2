#include "system/settings.h"

namespace tavi::system {

Result<std::string> GetSetting(db::DB& db, std::string_view key) {
  return db.Read([&](db::Conn& c) -> Result<std::string> {
    auto v = c.QueryText("SELECT value FROM app_settings WHERE key = ?", key);
    if (!v) return Fail(v.error());
    return v->value_or("");
  });
}

Result<bool> NeedsSetup(db::DB& db) {
  return db.Read([](db::Conn& c) -> Result<bool> {
    auto n = c.QueryInt("SELECT EXISTS (SELECT 1 FROM staff)");
    if (!n) return Fail(n.error());
    return n->value_or(0) == 0;
  });
}

}  // namespace tavi::system
