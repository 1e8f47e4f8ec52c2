/*
 * Implements the bulk student actions on top of one selection step that turns either a class name
 * or a pasted list of participant numbers into student rows, each flagged with whether the student
 * has an attempt in progress. ResetStudentPasswords reads that selection on the read pool,
 * generates and hashes the passwords outside any transaction, then rechecks every student inside
 * the write transaction. SetStudentsActive and PromoteClasses select and change inside a single
 * write transaction. Where a change locks a student out or replaces a password, the student's open
 * sessions are revoked, and the audit row goes into the same transaction. The parse and write
 * functions convert the HTTP JSON bodies to and from these calls.
 */
#include "auth/bulk_students.h"

#include <algorithm>
#include <map>
#include <set>

#include <boost/json/value_from.hpp>
#include <fmt/core.h>

#include "audit/audit.h"
#include "auth/staff_accounts.h"
#include "auth/students.h"
#include "base/json_read.h"
#include "base/text.h"

namespace tavi::auth {

namespace {

// Skip reasons shown to the user per student; the reset and the deactivation each use their own
// wording.
constexpr std::string_view reasonResetWorking = "sedang mengerjakan ujian; ulangi setelah ujiannya selesai";
constexpr std::string_view reasonDeactivateWorking = "sedang mengerjakan ujian; nonaktifkan setelah ujiannya selesai";

// Every selection error carries ErrInvalidBulk, with the user-facing message as its text.
Error invalidBulk(std::string message) { return Error(ErrInvalidBulk, std::move(message)); }

// One selected student as read by chosenColumns; `working` is true when the student has at least
// one attempt with status 'in_progress'.
struct Chosen {
  int64_t id = 0;
  std::string participantNo;
  std::string name;
  std::string className;
  bool active = false;
  bool working = false;
};

// The selection result: matched students, plus the pasted numbers that matched no row, kept in
// input order.
struct Choice {
  std::vector<Chosen> students;
  std::vector<std::string> unknown;
};

// The trailing space lets callers append a WHERE clause directly; the sixth column is the
// in-progress flag read into Chosen::working.
constexpr std::string_view chosenColumns = R"(SELECT s.id, s.participant_no, s.name, s.class_name, s.active,
       EXISTS (SELECT 1 FROM attempts a WHERE a.student_id = s.id AND a.status = 'in_progress')
  FROM students s )";

// Column indexes must follow the SELECT order of chosenColumns exactly.
Chosen chosenOf(const db::Stmt& row) {
  return Chosen{row.Int(0), row.Text(1), row.Text(2), row.Text(3), row.Bool(4), row.Bool(5)};
}

// The students of the class or of the pasted numbers (the numbers each bound as a parameter),
// ordered by participant number, and the numbers that matched nobody.
Result<Choice> bulkStudentsOn(db::Conn& c, std::string_view className, std::string_view numbers) {
  // Exactly one of the two sources may be given: a trimmed class name or a non-empty number list.
  // The limit is checked after splitNumbers has removed repeats, so 5,001 pasted numbers with one
  // repeat pass as 5,000.
  const std::string cls(text::TrimSpace(className));
  const std::vector<std::string> nos = splitNumbers(numbers);
  if (cls.empty() && nos.empty()) return Fail(invalidBulk("Pilih kelas, atau tempel daftar nomor peserta."));
  if (!cls.empty() && !nos.empty()) return Fail(invalidBulk("Pilih salah satu: kelas, atau daftar nomor peserta."));
  if (nos.size() > MaxBulkNumbers) return Fail(invalidBulk("Daftar terlalu panjang (maks. 5.000 nomor peserta sekaligus)."));

  Choice out;
  if (!cls.empty()) {
    auto st = c.Prepare(std::string(chosenColumns) + "WHERE s.class_name = ? ORDER BY s.participant_no", cls);
    if (!st) return Fail(st.error());
    auto s = st->Each([&](const db::Stmt& row) { out.students.push_back(chosenOf(row)); });
    if (!s) return Fail(s.error());
    // An empty class is an error, but a list whose numbers all miss returns no students and no
    // error, leaving the misses in `unknown`.
    if (out.students.empty()) return Fail(invalidBulk("Tidak ada siswa di kelas " + cls + "."));
    return out;
  }
  // One statement is prepared and reused for every number; Reset must come before each Bind, and
  // only the first matching row of each number is taken.
  auto st = c.Prepare(std::string(chosenColumns) + "WHERE s.participant_no = ?");
  if (!st) return Fail(st.error());
  for (const auto& no : nos) {
    st->Reset();
    st->Bind(no);
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (*row) {
      out.students.push_back(chosenOf(*st));
    } else {
      out.unknown.push_back(no);
    }
  }
  // Sorting by participant number gives list results the same order as class results; `unknown`
  // keeps input order.
  std::sort(out.students.begin(), out.students.end(),
            [](const Chosen& a, const Chosen& b) { return a.participantNo < b.participantNo; });
  return out;
}

// Linear search keeps the classes in first-appearance order; the lists are short.
void addClass(std::vector<std::string>& classes, const std::string& cls) {
  if (std::find(classes.begin(), classes.end(), cls) == classes.end()) classes.push_back(cls);
}

// Only sessions not yet revoked are touched, so an earlier revocation time is kept.
Status revokeStudentSessions(db::Conn& tx, int64_t studentId, int64_t now) {
  return tx.Run("UPDATE student_sessions SET revoked_at = ? WHERE student_id = ? AND revoked_at IS NULL", now,
                studentId);
}

}  // namespace

