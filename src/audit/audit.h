// The audit log: one append-only row per important staff action (and a few automatic ones),
// written inside the transaction of the change it records, so the row exists exactly when the
// change was committed. Triggers in the schema refuse UPDATE and DELETE on the table.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>  // callers turn lists into detail values with value_from

#include "base/error.h"
#include "base/json.h"
#include "db/db.h"

namespace tavi::audit {

// Actor of the automatic actions (background jobs closing rooms, lapsed essay scores).
inline constexpr std::string_view ActorSystem = "sistem";

// Rows per page of the listing.
inline constexpr int PageSize = 100;

// The detail of an entry as a JSON object, for example
//   Details{{"nama", name}, {"siswa", 3}, {"kelas", boost::json::value_from(classes)}}.
// Stored with keys in sorted order at every level and numbers in shortest form.
using Details = boost::json::object;

// One row of audit_log; `detail` is the stored JSON text.
struct Entry {
  int64_t id = 0;
  std::string actor;
  std::string action;
  std::string target;
  std::string detail;
  int64_t createdAt = 0;
};

// Appends one row with created_at = now on `conn`: the caller's open write transaction (the usual
// case, so that a failed insert rolls the whole change back) or the write connection itself. A
// detail that cannot be written as JSON (a non-finite number) is returned as an error and nothing
// is inserted. An empty detail is stored as "{}".
Status Log(db::Conn& conn, std::string_view actor, std::string_view action, std::string_view target,
           const Details& detail, int64_t now);

// The JSON text a detail is stored as; an error for non-finite numbers, which JSON cannot carry.
Result<std::string> EncodeDetails(const Details& detail);

// Filters of a listing. Empty texts and non-positive times add no condition.
struct ListQuery {
  std::string actor = {};   // exact actor
  std::string action = {};  // exact action code
  std::string target = {};  // exact target
  int64_t from = 0;    // created_at >= from
  int64_t to = 0;      // created_at < to
  int64_t offset = 0;  // matching rows to skip; never negative
};

// Query parameters as the HTTP layer hands them over: every value of each name, in order.
using QueryValues = std::map<std::string, std::vector<std::string>, std::less<>>;

// The filters of GET /api/panel/admin/audit: "actor", "action", "target", "from", "to" and
// "offset", the first value of each counting. Unparsable, zero or negative numbers add no
// condition (a negative offset counts as 0), so parsing never fails.
ListQuery ParseListQuery(const QueryValues& params);

struct Page {
  std::vector<Entry> entries;  // newest first, at most PageSize
  int64_t total = 0;           // rows matching the filter
};

// One page of matching rows, newest first (created_at, then id, descending), and the number of
// matching rows. The two are separate reads on the read pool and may differ by rows committed in
// between. An offset beyond the total gives no entries and the total.
Result<Page> List(db::DB& db, const ListQuery& q);

struct ChoiceLists {
  std::vector<std::string> actors;   // distinct actors of the whole table, ascending
  std::vector<std::string> actions;  // distinct action codes of the whole table, ascending
};

// The values the listing's filters can choose from, regardless of any filter.
Result<ChoiceLists> Choices(db::DB& db);

// {"id", "actor", "action", "target", "detail" (the stored text, as a string), "created_at"}.
void WriteEntry(JsonWriter& w, const Entry& e);
// {"entries": [...], "total", "page_size": 100, "actors": [...], "actions": [...]}.
void WriteListResponse(JsonWriter& w, const Page& page, const ChoiceLists& choices);

}  // namespace tavi::audit
