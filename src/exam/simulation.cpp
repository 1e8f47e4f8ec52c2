/*
 * Builds and carries out the deletion plan for a simulation exam. planSimulationDelete reads the
 * exam, counts its attempts, attempts in progress, answers and answer-log rows, and splits the
 * rehearsal's accounts into those kept, each with a reason, and those that go.
 * PlanSimulationDelete runs it on a snapshot for the preview. DeleteSimulation reruns it inside
 * its write transaction, refuses while make-ups or working students remain, deletes the attempt
 * rows, the exam and the chosen accounts, and audits the counts. Both SQL fragment builders use
 * the numbered ?1 for the exam id, so one bound value serves every occurrence in a combined
 * statement.
 */
#include "exam/simulation.h"

#include <boost/json/value_from.hpp>
#include <fmt/core.h>

#include "audit/audit.h"
#include "exam/exams.h"
#include "exam/participants.h"

namespace tavi::exam {

namespace {

// The simulation accounts of exam ?1 (alias "s"): those with an attempt of it, and those that took
// part in it by its rule and existed before its last session ended.
std::string rehearsalAccounts() {
  // With no sessions, MAX is NULL and IFNULL gives 0, so the participant branch only admits
  // accounts created before time 0.
  return fmt::format(R"(s.is_simulation = 1 AND (
      EXISTS (SELECT 1 FROM attempts ra WHERE ra.exam_id = ?1 AND ra.student_id = s.id)
      OR ({} AND s.created_at < IFNULL((SELECT MAX(rs.ends_at) FROM exam_sessions rs WHERE rs.exam_id = ?1), 0))))",
                     participantCondition("?1", "s"));
}

// Whether account "s" is still needed once exam ?1 is gone: an attempt of another exam, or a
// participant of another simulation exam.
std::string stillUsed() {
  // An attempt of any other exam keeps the account, ordinary or simulation, but being listed
  // without an attempt keeps it only for another simulation exam.
  return fmt::format(R"((EXISTS (SELECT 1 FROM attempts ua WHERE ua.student_id = s.id AND ua.exam_id <> ?1)
      OR EXISTS (SELECT 1 FROM exams ue WHERE ue.is_simulation = 1 AND ue.id <> ?1 AND {})))",
                     participantCondition("ue.id", "s"));
}

// value_or(0) turns a query that returned no row into a count of 0 instead of an error.
Result<int64_t> countOf(db::Conn& c, std::string_view sql, int64_t examId) {
  auto n = c.QueryInt(sql, examId);
  if (!n) return Fail(n.error());
  return n->value_or(0);
}

}  // namespace

// Works on whatever connection it gets: a snapshot for the preview, the write transaction for the
// deletion. A missing exam fails before the simulation check.
Result<SimulationPlan> planSimulationDelete(db::Conn& c, int64_t examId) {
  auto row = c.QueryRow("SELECT title, is_simulation FROM exams WHERE id = ?", examId);
  if (!row) return Fail(Is(row.error(), db::ErrNoRows) ? Error(ErrExamNotFound) : row.error());
  SimulationPlan p;
  p.title = row->Text(0);
  if (!row->Bool(1)) {
    return Fail(InvalidExamError(
        "Hanya ujian simulasi yang bisa dihapus bersama datanya. Ujian biasa yang sudah dikerjakan tidak bisa dihapus."));
  }
  // Pairs each destination field with its query so that one loop runs them all with the same exam
  // id; the first failure aborts the plan.
  struct Count {
    int64_t* out;
    std::string_view sql;
  } counts[] = {
      {&p.attempts, "SELECT COUNT(*) FROM attempts WHERE exam_id = ?"},
      {&p.working, "SELECT COUNT(*) FROM attempts WHERE exam_id = ? AND status = 'in_progress'"},
      {&p.answers, "SELECT COUNT(*) FROM answers WHERE attempt_id IN (SELECT id FROM attempts WHERE exam_id = ?)"},
      {&p.answerLog, "SELECT COUNT(*) FROM answer_log WHERE attempt_id IN (SELECT id FROM attempts WHERE exam_id = ?)"},
  };
  for (const auto& k : counts) {
    auto n = countOf(c, k.sql, examId);
    if (!n) return Fail(n.error());
    *k.out = *n;
  }
  // Columns: 0 participant number, 1 name, 2 still needed, 3 has an attempt of an ordinary exam.
  // Ordering by participant number keeps `kept` and `accountNumbers` in that order.
  const std::string sql = fmt::format(R"(SELECT s.participant_no, s.name, {},
                                                EXISTS (SELECT 1 FROM attempts oa JOIN exams oe ON oe.id = oa.exam_id
                                                        WHERE oa.student_id = s.id AND oe.is_simulation = 0)
                                         FROM students s WHERE {} ORDER BY s.participant_no)",
                                      stillUsed(), rehearsalAccounts());
  auto st = c.Prepare(sql, examId);
  if (!st) return Fail(st.error());
  auto s = st->Each([&](const db::Stmt& r) {
    // When both reasons hold, the ordinary attempt wins. For example, an account with an ordinary
    // attempt that is also listed for another simulation is kept as KeptOrdinaryAttempt.
    if (r.Bool(2)) {
      p.kept.push_back(
          KeptAccount{r.Text(0), r.Text(1), std::string(r.Bool(3) ? KeptOrdinaryAttempt : KeptOtherSimulation)});
    } else {
      p.accountNumbers.push_back(r.Text(0));
    }
  });
  if (!s) return Fail(s.error());
  // The account count is derived from the numbers collected, so the two always agree.
  p.accounts = static_cast<int64_t>(p.accountNumbers.size());
  return p;
}

