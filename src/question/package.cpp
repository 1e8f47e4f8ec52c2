/*
 * Manages question packages, which are ordered lists of bank questions with points, and bulk
 * changes to the bank's folders. Exams take a package's questions by copying package_questions
 * into exam_questions, and they keep getting a new copy only until a student has an attempt.
 * Summaries come from one shared query, and the exam titles are read per package afterwards.
 * Saving checks owner and lock, rewrites the package's item rows, then resyncs its exams inside
 * one write. Folder rename and delete look up the folder's question ids inside their write, skip
 * and report questions for which OwnerReason gives a reason, and log what changed to the audit
 * log.
 */
#include "question/package.h"

#include <set>

#include <boost/json/value_from.hpp>
#include <fmt/core.h>

#include "audit/audit.h"
#include "base/text.h"
#include "question/shared.h"

namespace tavi::question {

namespace {

// A package counts as locked once any exam using it has at least one attempt. When the query
// yields no value, value_or(0) treats the package as unlocked.
Result<bool> isLocked(db::Conn& c, int64_t packageId) {
  auto n = c.QueryInt(
      "SELECT EXISTS (SELECT 1 FROM attempts a JOIN exams e ON e.id = a.exam_id WHERE e.package_id = ?)", packageId);
  if (!n) return Fail(n.error());
  return n->value_or(0) != 0;
}

// Titles are sorted by title and then by id, so exams with equal titles still come back in a fixed
// order.
Result<std::vector<std::string>> examTitles(db::Conn& c, int64_t packageId) {
  std::vector<std::string> out;
  auto st = c.Prepare("SELECT title FROM exams WHERE package_id = ? ORDER BY title, id", packageId);
  if (!st) return Fail(st.error());
  if (auto e = st->Each([&](const db::Stmt& r) { out.push_back(r.Text(0)); }); !e) return Fail(e.error());
  return out;
}

// Shared by ListPackages and GetPackage, which append an ORDER BY or a WHERE. readSummary reads
// its nine columns by position, so the two must change together. IFNULL makes a package without
// items total 0 instead of NULL, and the EXISTS column is the same test as isLocked.
constexpr std::string_view summarySQL = R"(
  SELECT p.id, p.name, p.subject, p.class_name, p.created_by,
         (SELECT COUNT(*) FROM package_questions pq WHERE pq.package_id = p.id),
         (SELECT IFNULL(SUM(pq.points), 0) FROM package_questions pq WHERE pq.package_id = p.id),
         EXISTS (SELECT 1 FROM attempts a JOIN exams e ON e.id = a.exam_id WHERE e.package_id = p.id),
         p.updated_at
  FROM packages p)";

// Leaves `exams` empty; each caller fills it with examTitles.
PackageSummary readSummary(const db::Stmt& r) {
  PackageSummary s;
  s.id = r.Int(0);
  s.name = r.Text(1);
  s.subject = r.Text(2);
  s.className = r.Text(3);
  s.createdBy = r.Text(4);
  s.questions = r.Int(5);
  s.totalPoints = r.Real(6);
  s.locked = r.Bool(7);
  s.updatedAt = r.Int(8);
  return s;
}

// Only these three levels are accepted; every folder operation checks the level before it picks a
// column or a query.
bool validLevel(std::string_view level) { return level == "subject" || level == "class_name" || level == "category"; }

// The folder's value at its own level.
const std::string& currentName(const FolderPath& p) {
  // Any level other than subject or class_name answers the category, so this relies on validLevel
  // having been checked first.
  if (p.level == "subject") return p.subject;
  if (p.level == "class_name") return p.className;
  return p.category;
}

// Lengths are counted in runes, not bytes. A subject must be non-empty. A class name may be empty.
// Any other level goes through CleanCategory, which also allows empty.
Result<std::string> cleanFolderName(std::string_view level, std::string_view name) {
  std::string n = text::CollapseSpace(name);
  if (level == "subject") {
    if (n.empty()) return Fail(Invalid("Nama mapel harus diisi."));
    if (text::RuneCount(n) > MaxSubjectRunes) {
      return Fail(Invalid(fmt::format("Nama mapel terlalu panjang (maks. {} karakter).", MaxSubjectRunes)));
    }
    return n;
  }
  if (level == "class_name") {
    if (text::RuneCount(n) > MaxClassRunes) {
      return Fail(Invalid(fmt::format("Nama kelas terlalu panjang (maks. {} karakter).", MaxClassRunes)));
    }
    return n;
  }
  return CleanCategory(n);
}

// The ids of the folder's questions, ascending.
Result<std::vector<int64_t>> folderIDs(db::Conn& c, const FolderPath& p) {
  if (!validLevel(p.level)) return Fail(Invalid("Folder tidak dikenal. Muat ulang halaman."));
  Result<db::Stmt> st = Fail(Error("folder"));
  // Each level matches on its own value and all of its parents. For example, a category folder
  // matches subject, class and category together, so the same category name under another class is
  // not caught.
  if (p.level == "subject") {
    st = c.Prepare("SELECT id FROM questions WHERE subject = ? ORDER BY id", p.subject);
  } else if (p.level == "class_name") {
    st = c.Prepare("SELECT id FROM questions WHERE subject = ? AND class_name = ? ORDER BY id", p.subject, p.className);
  } else {
    st = c.Prepare("SELECT id FROM questions WHERE subject = ? AND class_name = ? AND category = ? ORDER BY id",
                   p.subject, p.className, p.category);
  }
  if (!st) return Fail(st.error());
  std::vector<int64_t> ids;
  if (auto e = st->Each([&](const db::Stmt& r) { ids.push_back(r.Int(0)); }); !e) return Fail(e.error());
  // An empty folder means its questions were moved or deleted after the page loaded. This is
  // reported to the teacher rather than answered as zero changes.
  if (ids.empty()) return Fail(Invalid("Folder ini sudah kosong. Muat ulang halaman."));
  return ids;
}

}  // namespace