// Example: "A1,,A2\nA1" gives the pieces "A1", "", "A2", "A1"; the empty piece is skipped because
// end equals start, and the repeat because `seen` already holds it, so the result is {"A1", "A2"}.
// Only the six listed ASCII separators split.
std::vector<std::string> splitNumbers(std::string_view in) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  size_t start = 0;
  auto flush = [&](size_t end) {
    if (end > start) {
      std::string piece(in.substr(start, end - start));
      if (seen.insert(piece).second) out.push_back(std::move(piece));
    }
  };
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ';') {
      flush(i);
      start = i + 1;
    }
  }
  flush(in.size());
  return out;
}

// Example: className " XA " and n = 30 give "kelas XA (30 siswa)".
std::string bulkTargetLabel(std::string_view className, std::string_view, int64_t n) {
  const std::string_view cls = text::TrimSpace(className);
  if (!cls.empty()) return fmt::format("kelas {} ({} siswa)", cls, n);
  return fmt::format("daftar ({} siswa)", n);
}

Result<BulkStudentResult> ResetStudentPasswords(db::DB& db, std::string_view actor, std::string_view className,
                                                std::string_view numbers, int64_t now) {
  // The selection is read outside the write transaction, so its working flags can be stale; each
  // student is checked again inside the transaction below.
  auto choice = db.Read([&](db::Conn& c) { return bulkStudentsOn(c, className, numbers); });
  if (!choice) return Fail(choice.error());

  BulkStudentResult result;
  result.unknown = choice->unknown;
  std::vector<const Chosen*> todo;
  for (const auto& s : choice->students) {
    if (s.working) {
      result.skipped.push_back({s.participantNo, s.name, std::string(reasonResetWorking)});
    } else {
      todo.push_back(&s);
    }
  }
  std::vector<std::string> passwords;
  passwords.reserve(todo.size());
  for (size_t i = 0; i < todo.size(); ++i) passwords.push_back(NewStudentPassword());
  // Thousands of hashes take seconds of every processor: during an exam they must not slow the
  // answer saves down.
  auto hashes = hashAll(passwords, [](std::string_view pw) { return HashStudentPassword(pw); }, HashPriority::Background);
  if (!hashes) return Fail(hashes.error());

  return db.Write([&](db::Conn& tx) -> Result<BulkStudentResult> {
    // Works on a copy, so the skips and unknown numbers found before the transaction are the
    // starting point and `result` itself stays unchanged.
    BulkStudentResult r = result;
    std::vector<std::string> done;
    for (size_t i = 0; i < todo.size(); ++i) {
      const Chosen& s = *todo[i];
      // An exam may have started since the choice was read.
      auto working = tx.QueryInt("SELECT EXISTS (SELECT 1 FROM attempts WHERE student_id = ? AND status = 'in_progress')",
                                 s.id);
      if (!working) return Fail(working.error());
      // A missing row counts as not working.
      if (working->value_or(0) != 0) {
        r.skipped.push_back({s.participantNo, s.name, std::string(reasonResetWorking)});
        continue;
      }
      auto upd = tx.Run("UPDATE students SET password_hash = ?, initial_password = ? WHERE id = ?", (*hashes)[i],
                        passwords[i], s.id);
      if (!upd) return Fail(upd.error());
      // A student removed meanwhile got no password: not done.
      if (tx.Changes() == 0) continue;
      // Sessions end so that logins made with the old password stop working.
      if (auto rev = revokeStudentSessions(tx, s.id, now); !rev) return Fail(rev.error());
      done.push_back(s.participantNo);
      addClass(r.classes, s.className);
    }
    // Counts only students whose row was actually updated, not every student selected.
    r.done = static_cast<int64_t>(done.size());
    // No audit row when nothing changed; the detail lists the changed participant numbers and the
    // count of all skips, both those found before and those found inside the transaction.
    if (!done.empty()) {
      audit::Details d{{"siswa", boost::json::value_from(done)}, {"dilewati", static_cast<int64_t>(r.skipped.size())}};
      if (auto a = audit::Log(tx, actor, "siswa.reset_password_massal", bulkTargetLabel(className, numbers, r.done), d, now);
          !a) {
        return Fail(a.error());
      }
    }
    return r;
  });
}

