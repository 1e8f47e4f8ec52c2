/*
 * Writes audit rows inside the caller's transaction, with the details stored as JSON whose object
 * keys are sorted. It also lists those rows for the audit page, using optional filters and
 * fixed-size pages newest first, and collects the distinct actors and actions offered as filter
 * choices.
 */
#include "audit/audit.h"

#include <algorithm>
#include <cmath>

#include <boost/json/value.hpp>

#include "base/invariant.h"
#include "base/text.h"

namespace tavi::audit {

namespace {

// Writes `v` with the keys of every object in sorted (byte) order, as maps are written
// everywhere else in the program; false when a number cannot be written as JSON.
bool writeSorted(JsonWriter& w, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      w.null();
      return true;
    case boost::json::kind::bool_:
      w.value(v.get_bool());
      return true;
    case boost::json::kind::int64:
      w.value(static_cast<int64_t>(v.get_int64()));
      return true;
    case boost::json::kind::uint64:
      // An unsigned value is written as its decimal digits and is never cast to int64, so values
      // above the int64 range keep their digits.
      w.raw(std::to_string(v.get_uint64()));
      return true;
    case boost::json::kind::double_:
      // NaN and infinities have no JSON form; the false return travels up through every enclosing
      // array and object.
      if (!std::isfinite(v.get_double())) return false;
      w.value(v.get_double());
      return true;
    case boost::json::kind::string:
      w.value(std::string_view(v.get_string()));
      return true;
    case boost::json::kind::array:
      w.beginArray();
      for (const auto& e : v.get_array()) {
        if (!writeSorted(w, e)) return false;
      }
      w.endArray();
      return true;
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(o.size());
      for (const auto& kv : o) members.push_back(&kv);
      // Sorting pointers leaves the object untouched, and comparing key views orders the keys byte
      // by byte.
      std::sort(members.begin(), members.end(),
                [](auto* a, auto* b) { return a->key() < b->key(); });
      w.beginObject();
      for (const auto* kv : members) {
        w.key(std::string_view(kv->key()));
        if (!writeSorted(w, kv->value())) return false;
      }
      w.endObject();
      return true;
    }
  }
  // Reached only for a kind not handled above.
  return false;
}

}  // namespace

Result<std::string> EncodeDetails(const Details& detail) {
  JsonWriter w;
  w.beginObject();
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(detail.size());
  for (const auto& kv : detail) members.push_back(&kv);
  // The top level is sorted the same way, so identical details always encode to the same text.
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  for (const auto* kv : members) {
    w.key(std::string_view(kv->key()));
    if (!writeSorted(w, kv->value())) {
      // The error names the top-level key even when the value it cannot encode is nested deeper
      // inside it.
      return Fail(Errorf("json: nilai tidak didukung pada {}", text::Quote(kv->key())));
    }
  }
  w.endObject();
  return w.take();
}

Status Log(db::Conn& conn, std::string_view actor, std::string_view action, std::string_view target,
           const Details& detail, int64_t now) {
  // The row belongs to the change it records, in the caller's transaction: it commits or rolls back
  // with it.
  TAVI_INVARIANT(conn.InTransaction(), "audit log di luar transaksi");
  // Encoding comes before the insert, so a detail that cannot be encoded writes no row.
  auto text = EncodeDetails(detail);
  if (!text) return Fail(Wrap(text.error(), "audit"));
  auto s = conn.Run(R"sql(
    INSERT INTO audit_log (actor, action, target, detail, created_at) VALUES (?, ?, ?, ?, ?)
  )sql",
                    actor, action, target, *text, now);
  if (!s) return Fail(Wrap(s.error(), "audit"));
  return {};
}

ListQuery ParseListQuery(const QueryValues& params) {
  // Only the first value of a repeated parameter counts; a missing or valueless parameter gives
  // "", which turns that filter off.
  auto first = [&](std::string_view name) -> std::string {
    auto it = params.find(name);
    if (it == params.end() || it->second.empty()) return {};
    return it->second.front();
  };
  auto positive = [&](std::string_view name) -> int64_t {
    long long v = 0;
    // Text that is not a number, zero and negatives all become 0, which means "no filter" or
    // "first row". Example: from=-5 sets no lower bound.
    if (!text::ParseInt(first(name), v) || v <= 0) return 0;
    return v;
  };
  ListQuery q;
  q.actor = first("actor");
  q.action = first("action");
  q.target = first("target");
  q.from = positive("from");
  q.to = positive("to");
  q.offset = positive("offset");
  return q;
}