// For example, level "category" with subject "IPA", class "7" and category "Energi" gives "IPA › 7
// › Energi", while level "subject" gives just "IPA".
std::string FolderPath::String() const {
  std::string s = subject;
  if (level == "class_name" || level == "category") s += " › " + className;
  if (level == "category") s += " › " + category;
  return s;
}

Result<std::vector<PackageSummary>> ListPackages(db::DB& db) {
  return db.Snapshot([&](db::Conn& c) -> Result<std::vector<PackageSummary>> {
    std::vector<PackageSummary> out;
    // Newest update first, with the higher id breaking ties. The exam titles are fetched only
    // after the list statement has been fully read, one query per package.
    auto st = c.Prepare(std::string(summarySQL) + " ORDER BY p.updated_at DESC, p.id DESC");
    if (!st) return Fail(st.error());
    if (auto e = st->Each([&](const db::Stmt& r) { out.push_back(readSummary(r)); }); !e) return Fail(e.error());
    for (auto& p : out) {
      auto titles = examTitles(c, p.id);
      if (!titles) return Fail(titles.error());
      p.exams = std::move(*titles);
    }
    return out;
  });
}

Result<Package> GetPackage(db::DB& db, int64_t id) {
  return db.Snapshot([&](db::Conn& c) -> Result<Package> {
    auto row = c.QueryRow(std::string(summarySQL) + " WHERE p.id = ?", id);
    // A missing row becomes ErrPackageNotFound; any other database error passes through unchanged.
    if (!row) return Fail(Is(row.error(), db::ErrNoRows) ? Error(ErrPackageNotFound) : row.error());
    Package p;
    p.summary = readSummary(*row);
    auto titles = examTitles(c, id);
    if (!titles) return Fail(titles.error());
    p.summary.exams = std::move(*titles);
    auto st = c.Prepare(R"(SELECT pq.question_id, pq.points, q.type, q.body, q.subject, q.class_name,
                                  q.media_id IS NOT NULL, q.text_format
                           FROM package_questions pq JOIN questions q ON q.id = pq.question_id
                           WHERE pq.package_id = ? ORDER BY pq.position)",
                        id);
    if (!st) return Fail(st.error());
    auto e = st->Each([&](const db::Stmt& r) {
      // Items come in package position order. Each body is cut by CutBody to 200 for the listing,
      // and has_image is true whenever the question has a media_id.
      p.items.push_back(
          PackageItem{r.Int(0), r.Real(1), r.Text(2), CutBody(r.Text(3), 200), r.Text(4), r.Text(5), r.Bool(6), r.Text(7)});
    });
    if (!e) return Fail(e.error());
    return p;
  });
}

