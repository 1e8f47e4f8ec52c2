// Server health and backups. Not built yet: the rows answer like unknown API paths behind the
// staff login their handlers will need.
#include "server/respond.h"
#include "server/route.h"

namespace tavi::server::backups {

namespace {

constexpr Route kNotBuilt[] = {
    {"GET", "/api/panel/admin/health", Access::Staff, 0, false},
    {"GET", "/api/panel/admin/backups", Access::Staff, 0, false},
    {"POST", "/api/panel/admin/backups", Access::Staff, 0, false},
    {"PUT", "/api/panel/admin/backups/settings", Access::Staff, 0, false},
    {"GET", "/api/panel/admin/backups/{name}", Access::Staff, 0, false},
    {"DELETE", "/api/panel/admin/backups/{name}", Access::Staff, 0, false},
};

}  // namespace

Area Rows() { return {"backups", {}, kNotBuilt}; }

}  // namespace tavi::server::backups