// Holds nothing until the confirmation, which is why DeleteSimulation plans again rather than
// trusting this result.
Result<SimulationPlan> PlanSimulationDelete(db::DB& db, int64_t examId) {
  return db.Snapshot([&](db::Conn& c) { return planSimulationDelete(c, examId); });
}

Result<SimulationPlan> DeleteSimulation(db::DB& db, std::string_view actor, int64_t examId, int64_t now) {
  return db.Write([&](db::Conn& tx) -> Result<SimulationPlan> {
    auto plan = planSimulationDelete(tx, examId);
    if (!plan) return Fail(plan.error());
    // The plan runs first, so a missing or ordinary exam is reported before the make-up and
    // working-student refusals.
    if (auto s = checkNoMakeups(tx, examId); !s) return Fail(s.error());
    if (plan->working > 0) {
      return Fail(InvalidExamError(
          "Masih ada siswa yang mengerjakan ujian ini. Tunggu sampai semua selesai (atau kumpulkan paksa), lalu hapus."));
    }
    // The accounts are chosen before anything goes: afterwards their attempts no longer say that
    // they sat this exam.
    std::vector<int64_t> accounts;
    {
      // Uses the same two fragments as the plan, with the second negated, so the ids match the
      // plan's accountNumbers in this transaction.
      auto st = tx.Prepare(fmt::format("SELECT s.id FROM students s WHERE {} AND NOT {}", rehearsalAccounts(),
                                       stillUsed()),
                           examId);
      if (!st) return Fail(st.error());
      auto s = st->Each([&](const db::Stmt& r) { accounts.push_back(r.Int(0)); });
      if (!s) return Fail(s.error());
    }
    // Every row that refers to an attempt goes before the attempts; the exam's own rows (questions,
    // classes, listed and excluded students, sessions and their rooms) go with it.
    static constexpr std::string_view deletes[] = {
        R"(DELETE FROM late_decisions WHERE log_id IN
             (SELECT l.id FROM answer_log l JOIN attempts a ON a.id = l.attempt_id WHERE a.exam_id = ?))",
        "DELETE FROM answer_log WHERE attempt_id IN (SELECT id FROM attempts WHERE exam_id = ?)",
        "DELETE FROM answers WHERE attempt_id IN (SELECT id FROM attempts WHERE exam_id = ?)",
        "DELETE FROM answer_scores WHERE attempt_id IN (SELECT id FROM attempts WHERE exam_id = ?)",
        "DELETE FROM attempt_scores WHERE attempt_id IN (SELECT id FROM attempts WHERE exam_id = ?)",
        "DELETE FROM regrade_queue WHERE attempt_id IN (SELECT id FROM attempts WHERE exam_id = ?)",
        "DELETE FROM pending_merges WHERE attempt_id IN (SELECT id FROM attempts WHERE exam_id = ?)",
        "DELETE FROM violations WHERE attempt_id IN (SELECT id FROM attempts WHERE exam_id = ?)",
        "DELETE FROM attempts WHERE exam_id = ?",
        "DELETE FROM exams WHERE id = ?",
    };
    // The attempt-referencing deletes find their rows through attempts, so they must run while
    // attempts still exist. late_decisions comes first because it reaches attempts only through
    // answer_log.
    for (auto sql : deletes) {
      if (auto s = tx.Run(sql, examId); !s) return Fail(s.error());
    }
    // Removes each account's session, listing and exclusion links before the student row itself.
    for (int64_t id : accounts) {
      static constexpr std::string_view accountDeletes[] = {
          "DELETE FROM student_sessions WHERE student_id = ?",
          "DELETE FROM exam_students WHERE student_id = ?",
          "DELETE FROM exam_excluded WHERE student_id = ?",
          "DELETE FROM students WHERE id = ?",
      };
      for (auto sql : accountDeletes) {
        if (auto s = tx.Run(sql, id); !s) return Fail(s.error());
      }
    }
    // The audit records only the participant numbers of the kept accounts. Its counts come from
    // the plan taken in this same transaction.
    std::vector<std::string> keptNumbers;
    for (const auto& k : plan->kept) keptNumbers.push_back(k.participantNo);
    audit::Details d{{"pengerjaan", plan->attempts},
                     {"jawaban", plan->answers},
                     {"log_jawaban", plan->answerLog},
                     {"akun_simulasi_dihapus", plan->accounts},
                     {"akun_simulasi_disimpan", boost::json::value_from(keptNumbers)}};
    if (auto a = audit::Log(tx, actor, "simulasi.hapus", plan->title, d, now); !a) return Fail(a.error());
    // Returns the plan as computed before anything was deleted.
    return std::move(*plan);
  });
}

// The kept accounts are written as objects and the accounts that go as bare participant-number
// strings.
void WriteSimulationPlan(JsonWriter& w, const SimulationPlan& p) {
  w.beginObject();
  w.field("title", p.title);
  w.field("attempts", p.attempts);
  w.field("answers", p.answers);
  w.field("answer_log", p.answerLog);
  w.field("accounts", p.accounts);
  w.key("kept").beginArray();
  for (const auto& k : p.kept) {
    w.beginObject();
    w.field("participant_no", k.participantNo);
    w.field("name", k.name);
    w.field("reason", k.reason);
    w.endObject();
  }
  w.endArray();
  w.field("working", p.working);
  w.key("account_numbers").beginArray();
  for (const auto& n : p.accountNumbers) w.value(n);
  w.endArray();
  w.endObject();
}

}  // namespace tavi::exam