Result<int64_t> SavePackage(db::DB& db, std::string_view username, bool isAdmin, int64_t id, int64_t now,
                            std::string_view name, std::string_view subject, std::string_view className,
                            std::span<const PackageInputItem> items) {
  // An id of 0 creates a package; any other id updates that package. Name, subject and class are
  // trimmed, and only the name is required.
  const std::string n(text::TrimSpace(name)), s(text::TrimSpace(subject)), k(text::TrimSpace(className));
  if (n.empty()) return Fail(Invalid("Nama paket belum diisi."));
  if (text::RuneCount(n) > MaxPackageNameRunes || text::RuneCount(s) > MaxSubjectRunes || text::RuneCount(k) > MaxClassRunes) {
    return Fail(Invalid("Nama, mapel, atau kelas terlalu panjang."));
  }
  if (items.empty()) return Fail(Invalid("Paket belum berisi soal."));
  if (items.size() > static_cast<size_t>(MaxPackageItems)) {
    return Fail(Invalid(fmt::format("Paket maksimal {} soal.", MaxPackageItems)));
  }
  std::set<int64_t> seen;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!seen.insert(items[i].questionId).second) {
      return Fail(Invalid(fmt::format("Soal #{} ada dua kali di paket.", items[i].questionId)));
    }
    // The condition is written negated so that NaN, which fails every comparison, is rejected as
    // well as anything not in (0, MaxPoints].
    if (!(items[i].points > 0 && items[i].points <= MaxPoints)) {
      return Fail(Invalid(fmt::format("Bobot soal ke-{} harus lebih dari 0 dan maks. {}.", i + 1, MaxPoints)));
    }
  }
  // Owner and lock are checked before the write, and the lock once more inside it: a student who
  // starts an exam in between still blocks the change.
  auto check = [&](db::Conn& c) -> Status {
    auto by = c.QueryText("SELECT created_by FROM packages WHERE id = ?", id);
    if (!by) return Fail(by.error());
    if (!*by) return Fail(ErrPackageNotFound);
    if (**by != username && !isAdmin) return Fail(ErrNotOwner);
    auto locked = isLocked(c, id);
    if (!locked) return Fail(locked.error());
    if (*locked) return Fail(ErrPackageLocked);
    return {};
  };
  // A new package has no owner or lock to check, so neither check runs for it.
  if (id != 0) {
    if (auto st = db.Read(check); !st) return Fail(st.error());
  }
  return db.Write([&](db::Conn& tx) -> Result<int64_t> {
    int64_t pid = id;
    if (pid != 0) {
      if (auto st = check(tx); !st) return Fail(st.error());
      if (auto st = tx.Run("UPDATE packages SET name = ?, subject = ?, class_name = ?, updated_at = ? WHERE id = ?", n,
                           s, k, now, pid);
          !st) {
        return Fail(st.error());
      }
      // All old item rows are dropped and then inserted again with positions 1..n, so the order of
      // `items` becomes the package order.
      if (auto st = tx.Run("DELETE FROM package_questions WHERE package_id = ?", pid); !st) return Fail(st.error());
    } else {
      if (auto st = tx.Run(R"(INSERT INTO packages (name, subject, class_name, created_by, created_at, updated_at)
                              VALUES (?, ?, ?, ?, ?, ?))",
                           n, s, k, username, now, now);
          !st) {
        return Fail(st.error());
      }
      pid = tx.LastInsertId();
    }
    for (size_t i = 0; i < items.size(); ++i) {
      // Each question is looked up again inside the write. One deleted since the editor loaded
      // makes the whole save fail with that question's number.
      auto exists = tx.QueryInt("SELECT id FROM questions WHERE id = ?", items[i].questionId);
      if (!exists) return Fail(exists.error());
      if (!*exists) return Fail(Invalid(fmt::format("Soal #{} tidak ada lagi di bank soal.", items[i].questionId)));
      if (auto st = tx.Run("INSERT INTO package_questions (package_id, question_id, position, points) VALUES (?, ?, ?, ?)",
                           pid, items[i].questionId, static_cast<int64_t>(i + 1), items[i].points);
          !st) {
        return Fail(st.error());
      }
    }
    // Exams not yet started receive the new list in the same transaction as the package change.
    if (auto st = SyncExams(tx, pid); !st) return Fail(st.error());
    return pid;
  });
}

