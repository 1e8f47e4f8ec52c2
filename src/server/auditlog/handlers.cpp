// The audit log listing for administrators.
#include "audit/audit.h"
#include "server/respond.h"
#include "server/context.h"
#include "server/route.h"

namespace tavi::server::auditlog {

// Only these six keys are copied, each with all of its repeated values. Any other query key is
// ignored.
void handleAudit(Context& c, http::Request& r, http::ResponseWriter& w) {
  audit::QueryValues params;
  for (const char* key : {"actor", "action", "target", "from", "to", "offset"}) {
    if (r.HasQuery(key)) params[key] = r.QueryValues(key);
  }
  auto page = audit::List(c.db, audit::ParseListQuery(params));
  if (!page) return serverError(w, page.error());
  // The actor and action choices are read separately, and their failure is also a 500.
  auto choices = audit::Choices(c.db);
  if (!choices) return serverError(w, choices.error());
  JsonWriter j;
  audit::WriteListResponse(j, *page, *choices);
  writeJSON(w, 200, j.str());
}

Area Rows() {
  static const Route rows[] = {
    {"GET", "/api/panel/admin/audit", Access::Staff, 0, true, &handleAudit},
  };
  return {"auditlog", rows, {}};
}

}  // namespace tavi::server::auditlog
