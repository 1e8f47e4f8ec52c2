/*
 * Stores and changes exam groups in the exam_groups table. Each write runs inside one db.Write
 * transaction together with its audit entry. Names pass through cleanGroupName before any
 * transaction opens; nameTaken then compares the name with every other group using
 * text::EqualFold, so the clash is decided in code beyond the column's ASCII-only collation.
 * groupName is the shared lookup that turns a missing row into ErrGroupNotFound. checkGroup
 * validates an exam's group choice inside the caller's transaction, and ListGroups feeds
 * WriteGroups for the list response.
 */
#include "exam/groups.h"

#include "audit/audit.h"
#include "base/text.h"

namespace tavi::exam {

namespace {

// Whether another group already has the name in some letter case. The column's NOCASE collation
// folds ASCII letters only; "SAS Ganjil" and "SAS GANJİL" are told apart here instead.
Result<bool> nameTaken(db::Conn& tx, std::string_view name, int64_t exceptId) {
  // CreateGroup passes exceptId 0 and RenameGroup the group's own id, so a group may keep its own
  // name in another letter case. Every other name is fetched and compared, and the scan does not
  // stop at the first match.
  auto st = tx.Prepare("SELECT name FROM exam_groups WHERE id <> ?", exceptId);
  if (!st) return Fail(st.error());
  bool taken = false;
  auto s = st->Each([&](const db::Stmt& r) {
    if (text::EqualFold(r.Text(0), name)) taken = true;
  });
  if (!s) return Fail(s.error());
  return taken;
}

}  // namespace

Result<std::string> cleanGroupName(std::string_view name) {
  // Collapsing comes before the checks so the emptiness and length tests measure the stored text;
  // "SAS   Ganjil" becomes "SAS Ganjil", 10 runes.
  std::string n = text::CollapseSpace(name);
  // Runes, not bytes: a multibyte letter such as "İ" counts as one of the 60.
  if (n.empty() || text::RuneCount(n) > MaxGroupNameRunes) {
    return Fail(InvalidExamError("Nama grup harus diisi (maks. 60 karakter)."));
  }
  return n;
}

Result<GroupRow> groupName(db::Conn& tx, int64_t groupId) {
  auto row = tx.QueryRow("SELECT name, archived FROM exam_groups WHERE id = ?", groupId);
  // Only ErrNoRows becomes ErrGroupNotFound; any other database error passes through unchanged.
  if (!row) return Fail(Is(row.error(), db::ErrNoRows) ? Error(ErrGroupNotFound) : row.error());
  return GroupRow{row->Text(0), row->Bool(1)};
}

Result<int64_t> CreateGroup(db::DB& db, std::string_view actor, std::string_view name, int64_t now) {
  // Validation runs before db.Write, so invalid input never opens a write transaction.
  auto clean = cleanGroupName(name);
  if (!clean) return Fail(clean.error());
  return db.Write([&](db::Conn& tx) -> Result<int64_t> {
    auto taken = nameTaken(tx, *clean, 0);
    if (!taken) return Fail(taken.error());
    if (*taken) return Fail(ErrGroupNameTaken);
    if (auto s = tx.Run("INSERT INTO exam_groups (name, created_by, created_at) VALUES (?, ?, ?)", *clean, actor, now);
        !s) {
      // Should the insert still hit a unique constraint, the caller gets the same
      // ErrGroupNameTaken as from the scan.
      return Fail(db::IsUnique(s.error()) ? Error(ErrGroupNameTaken) : s.error());
    }
    // Read right after the insert, before audit::Log runs further statements on the same
    // connection.
    const int64_t id = tx.LastInsertId();
    if (auto a = audit::Log(tx, actor, "grup_ujian.tambah", *clean, {}, now); !a) return Fail(a.error());
    return id;
  });
}

Status RenameGroup(db::DB& db, std::string_view actor, int64_t groupId, std::string_view name, int64_t now) {
  auto clean = cleanGroupName(name);
  if (!clean) return Fail(clean.error());
  return db.Write([&](db::Conn& tx) -> Status {
    // The old row is read first, both to fail with ErrGroupNotFound and to record the previous
    // name as nama_lama in the audit.
    auto old = groupName(tx, groupId);
    if (!old) return Fail(old.error());
    auto taken = nameTaken(tx, *clean, groupId);
    if (!taken) return Fail(taken.error());
    if (*taken) return Fail(ErrGroupNameTaken);
    if (auto s = tx.Run("UPDATE exam_groups SET name = ? WHERE id = ?", *clean, groupId); !s) {
      return Fail(db::IsUnique(s.error()) ? Error(ErrGroupNameTaken) : s.error());
    }
    return audit::Log(tx, actor, "grup_ujian.ubah", *clean, {{"nama_lama", old->name}}, now);
  });
}

Status SetGroupArchived(db::DB& db, std::string_view actor, int64_t groupId, bool archived, int64_t now) {
  return db.Write([&](db::Conn& tx) -> Status {
    auto g = groupName(tx, groupId);
    if (!g) return Fail(g.error());
    // Setting the flag it already has writes nothing and logs nothing.
    if (g->archived == archived) return {};
    if (auto s = tx.Run("UPDATE exam_groups SET archived = ? WHERE id = ?", archived, groupId); !s) return s;
    return audit::Log(tx, actor, archived ? "grup_ujian.arsipkan" : "grup_ujian.aktifkan", g->name, {}, now);
  });
}

Status DeleteGroup(db::DB& db, std::string_view actor, int64_t groupId, int64_t now) {
  return db.Write([&](db::Conn& tx) -> Status {
    auto g = groupName(tx, groupId);
    if (!g) return Fail(g.error());
    // EXISTS yields 0 or 1; a null result counts as no exam, and any exam blocks deletion.
    auto used = tx.QueryInt("SELECT EXISTS (SELECT 1 FROM exams WHERE group_id = ?)", groupId);
    if (!used) return Fail(used.error());
    if (used->value_or(0) != 0) return Fail(ErrGroupNotEmpty);
    if (auto s = tx.Run("DELETE FROM exam_groups WHERE id = ?", groupId); !s) return s;
    return audit::Log(tx, actor, "grup_ujian.hapus", g->name, {}, now);
  });
}

Result<GroupFilter> ParseGroupFilter(std::string_view text) {
  const std::string_view t = text::TrimSpace(text);
  if (t.empty()) return GroupFilter{};
  if (t == "none") return GroupFilter{0, true};
  long long id = 0;
  // "12" gives GroupFilter{12, false}; "0", "-3" and "abc" are all rejected.
  if (!text::ParseInt(t, id) || id <= 0) return Fail(InvalidExamError("Pilihan grup tidak valid."));
  return GroupFilter{id, false};
}

Result<std::vector<Group>> ListGroups(db::DB& db) {
  return db.Read([](db::Conn& c) -> Result<std::vector<Group>> {
    // archived sorts 0 before 1, so active groups come first, then the newest creation time, then
    // the larger id.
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
  // An empty optional means no row for that id, reported as an invalid choice rather than
  // ErrGroupNotFound.
  if (!*archived) return Fail(InvalidExamError("Grup ujian tidak ditemukan."));
  // An exam already in archived group 7 may be saved with 7 again. Moving it into archived group 9
  // is refused.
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