// For every exam of the package that has no attempt, this replaces its exam_questions with a copy
// of package_questions, including position and points. Exams that already have attempts keep
// exactly the questions they had. The delete must come first, or the insert would add duplicates.
// Both statements bind the single id as ?1.
Status SyncExams(db::Conn& tx, int64_t packageId) {
  if (auto s = tx.Run(R"(DELETE FROM exam_questions WHERE exam_id IN (
                           SELECT e.id FROM exams e WHERE e.package_id = ?1
                             AND NOT EXISTS (SELECT 1 FROM attempts a WHERE a.exam_id = e.id)))",
                      packageId);
      !s) {
    return s;
  }
  return tx.Run(R"(INSERT INTO exam_questions (exam_id, question_id, position, points)
                   SELECT e.id, pq.question_id, pq.position, pq.points
                   FROM exams e JOIN package_questions pq ON pq.package_id = e.package_id
                   WHERE e.package_id = ?1 AND NOT EXISTS (SELECT 1 FROM attempts a WHERE a.exam_id = e.id))",
                packageId);
}

// Must run inside the caller's write. The exam is refused as soon as one attempt exists, because
// it has then been started.
Status UseInExam(db::Conn& tx, int64_t examId, int64_t packageId) {
  auto started = tx.QueryInt("SELECT EXISTS (SELECT 1 FROM attempts WHERE exam_id = ?)", examId);
  if (!started) return Fail(started.error());
  if (started->value_or(0) != 0) return Fail(Errorf("ujian {} sudah dimulai siswa; paketnya tidak bisa diganti", examId));
  if (auto s = tx.Run("UPDATE exams SET package_id = ? WHERE id = ?", packageId, examId); !s) return s;
  // The exam may have come from another package before: it now holds exactly this one's questions.
  if (auto s = tx.Run("DELETE FROM exam_questions WHERE exam_id = ?", examId); !s) return s;
  return SyncExams(tx, packageId);
}

// An empty category is allowed; only the rune length is limited.
Result<std::string> CleanCategory(std::string_view category) {
  std::string c = text::CollapseSpace(category);
  if (text::RuneCount(c) > MaxCategoryRunes) {
    return Fail(Invalid(fmt::format("Kategori terlalu panjang (maks. {} karakter).", MaxCategoryRunes)));
  }
  return c;
}

Result<BulkResult> SetCategory(db::DB& db, std::string_view username, bool isAdmin, std::span<const int64_t> ids,
                               std::string_view category, int64_t now) {
  auto cat = CleanCategory(category);
  if (!cat) return Fail(cat.error());
  auto clean = BulkIds(ids);
  if (!clean) return Fail(clean.error());
  // Each id is either changed or listed in `skipped` with the reason OwnerReason gave, and one
  // skipped question does not stop the rest.
  return db.Write([&](db::Conn& tx) -> Result<BulkResult> {
    BulkResult res;
    std::vector<int64_t> changed;
    for (int64_t id : *clean) {
      auto reason = OwnerReason(tx, username, isAdmin, id);
      if (!reason) return Fail(reason.error());
      if (!reason->empty()) {
        res.skipped.push_back({id, *reason});
        continue;
      }
      if (auto s = tx.Run("UPDATE questions SET category = ?, updated_at = ? WHERE id = ?", *cat, now, id); !s) {
        return Fail(s.error());
      }
      changed.push_back(id);
    }
    res.done = static_cast<int64_t>(changed.size());
    // When nothing changed, nothing is written to the audit log. Otherwise the log records the
    // changed ids, the category and the number skipped.
    if (changed.empty()) return res;
    audit::Details d{{"id", boost::json::value_from(changed)},
                     {"kategori", *cat},
                     {"dilewati", static_cast<int64_t>(res.skipped.size())}};
    if (auto a = audit::Log(tx, username, "soal.pindah_kategori", fmt::format("{} soal", changed.size()), d, now); !a) {
      return Fail(a.error());
    }
    return res;
  });
}

