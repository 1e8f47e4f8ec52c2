/*
 * Lists and decides the in-time answers of an old device for one student's attempt. listMerges
 * reads, in one snapshot, the newest undecided in-time pending_merges row of each question and
 * turns it into the numbers and texts the student saw. DecideMergesFor reuses that listing to pick
 * the rows, then re-checks each one inside a write transaction, applies or ignores it, regrades
 * the attempt if anything was merged, and writes the audit rows. mergeIntoOfficial is the step
 * that writes a merged value into answer_log, answers and the attempt's server counter.
 */
#include "answer/merges.h"

#include <algorithm>
#include <set>

#include "answer/waiting.h"

namespace tavi::answer {

using namespace detail;

void MergeItem::WriteJSON(JsonWriter& w) const {
  w.beginObject()
      .field("id", id)
      .field("number", number)
      .field("old_value", oldValue)
      .field("current", current)
      .field("received_at", receivedAt)
      .endObject();
}

namespace {

// The attempt a merge listing concerns: the given one when it is the student's, else (0) the
// student's latest started; 0 when there is none.
Result<int64_t> mergeAttempt(db::Conn& c, std::string_view participantNo, int64_t attemptId) {
  // A given attempt id counts only when it belongs to this participant; otherwise the query finds
  // no row and the listing comes back empty. With 0, the latest started attempt is used, and the
  // higher id breaks a tie on started_at.
  auto id = attemptId != 0
                ? c.QueryInt(R"(SELECT a.id FROM attempts a JOIN students s ON s.id = a.student_id
                                WHERE s.participant_no = ? AND a.id = ?)",
                             participantNo, attemptId)
                : c.QueryInt(R"(SELECT a.id FROM attempts a JOIN students s ON s.id = a.student_id
                                WHERE s.participant_no = ? ORDER BY a.started_at DESC, a.id DESC LIMIT 1)",
                             participantNo);
  if (!id) return Fail(id.error());
  // No matching attempt gives 0, which callers treat as "nothing waiting" rather than an error.
  return id->value_or(0);
}

// MergeItem carries no attempt, but deciding needs it to re-check the row, so the listing keeps it
// here.
struct ListedMerge {
  MergeItem item;
  int64_t attemptId = 0;
};

Result<std::vector<ListedMerge>> listMerges(db::Conn& c, std::string_view participantNo, int64_t attemptId) {
  auto attempt = mergeAttempt(c, participantNo, attemptId);
  if (!attempt) return Fail(attempt.error());
  std::vector<ListedMerge> out;
  if (*attempt == 0) return out;
  // ROW_NUMBER over NewestFirst leaves rn = 1 for one row per question, the same order the
  // decision re-check uses. late = 1 rows are excluded because they are listed with the late
  // answers.
  const std::string sql =
      "SELECT " + std::string(WaitingColumns) +
      " FROM (SELECT pm.*, ROW_NUMBER() OVER (PARTITION BY pm.attempt_id, pm.question_id ORDER BY " +
      std::string(NewestFirst) +
      ") AS rn FROM pending_merges pm WHERE pm.attempt_id = ? AND pm.late = 0 AND pm.decision IS NULL) w " +
      std::string(WaitingJoins) + " WHERE w.rn = 1";
  auto st = c.Prepare(sql, *attempt);
  if (!st) return Fail(st.error());
  std::vector<Waiting> rows;
  if (auto s = st->Each([&](const db::Stmt& r) { rows.push_back(readWaiting(r)); }); !s) return Fail(s.error());
  attemptOrders orders(c);
  for (const auto& w : rows) {
    // A question with no number in the student's order falls back to its stored position, which is
    // 0 when it is no longer part of the exam.
    auto number = numberOf(orders, w.attemptId, w.questionId, w.position);
    if (!number) return Fail(number.error());
    auto letters = orders.Letters(w.attemptId, w.questionId);
    if (!letters) return Fail(letters.error());
    ListedMerge m;
    m.attemptId = w.attemptId;
    m.item.id = w.id;
    m.item.number = *number;
    m.item.oldValue = displayValue(w.type, w.value, w.flagged, *letters);
    // No official answer yet (the LEFT JOIN found none) shows as NoAnswer.
    m.item.current =
        w.official ? displayValue(w.type, *w.official, w.officialFlagged, *letters) : std::string(NoAnswer);
    m.item.receivedAt = w.receivedAt;
    out.push_back(std::move(m));
  }
  // Stable, so rows with the same number keep the query's order; rows that fell back to position 0
  // sort first.
  std::stable_sort(out.begin(), out.end(),
                   [](const ListedMerge& a, const ListedMerge& b) { return a.item.number < b.item.number; });
  return out;
}

}  // namespace

Result<std::vector<MergeItem>> ListMergesFor(db::DB& db, std::string_view participantNo, int64_t attemptId) {
  auto listed = db.Snapshot([&](db::Conn& c) { return listMerges(c, participantNo, attemptId); });
  if (!listed) return Fail(listed.error());
  std::vector<MergeItem> out;
  out.reserve(listed->size());
  for (auto& m : *listed) out.push_back(std::move(m.item));
  return out;
}