namespace {

// The WHERE clause of a listing, made only of fixed fragments; the values are bound separately,
// so no text of the request becomes SQL. Conditions that are off leave the indexes usable.
struct Filter {
  std::string where;
  // A reference to the caller's query, which must outlive the Filter because bind reads it later.
  const ListQuery& q;

  explicit Filter(const ListQuery& query) : q(query) {
    std::vector<std::string_view> parts;
    if (!q.actor.empty()) parts.push_back("actor = ?");
    if (!q.action.empty()) parts.push_back("action = ?");
    if (!q.target.empty()) parts.push_back("target = ?");
    if (q.from > 0) parts.push_back("created_at >= ?");
    if (q.to > 0) parts.push_back("created_at < ?");
    // Example: with an actor and "to" set, where becomes " WHERE actor = ? AND created_at < ?".
    for (size_t i = 0; i < parts.size(); ++i) {
      where += i == 0 ? " WHERE " : " AND ";
      where += parts[i];
    }
  }

  // Binds the values in the order of the fragments above.
  void bind(db::Stmt& st) const {
    // Each condition must be tested exactly as in the constructor, or the values land on the wrong
    // placeholders.
    if (!q.actor.empty()) st.Bind(q.actor);
    if (!q.action.empty()) st.Bind(q.action);
    if (!q.target.empty()) st.Bind(q.target);
    if (q.from > 0) st.Bind(q.from);
    if (q.to > 0) st.Bind(q.to);
  }
};

}  // namespace

Result<Page> List(db::DB& db, const ListQuery& q) {
  const Filter filter(q);
  Page page;

  // The count and the page are taken in two separate reads.
  auto total = db.Read([&](db::Conn& c) -> Result<int64_t> {
    auto st = c.Prepare("SELECT COUNT(*) FROM audit_log" + filter.where);
    if (!st) return Fail(st.error());
    filter.bind(*st);
    auto row = st->Step();
    if (!row) return Fail(row.error());
    // A count query that returned no row counts as 0.
    return *row ? st->Int(0) : 0;
  });
  if (!total) return Fail(total.error());
  page.total = *total;

  auto rows = db.Read([&](db::Conn& c) -> Status {
    auto st = c.Prepare("SELECT id, actor, action, target, detail, created_at FROM audit_log" +
                        filter.where + " ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?");
    if (!st) return Fail(st.error());
    filter.bind(*st);
    // LIMIT and OFFSET come after the filter values, matching their place at the end of the SQL.
    // The offset counts rows, not pages, and is kept from going negative even for callers that
    // skip ParseListQuery.
    st->Bind(PageSize, std::max<int64_t>(q.offset, 0));
    return st->Each([&](const db::Stmt& r) {
      page.entries.push_back(Entry{r.Int(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Int(5)});
    });
  });
  if (!rows) return Fail(rows.error());
  return page;
}

// Targets are not collected here, only actors and actions, each distinct and sorted.
Result<ChoiceLists> Choices(db::DB& db) {
  return db.Read([&](db::Conn& c) -> Result<ChoiceLists> {
    ChoiceLists out;
    auto collect = [&](std::string_view sql, std::vector<std::string>& into) -> Status {
      auto st = c.Prepare(sql);
      if (!st) return Fail(st.error());
      return st->Each([&](const db::Stmt& r) { into.push_back(r.Text(0)); });
    };
    if (auto s = collect("SELECT DISTINCT actor FROM audit_log ORDER BY actor", out.actors); !s) {
      return Fail(s.error());
    }
    if (auto s = collect("SELECT DISTINCT action FROM audit_log ORDER BY action", out.actions); !s) {
      return Fail(s.error());
    }
    return out;
  });
}

void WriteEntry(JsonWriter& w, const Entry& e) {
  w.beginObject();
  w.field("id", e.id);
  w.field("actor", e.actor);
  w.field("action", e.action);
  w.field("target", e.target);
  // The detail is the stored JSON text, sent as a string value rather than as a nested object.
  w.field("detail", e.detail);
  w.field("created_at", e.createdAt);
  w.endObject();
}

void WriteListResponse(JsonWriter& w, const Page& page, const ChoiceLists& choices) {
  w.beginObject();
  w.key("entries").beginArray();
  for (const auto& e : page.entries) WriteEntry(w, e);
  w.endArray();
  w.field("total", page.total);
  // Sent with the total so the client can work out the number of pages.
  w.field("page_size", PageSize);
  w.key("actors").beginArray();
  for (const auto& a : choices.actors) w.value(a);
  w.endArray();
  w.key("actions").beginArray();
  for (const auto& a : choices.actions) w.value(a);
  w.endArray();
  w.endObject();
}

}  // namespace tavi::audit