Result<BulkStudentResult> SetStudentsActive(db::DB& db, std::string_view actor, std::string_view className,
                                            std::string_view numbers, bool active, int64_t now) {
  return db.Write([&](db::Conn& tx) -> Result<BulkStudentResult> {
    // The selection is read inside the write transaction, so the working flags are current and
    // need no second check.
    auto choice = bulkStudentsOn(tx, className, numbers);
    if (!choice) return Fail(choice.error());
    BulkStudentResult r;
    r.unknown = choice->unknown;
    std::vector<std::string> changed;
    for (const auto& s : choice->students) {
      // Only deactivation skips working students; activating a working student goes ahead.
      if (!active && s.working) {
        r.skipped.push_back({s.participantNo, s.name, std::string(reasonDeactivateWorking)});
        continue;
      }
      // done and classes count every handled student, including those already in the wanted state,
      // while `changed` below counts real updates only.
      ++r.done;
      addClass(r.classes, s.className);
      if (s.active == active) continue;
      // The `active <> ?` guard makes Changes() zero both for a student removed meanwhile and for
      // one whose state already matches.
      auto upd = tx.Run("UPDATE students SET active = ? WHERE id = ? AND active <> ?", active, s.id, active);
      if (!upd) return Fail(upd.error());
      if (tx.Changes() == 0) continue;
      if (!active) {
        if (auto rev = revokeStudentSessions(tx, s.id, now); !rev) return Fail(rev.error());
      }
      changed.push_back(s.participantNo);
    }
    if (!changed.empty()) {
      audit::Details d{{"siswa", boost::json::value_from(changed)}, {"dilewati", static_cast<int64_t>(r.skipped.size())}};
      // The label counts changed students, not `done`: deactivating a class of 30 where 5 are
      // already inactive gives done = 30 but "(25 siswa)".
      const auto label = bulkTargetLabel(className, numbers, static_cast<int64_t>(changed.size()));
      if (auto a = audit::Log(tx, actor, active ? "siswa.aktifkan_massal" : "siswa.nonaktifkan_massal", label, d, now); !a) {
        return Fail(a.error());
      }
    }
    return r;
  });
}

Result<PromoteResult> PromoteClasses(db::DB& db, std::string_view actor, std::span<const PromoteStep> input,
                                     std::string_view graduateClass, int64_t now) {
  // Steps without a source class, and non-graduating steps with an empty target or a target equal
  // to the source, are dropped as no-ops before validation.
  const std::string grad(text::TrimSpace(graduateClass));
  std::vector<PromoteStep> steps;
  for (const auto& in : input) {
    PromoteStep s{std::string(text::TrimSpace(in.from)), std::string(text::TrimSpace(in.to)), in.graduate};
    if (s.from.empty()) continue;
    if (!s.graduate && (s.to.empty() || s.to == s.from)) continue;
    steps.push_back(std::move(s));
  }
  std::set<std::string, std::less<>> froms;
  for (auto& s : steps) {
    // A source class may appear only once among the kept steps; graduating steps take the trimmed
    // graduateClass as their target, ignoring their own `to`.
    if (!froms.insert(s.from).second) return Fail(InvalidStudentError(0, fmt::format("Kelas {} muncul dua kali.", s.from)));
    if (s.graduate) s.to = grad;
    // The target is checked after the graduate substitution, so an empty graduateClass fails any
    // graduating step.
    if (s.to.empty() || text::RuneCount(s.to) > MaxClassRunes || text::HasControlOrBidi(s.to)) {
      return Fail(InvalidStudentError(0, fmt::format("Kelas tujuan untuk {} harus diisi (maks. 30 karakter).", s.from)));
    }
  }
  if (steps.empty()) {
    return Fail(InvalidStudentError(0, "Belum ada kelas yang diubah. Pilih tujuan minimal satu kelas."));
  }

  return db.Write([&](db::Conn& tx) -> Result<PromoteResult> {
    // Every step's students first: a chain X->XI with XI->XII moves each student once.
    std::vector<std::vector<Chosen>> perStep;
    std::vector<std::string> working;
    for (const auto& s : steps) {
      // Only active students of the source class are moved; inactive ones keep their class.
      auto st = tx.Prepare(std::string(chosenColumns) + "WHERE s.class_name = ? AND s.active = 1 ORDER BY s.participant_no",
                           s.from);
      if (!st) return Fail(st.error());
      std::vector<Chosen> list;
      auto e = st->Each([&](const db::Stmt& row) { list.push_back(chosenOf(row)); });
      if (!e) return Fail(e.error());
      for (const auto& c : list) {
        // Working students of all steps are collected, and any single one aborts the whole
        // promotion before any row is updated.
        if (c.working) working.push_back(fmt::format("{} ({})", c.name, s.from));
      }
      perStep.push_back(std::move(list));
    }
    if (!working.empty()) {
      return Fail(Error(ErrPromoteWorking, fmt::format("{} siswa sedang mengerjakan ujian", working.size()))
                      .withPayload(PromoteWorking{std::move(working)}));
    }
    PromoteResult r;
    audit::Details d;
    for (size_t i = 0; i < steps.size(); ++i) {
      const auto& s = steps[i];
      int64_t n = 0;
      for (const auto& c : perStep[i]) {
        // Updates go by student id from the lists read above, so a student moved by an earlier
        // step is never selected again by a later one.
        auto upd = s.graduate ? tx.Run("UPDATE students SET class_name = ?, active = 0 WHERE id = ?", s.to, c.id)
                              : tx.Run("UPDATE students SET class_name = ? WHERE id = ?", s.to, c.id);
        if (!upd) return Fail(upd.error());
        // A student removed since the read changes no row and is not counted.
        if (tx.Changes() == 0) continue;
        if (s.graduate) {
          if (auto rev = revokeStudentSessions(tx, c.id, now); !rev) return Fail(rev.error());
        }
        ++n;
      }
      if (s.graduate) {
        r.graduated += n;
        // One detail entry per source class; since sources are unique, no entry overwrites
        // another.
        d[s.from] = fmt::format("lulus → {} ({} siswa, dinonaktifkan)", s.to, n);
      } else {
        r.moved += n;
        d[s.from] = fmt::format("→ {} ({} siswa)", s.to, n);
      }
    }
    // Logged whenever the steps are valid, even if every count is zero; the target is the number
    // of steps, e.g. "3 kelas".
    if (auto a = audit::Log(tx, actor, "siswa.kenaikan_kelas", fmt::format("{} kelas", steps.size()), d, now); !a) {
      return Fail(a.error());
    }
    return r;
  });
}