Result<BulkResult> RenameFolder(db::DB& db, std::string_view username, bool isAdmin, std::string_view name,
                                int64_t now, const FolderPath& path) {
  if (!validLevel(path.level)) return Fail(Invalid("Folder tidak dikenal. Muat ulang halaman."));
  auto clean = cleanFolderName(path.level, name);
  if (!clean) return Fail(clean.error());
  // The comparison uses the cleaned name, so a rename to the same name after whitespace is
  // collapsed is refused.
  if (*clean == currentName(path)) return Fail(Invalid("Nama baru sama dengan nama sekarang."));
  // The column is chosen from the three fixed levels, never taken from the request.
  const std::string_view sql = path.level == "subject"      ? "UPDATE questions SET subject = ?, updated_at = ? WHERE id = ?"
                               : path.level == "class_name" ? "UPDATE questions SET class_name = ?, updated_at = ? WHERE id = ?"
                                                            : "UPDATE questions SET category = ?, updated_at = ? WHERE id = ?";
  return db.Write([&](db::Conn& tx) -> Result<BulkResult> {
    // The folder's ids are taken inside the write, so questions added or moved just before are
    // included or left out consistently with the update.
    auto ids = folderIDs(tx, path);
    if (!ids) return Fail(ids.error());
    BulkResult res;
    for (int64_t id : *ids) {
      auto reason = OwnerReason(tx, username, isAdmin, id);
      if (!reason) return Fail(reason.error());
      if (!reason->empty()) {
        res.skipped.push_back({id, *reason});
        continue;
      }
      if (auto s = tx.Run(sql, *clean, now, id); !s) return Fail(s.error());
      ++res.done;
    }
    if (res.done == 0) return res;
    audit::Details d{{"tingkat", path.level},
                     {"dari", currentName(path)},
                     {"ke", *clean},
                     {"soal", res.done},
                     {"dilewati", static_cast<int64_t>(res.skipped.size())}};
    // The audit label and "dari" come from the path as it was before the rename.
    if (auto a = audit::Log(tx, username, "soal.ganti_folder", path.String(), d, now); !a) return Fail(a.error());
    return res;
  });
}

Result<BulkResult> DeleteFolder(db::DB& db, std::string_view username, bool isAdmin, int64_t now,
                                const FolderPath& path) {
  return db.Write([&](db::Conn& tx) -> Result<BulkResult> {
    auto ids = folderIDs(tx, path);
    if (!ids) return Fail(ids.error());
    // DeleteInTx receives the folder's path as its label, and the folder check rejects an unknown
    // level or an empty folder before anything is deleted.
    return DeleteInTx(tx, username, isAdmin, *ids, path.String(), now);
  });
}

namespace {
// Writes the fields without the object's braces, so the list writer and WritePackage can each wrap
// them and add their own fields.
void writeSummaryFields(JsonWriter& w, const PackageSummary& p) {
  w.field("id", p.id)
      .field("name", p.name)
      .field("subject", p.subject)
      .field("class_name", p.className)
      .field("created_by", p.createdBy)
      .field("questions", p.questions)
      .field("total_points", p.totalPoints)
      .key("exams")
      .beginArray();
  for (const auto& t : p.exams) w.value(t);
  w.endArray().field("locked", p.locked).field("updated_at", p.updatedAt);
}
}  // namespace

void WritePackageSummaries(JsonWriter& w, std::span<const PackageSummary> list) {
  w.beginArray();
  for (const auto& p : list) {
    w.beginObject();
    writeSummaryFields(w, p);
    w.endObject();
  }
  w.endArray();
}

void WritePackage(JsonWriter& w, const Package& p) {
  w.beginObject();
  writeSummaryFields(w, p.summary);
  w.key("items").beginArray();
  for (const auto& i : p.items) {
    w.beginObject()
        .field("question_id", i.questionId)
        .field("points", i.points)
        .field("type", i.type)
        .field("body", i.body)
        .field("subject", i.subject)
        .field("class_name", i.className)
        .field("has_image", i.hasImage)
        .field("format", i.format)
        .endObject();
  }
  // can_edit is written exactly as the Package holds it; GetPackage leaves it at its default
  // value.
  w.endArray().field("can_edit", p.canEdit).endObject();
}

}  // namespace tavi::question
