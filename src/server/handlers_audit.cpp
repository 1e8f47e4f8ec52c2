// The audit log listing for administrators.
#include "audit/audit.h"
#include "server/respond.h"
#include "server/server.h"

namespace tavi::server {

void Server::handleAudit(http::Request& r, http::ResponseWriter& w) {
  audit::QueryValues params;
  // Only these six keys are copied, each with all of its values. Any other query parameter is
  // ignored.
  for (const char* key : {"actor", "action", "target", "from", "to", "offset"}) {
    if (r.HasQuery(key)) params[key] = r.QueryValues(key);
  }
  auto page = audit::List(db_, audit::ParseListQuery(params));
  if (!page) return serverError(w, page.error());
  // The filter choices are loaded after the page, and a failure of either gives a server error.
  auto choices = audit::Choices(db_);
  if (!choices) return serverError(w, choices.error());
  JsonWriter j;
  audit::WriteListResponse(j, *page, *choices);
  writeJSON(w, 200, j.str());
}

std::span<const Route> Server::auditRoutes() {
  static const Route rows[] = {
    {"GET", "/api/panel/admin/audit", Access::Staff, 0, true, &Server::handleAudit},
  };
  return rows;
}

}  // namespace tavi::server