// Any error without a PromoteWorking payload falls back to its own text. At most ten names are
// listed: with 13 working students the text shows ten names followed by ", … (+3)".
std::string PromoteWorkingMessage(const Error& err) {
  const auto* p = err.payload<PromoteWorking>();
  if (p == nullptr) return err.text();
  std::string list;
  for (size_t i = 0; i < p->names.size() && i < 10; ++i) list += (i ? ", " : "") + p->names[i];
  const std::string more = p->names.size() > 10 ? fmt::format(", … (+{})", p->names.size() - 10) : "";
  return fmt::format(
      "Belum ada yang diubah: {} siswa sedang mengerjakan ujian ({}{}). Jalankan kenaikan kelas setelah ujiannya selesai.",
      p->names.size(), list, more);
}

std::optional<BulkRequest> ParseBulkRequest(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  json::Fields f(parsed->as_object());
  BulkRequest r;
  if (!f.Str("class", r.className) || !f.Str("numbers", r.numbers)) return std::nullopt;
  // A missing "active" leaves the optional empty; a present non-boolean rejects the whole body.
  if (const auto* v = f.Get("active")) {
    if (!v->is_bool()) return std::nullopt;
    r.active = v->get_bool();
  }
  return r;
}

// Only types are checked here; trimming, empty steps and target validation are left to
// PromoteClasses.
std::optional<PromoteRequest> ParsePromoteRequest(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  json::Fields f(parsed->as_object());
  PromoteRequest r;
  if (!f.Str("graduate_class", r.graduateClass)) return std::nullopt;
  // A missing "steps" yields an empty list, which PromoteClasses rejects; any malformed step
  // rejects the whole body.
  if (const auto* v = f.Get("steps")) {
    if (!v->is_array()) return std::nullopt;
    for (const auto& item : v->get_array()) {
      if (!item.is_object()) return std::nullopt;
      json::Fields s(item.get_object());
      PromoteStep step;
      if (!s.Str("from", step.from) || !s.Str("to", step.to) || !s.Bool("graduate", step.graduate)) return std::nullopt;
      r.steps.push_back(std::move(step));
    }
  }
  return r;
}

// All three arrays are always written, empty when there is nothing to report.
void WriteBulkResult(JsonWriter& w, const BulkStudentResult& r) {
  w.beginObject();
  w.field("done", r.done);
  w.key("skipped").beginArray();
  for (const auto& s : r.skipped) {
    w.beginObject();
    w.field("participant_no", s.participantNo);
    w.field("name", s.name);
    w.field("reason", s.reason);
    w.endObject();
  }
  w.endArray();
  w.key("unknown").beginArray();
  for (const auto& u : r.unknown) w.value(u);
  w.endArray();
  w.key("classes").beginArray();
  for (const auto& c : r.classes) w.value(c);
  w.endArray();
  w.endObject();
}

}  // namespace tavi::auth