Result<int64_t> DecideMergesFor(db::DB& db, std::string_view actor, std::string_view participantNo,
                                int64_t attemptId, std::span<const int64_t> ids, bool merge, int64_t now) {
  // The listing is read outside the write transaction, so it can be stale by the time the write
  // starts; each row is checked again inside it below.
  auto listed = db.Snapshot([&](db::Conn& c) { return listMerges(c, participantNo, attemptId); });
  if (!listed) return Fail(listed.error());
  std::vector<ListedMerge> kept;
  for (auto& m : *listed) {
    // An empty ids list selects every listed row. Ids that are not in this student's listing are
    // dropped without an error.
    if (ids.empty() || std::find(ids.begin(), ids.end(), m.item.id) != ids.end()) kept.push_back(std::move(m));
  }
  // Fails here, before any write transaction is opened, when nothing named is still listed.
  if (kept.empty()) return Fail(ErrNoMergesPending);

  return db.Write([&](db::Conn& tx) -> Result<int64_t> {
    std::vector<Decided> decided;
    std::set<int64_t> regrade;
    for (const auto& m : kept) {
      // Still waiting, still the newest of its question: another proctor may have decided it, or
      // the old device may have delivered a newer answer, since the list was read.
      auto row = tx.QueryRow(R"(SELECT p.question_id, p.value, p.flagged, p.session_version,
                                       e.grades_locked_at IS NOT NULL
                                FROM pending_merges p
                                JOIN attempts a ON a.id = p.attempt_id
                                JOIN exams e ON e.id = a.exam_id
                                WHERE p.id = ?1 AND p.attempt_id = ?2 AND p.late = 0 AND p.decision IS NULL
                                  AND NOT EXISTS (SELECT 1 FROM pending_merges n
                                                  WHERE n.attempt_id = p.attempt_id AND n.question_id = p.question_id
                                                    AND n.late = 0 AND n.decision IS NULL
                                                    AND (n.session_version, n.client_seq, n.id) >
                                                        (p.session_version, p.client_seq, p.id)))",
                             m.item.id, m.attemptId);
      if (!row) {
        // No row means the answer was decided or overtaken since the listing, so it is skipped and
        // not counted.
        if (Is(row.error(), db::ErrNoRows)) continue;
        return Fail(row.error());
      }
      const int64_t questionId = row->Int(0);
      // A locked exam stops the whole request with ErrGradesLocked at the first such row.
      if (row->Bool(4)) return Fail(ErrGradesLocked);
      if (merge) {
        // The value merged is the one just re-read inside the transaction, not the value shown in
        // the listing.
        auto s = mergeIntoOfficial(tx, m.item.id, m.attemptId, questionId, row->Text(1), row->Bool(2), row->Int(3), now);
        if (!s) return Fail(s.error());
        regrade.insert(m.attemptId);
      }
      // This marks every undecided in-time row of the question, so the older backlog rows of the
      // same question are settled along with the newest one.
      auto marked = tx.Run(R"(UPDATE pending_merges SET decision = ?, decided_by = ?, decided_at = ?
                              WHERE attempt_id = ? AND question_id = ? AND late = 0 AND decision IS NULL)",
                           merge ? "gabung" : "abaikan", actor, now, m.attemptId, questionId);
      if (!marked) return Fail(marked.error());
      decided.push_back(Decided{std::string(participantNo), m.item.number});
    }
    if (decided.empty()) return Fail(ErrNoMergesPending);
    // The set holds each attempt once however many questions were merged. Ignoring changes no
    // official answer, so it adds no attempt to regrade.
    if (auto s = regradeAll(tx, regrade, now); !s) return Fail(s.error());
    const std::string_view action = merge ? "siswa.gabung_jawaban_lama" : "siswa.abaikan_jawaban_lama";
    if (auto s = auditDecisions(tx, actor, action, decided, now); !s) return Fail(s.error());
    // The count is of questions decided, not of pending rows marked.
    return static_cast<int64_t>(decided.size());
  });
}

Status mergeIntoOfficial(db::Conn& tx, int64_t pendingId, int64_t attemptId, int64_t questionId,
                         std::string_view value, bool flagged, int64_t sessionVersion, int64_t now) {
  auto last = tx.QueryInt("SELECT last_server_seq FROM attempts WHERE id = ?", attemptId);
  if (!last) return Fail(last.error());
  // A missing counter counts as 0. For example, last_server_seq 41 gives 42 for both the log row
  // and the official row, and 42 is stored back at the end.
  const int64_t seq = last->value_or(0) + 1;
  // A negative client number marks a merged answer in the log.
  auto logged = tx.Run(R"(INSERT INTO answer_log (attempt_id, question_id, value, flagged, client_seq, server_seq,
                                                  session_version, late, received_at)
                          VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?))",
                       attemptId, questionId, value, flagged, -pendingId, seq, sessionVersion, now);
  if (!logged) return logged;
  // client_seq is left out of the update, so an existing official row keeps its own client number
  // and only a new row gets 0.
  auto official = tx.Run(R"(INSERT INTO answers (attempt_id, question_id, value, flagged, client_seq, server_seq, updated_at)
                            VALUES (?, ?, ?, ?, 0, ?, ?)
                            ON CONFLICT (attempt_id, question_id) DO UPDATE SET
                              value = excluded.value, flagged = excluded.flagged,
                              server_seq = excluded.server_seq, updated_at = excluded.updated_at)",
                         attemptId, questionId, value, flagged, seq, now);
  if (!official) return official;
  // The counter is advanced last, after both inserts succeeded.
  return tx.Run("UPDATE attempts SET last_server_seq = ? WHERE id = ?", seq, attemptId);
}

}  // namespace tavi::answer
