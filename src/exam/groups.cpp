#include "exam/groups.h"

#include "base/text.h"

namespace tavi::exam {

Result<GroupFilter> ParseGroupFilter(std::string_view text) {
  const std::string_view t = text::TrimSpace(text);
  if (t.empty()) return GroupFilter{};
  if (t == "none") return GroupFilter{0, true};
  long long id = 0;
  if (!text::ParseInt(t, id) || id <= 0) return Fail(InvalidExamError("Pilihan grup tidak valid."));
  return GroupFilter{id, false};
}

Result<std::vector<Group>> ListGroups(db::DB& db) {
  return db.Read([](db::Conn& c) -> Result<std::vector<Group>> {
    auto st = c.Prepare(R"(SELECT g.id, g.name, g.archived, (SELECT COUNT(*) FROM exams e WHERE e.group_id = g.id)
                           FROM exam_groups g ORDER BY g.archived, g.created_at DESC, g.id DESC)");
    if (!st) return Fail(st.error());
    std::vector<Group> out;
    auto s = st->Each([&](const db::Stmt& r) { out.push_back(Group{r.Int(0), r.Text(1), r.Bool(2), r.Int(3)}); });
    if (!s) return Fail(s.error());
    return out;
  });
}

Status checkGroup(db::Conn& tx, int64_t newGroupId, int64_t currentGroupId) {
  if (newGroupId == 0) return {};
  auto archived = tx.QueryInt("SELECT archived FROM exam_groups WHERE id = ?", newGroupId);
  if (!archived) return Fail(archived.error());
  if (!*archived) return Fail(InvalidExamError("Grup ujian tidak ditemukan."));
  if (**archived != 0 && newGroupId != currentGroupId) {
    return Fail(InvalidExamError("Grup ini sudah diarsipkan. Aktifkan lagi grupnya, atau pilih grup lain."));
  }
  return {};
}

void WriteGroups(JsonWriter& w, std::span<const Group> groups) {
  w.beginArray();
  for (const auto& g : groups) {
    w.beginObject();
    w.field("id", g.id);
    w.field("name", g.name);
    w.field("archived", g.archived);
    w.field("exams", g.exams);
    w.endObject();
  }
  w.endArray();
}

}  // namespace tavi::exam
