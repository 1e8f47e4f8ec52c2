// Question import from spreadsheets and text formats. Not built yet: the rows answer like unknown API paths behind the
// staff login their handlers will need.
#include "server/respond.h"
#include "server/route.h"

namespace tavi::server::imports {

namespace {

constexpr Route kNotBuilt[] = {
    {"GET", "/api/panel/guru/import/template.xlsx", Access::Staff, 0, false},
    {"POST", "/api/panel/guru/import/excel", Access::Staff, 0, true},
    {"POST", "/api/panel/guru/import/check", Access::Staff, 0, true},
    {"POST", "/api/panel/guru/import/aiken", Access::Staff, 0, true},
    {"POST", "/api/panel/guru/import/gift", Access::Staff, 0, true},
    {"POST", "/api/panel/guru/import/moodle", Access::Staff, 0, true},
};

}  // namespace

Area Rows() { return {"imports", {}, kNotBuilt}; }

}  // namespace tavi::server::imports
