// A teacher's instant exams and their monitor. Not built yet: the rows answer like unknown API paths behind the
// staff login their handlers will need.
#include "server/respond.h"
#include "server/route.h"

namespace tavi::server::instant {

namespace {

constexpr Route kNotBuilt[] = {
    {"GET", "/api/panel/guru/instant", Access::Staff, 0, false},
    {"POST", "/api/panel/guru/instant", Access::Staff, 0, false},
    {"GET", "/api/panel/guru/instant/students", Access::Staff, 0, false},
    {"GET", "/api/panel/guru/instant/busy", Access::Staff, 0, false},
    {"GET", "/api/panel/guru/instant/{id}/results", Access::Staff, 0, false},
    {"GET", "/api/panel/guru/instant/{id}/results.xlsx", Access::Staff, 0, false},
    {"POST", "/api/panel/guru/instant/{id}/extend", Access::Staff, 0, false},
    {"POST", "/api/panel/guru/instant/{id}/lock", Access::Staff, 0, false},
    {"POST", "/api/panel/guru/instant/{id}/close", Access::Staff, 0, false},
    {"POST", "/api/panel/guru/instant/{id}/token", Access::Staff, 0, false},
    {"GET", "/api/panel/guru/instant/{id}/monitor/students", Access::Staff, 0, false},
    {"POST", "/api/panel/guru/instant/{id}/monitor/students/{no}/reset", Access::Staff, 0, false},
    {"POST", "/api/panel/guru/instant/{id}/monitor/students/{no}/unlock", Access::Staff, 0, false},
    {"POST", "/api/panel/guru/instant/{id}/monitor/students/{no}/extend", Access::Staff, 0, false},
    {"POST", "/api/panel/guru/instant/{id}/monitor/students/{no}/finish", Access::Staff, 0, false},
    {"GET", "/api/panel/guru/instant/{id}/monitor/students/{no}/merges", Access::Staff, 0, false},
    {"POST", "/api/panel/guru/instant/{id}/monitor/students/{no}/merges", Access::Staff, 0, false},
    {"POST", "/api/panel/guru/instant/{id}/monitor/students/{no}/password", Access::Staff, 0, false},
    {"GET", "/api/panel/guru/instant/live", Access::Staff, 0, false},
    {"GET", "/api/panel/guru/instant/{id}/monitor/late", Access::Staff, 0, false},
    {"POST", "/api/panel/guru/instant/{id}/monitor/late", Access::Staff, 0, false},
};

}  // namespace

Area Rows() { return {"instant", {}, kNotBuilt}; }

}  // namespace tavi::server::instant
