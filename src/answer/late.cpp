/*
 * Lists the late answers that wait for a proctor, shows them in readable form, maps their ids to
 * owners, and records accept or reject decisions. Waiting answers come from two sources: rows of
 * late_pending, with positive ids that are also answer_log ids, and undecided late rows of
 * pending_merges, whose ids are sent negated so one signed list covers both. ListLate,
 * ResolveLateIDs and DecideLate all decode that sign the same way. attemptOrders caches each
 * attempt's question order and each question's option positions on one connection, so numbering
 * and option letters agree across a whole listing or decision batch. DecideLate decides every id
 * inside one write transaction, then regrades the affected attempts once each and audits the
 * decisions together.
 */
#include "answer/late.h"

#include <algorithm>
#include <set>

#include <boost/json/parse.hpp>

#include "answer/merges.h"
#include "answer/waiting.h"
#include "base/json_read.h"
#include "base/text.h"

namespace tavi::answer {

using namespace detail;

namespace {

// Longest text answer shown, in runes; a longer answer is cut to this length and gets an ellipsis.
constexpr size_t DisplayRunes = 80;

// Appends the doubtful marker when the student flagged the answer, so both the late and the
// current value show it.
std::string appendFlag(std::string text, bool flagged) {
  if (flagged) text += " (ragu-ragu)";
  return text;
}

// One late log row decided inside the transaction. Skipped (false) when it no longer waits or a
// newer late answer of the same question has come since.
Result<bool> decideLateLog(db::Conn& tx, attemptOrders& orders, std::string_view actor, int64_t logId, bool accept,
                           int64_t now, Decided& out, std::set<int64_t>& regrade) {
  // Returns a row only when no late_pending row of the same question compares greater on
  // (session_version, client_seq, id). Example: given (1, 9, 10) and (2, 3, 11), the second is
  // newer because the session version is compared first, so deciding id 10 finds no row.
  auto row = tx.QueryRow(std::string(R"(SELECT l.attempt_id, l.question_id, l.value, l.flagged, l.client_seq, l.server_seq,
                                               e.grades_locked_at IS NOT NULL, s.participant_no,
                                               COALESCE(eq.position, 0)
                                        FROM late_pending l
                                        JOIN attempts a ON a.id = l.attempt_id
                                        JOIN exams e ON e.id = a.exam_id
                                        JOIN students s ON s.id = a.student_id
                                        LEFT JOIN exam_questions eq ON eq.exam_id = a.exam_id AND eq.question_id = l.question_id
                                        WHERE l.id = ?1
                                          AND NOT EXISTS (SELECT 1 FROM late_pending n
                                                          WHERE n.attempt_id = l.attempt_id AND n.question_id = l.question_id
                                                            AND (n.session_version, n.client_seq, n.id) >
                                                                (l.session_version, l.client_seq, l.id)))"),
                         logId);
  // No row means the answer was already decided or has been superseded; skipping it keeps a stale
  // id in the request from failing the whole batch.
  if (!row) {
    if (Is(row.error(), db::ErrNoRows)) return false;
    return Fail(row.error());
  }
  const int64_t attemptId = row->Int(0), questionId = row->Int(1);
  const std::string value = row->Text(2);
  const bool flagged = row->Bool(3);
  const int64_t clientSeq = row->Int(4), serverSeq = row->Int(5);
  // Locked grades fail the whole transaction rather than skipping, so no decision of the batch is
  // recorded.
  if (row->Bool(6)) return Fail(ErrGradesLocked);
  out.participantNo = row->Text(7);
  const int64_t position = row->Int(8);

  // The upsert only wins over an official answer with a lower client number. An accepted late
  // answer older than the official one therefore leaves `answers` unchanged, yet the attempt is
  // still queued for regrading.
  if (accept) {
    auto s = tx.Run(R"(INSERT INTO answers (attempt_id, question_id, value, flagged, client_seq, server_seq, updated_at)
                       VALUES (?, ?, ?, ?, ?, ?, ?)
                       ON CONFLICT (attempt_id, question_id) DO UPDATE SET
                         value = excluded.value, flagged = excluded.flagged, client_seq = excluded.client_seq,
                         server_seq = excluded.server_seq, updated_at = excluded.updated_at
                       WHERE excluded.client_seq > answers.client_seq)",
                    attemptId, questionId, value, flagged, clientSeq, serverSeq, now);
    if (!s) return Fail(s.error());
    regrade.insert(attemptId);
  }
  // Marks every undecided late log row of this question, not only `logId`, so older late answers
  // of the same question stop waiting with the same decision. The NOT EXISTS keeps one decision
  // per log row.
  auto marked = tx.Run(R"(INSERT INTO late_decisions (log_id, decision, decided_by, decided_at)
                          SELECT l.id, ?, ?, ? FROM answer_log l
                          WHERE l.attempt_id = ? AND l.question_id = ? AND l.late = 1
                            AND NOT EXISTS (SELECT 1 FROM late_decisions d WHERE d.log_id = l.id))",
                       accept ? "terima" : "tolak", actor, now, attemptId, questionId);
  if (!marked) return Fail(marked.error());
  // The position comes from exam_questions and is 0 when the question has no row there (COALESCE).
  auto number = numberOf(orders, attemptId, questionId, position);
  if (!number) return Fail(number.error());
  out.number = *number;
  return true;
}

// An old device's late answer decided inside the transaction (the id is the pending_merges id).
// Skipped (false) when it no longer waits or a newer one of the same question has come since.
Result<bool> decideLateOldDevice(db::Conn& tx, attemptOrders& orders, std::string_view actor, int64_t pendingId,
                                 bool accept, int64_t now, Decided& out, std::set<int64_t>& regrade) {
  // Same newest-only rule as for log rows, but limited to late merges that are still undecided, so
  // decided or on-time merges never hide a waiting one.
  auto row = tx.QueryRow(R"(SELECT p.attempt_id, p.question_id, p.value, p.flagged, p.session_version,
                                   e.grades_locked_at IS NOT NULL, s.participant_no
                            FROM pending_merges p
                            JOIN attempts a ON a.id = p.attempt_id
                            JOIN exams e ON e.id = a.exam_id
                            JOIN students s ON s.id = a.student_id
                            WHERE p.id = ?1 AND p.late = 1 AND p.decision IS NULL
                              AND NOT EXISTS (SELECT 1 FROM pending_merges n
                                              WHERE n.attempt_id = p.attempt_id AND n.question_id = p.question_id
                                                AND n.late = 1 AND n.decision IS NULL
                                                AND (n.session_version, n.client_seq, n.id) >
                                                    (p.session_version, p.client_seq, p.id)))",
                         pendingId);
  if (!row) {
    if (Is(row.error(), db::ErrNoRows)) return false;
    return Fail(row.error());
  }
  const int64_t attemptId = row->Int(0), questionId = row->Int(1);
  if (row->Bool(5)) return Fail(ErrGradesLocked);
  out.participantNo = row->Text(6);
  // The stored session version is passed so the merge is judged against the version the old device
  // wrote under.
  if (accept) {
    if (auto s = mergeIntoOfficial(tx, pendingId, attemptId, questionId, row->Text(2), row->Bool(3), row->Int(4), now);
        !s) {
      return Fail(s.error());
    }
    regrade.insert(attemptId);
  }
  // Closes every waiting late merge of the question at once, with the same decision, as the log
  // path does.
  auto marked = tx.Run(R"(UPDATE pending_merges SET decision = ?, decided_by = ?, decided_at = ?
                          WHERE attempt_id = ? AND question_id = ? AND late = 1 AND decision IS NULL)",
                       accept ? "gabung" : "abaikan", actor, now, attemptId, questionId);
  if (!marked) return Fail(marked.error());
  // Old-device rows are numbered with position 0, the same way ListLate numbers them, so the
  // number shown and the number audited match.
  auto number = numberOf(orders, attemptId, questionId, 0);
  if (!number) return Fail(number.error());
  out.number = *number;
  return true;
}

}  // namespace

// Each attempt's order is loaded at most once per attemptOrders. An attempt that OrderForAttempt
// reports as not owned is cached with an empty order, so its options fall back to their stored
// positions; any other error fails the caller.
Result<const question::AttemptOrder*> attemptOrders::Get(int64_t attemptId) {
  auto it = orders_.find(attemptId);
  if (it != orders_.end()) return &it->second;
  auto order = question::OrderForAttempt(c_, attemptId);
  if (!order) {
    // A missing attempt shows stored positions; anything else is a real failure.
    if (!Is(order.error(), question::ErrAttemptNotOwned)) return Fail(order.error());
    order = question::AttemptOrder{};
  }
  return &orders_.emplace(attemptId, std::move(*order)).first->second;
}

// Option positions are cached per question and reused across attempts. A letter from the attempt's
// own order wins; otherwise a stored 1-based position is converted, so position 3 becomes
// OptionLetter(2). Options whose stored position is below 1 and which are absent from the order
// get no letter.
Result<std::map<int64_t, std::string>> attemptOrders::Letters(int64_t attemptId, int64_t questionId) {
  auto order = Get(attemptId);
  if (!order) return Fail(order.error());
  auto it = positions_.find(questionId);
  if (it == positions_.end()) {
    auto st = c_.Prepare("SELECT id, position FROM options WHERE question_id = ?", questionId);
    if (!st) return Fail(st.error());
    std::vector<std::pair<int64_t, int64_t>> list;
    if (auto s = st->Each([&](const db::Stmt& r) { list.emplace_back(r.Int(0), r.Int(1)); }); !s) {
      return Fail(s.error());
    }
    it = positions_.emplace(questionId, std::move(list)).first;
  }
  std::map<int64_t, std::string> letters;
  for (const auto& [option, position] : it->second) {
    auto seen = (*order)->letters.find(option);
    if (seen != (*order)->letters.end()) {
      letters.emplace(option, seen->second);
    } else if (position >= 1) {
      letters.emplace(option, question::OptionLetter(static_cast<size_t>(position - 1)));
    }
  }
  return letters;
}

// Renders a stored answer for the proctor. Unparsable JSON and empty text show NoAnswer. Text
// answers are quoted and cut to DisplayRunes. Choice answers are a single nonzero id or an array
// of ids; ids without a letter are dropped, and letters are sorted and deduplicated. Example: [12,
// 7, 12] with 7→"A" and 12→"C" shows "A, C".
std::string displayValue(std::string_view questionType, std::string_view value, bool flagged,
                         const std::map<int64_t, std::string>& letters) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(value, ec, {}, json::ParseOptions());
  if (ec) return appendFlag(std::string(NoAnswer), flagged);

  if (questionType == "short_answer" || questionType == "essay") {
    if (!v.is_string() || v.as_string().empty()) return appendFlag(std::string(NoAnswer), flagged);
    std::string_view s(v.as_string().data(), v.as_string().size());
    std::string shown(text::CutRunes(s, DisplayRunes));
    if (shown.size() < s.size()) shown += "…";
    return appendFlag(text::Quote(shown), flagged);
  }

  std::vector<int64_t> ids;
  int64_t one = 0;
  // An integer 0 is not taken as an option id; since it is not an array either, it ends as
  // NoAnswer.
  if (json::AsInt(v, one) && one != 0) {
    ids.push_back(one);
  } else if (v.is_array()) {
    for (const auto& e : v.as_array()) {
      int64_t id = 0;
      if (json::AsInt(e, id)) ids.push_back(id);
    }
  }
  std::vector<std::string> shown;
  for (int64_t id : ids) {
    auto it = letters.find(id);
    if (it != letters.end()) shown.push_back(it->second);
  }
  if (shown.empty()) return appendFlag(std::string(NoAnswer), flagged);
  std::sort(shown.begin(), shown.end());
  shown.erase(std::unique(shown.begin(), shown.end()), shown.end());
  std::string out;
  for (const auto& l : shown) {
    if (!out.empty()) out += ", ";
    out += l;
  }
  return appendFlag(std::move(out), flagged);
}

void LateItem::WriteJSON(JsonWriter& w) const {
  w.beginObject()
      .field("id", id)
      .field("participant_no", participantNo)
      .field("name", name)
      .field("room_id", roomId)
      .field("exam_id", examId)
      .field("room_name", roomName)
      .field("number", number)
      .field("late_value", lateValue)
      .field("current", current)
      .field("received_at", receivedAt)
      .field("ends_at", endsAt)
      .field("after_finish", afterFinish)
      .field("old_device", oldDevice)
      .endObject();
}

// Both queries run in one snapshot and keep only the newest waiting answer per attempt and
// question (rn = 1 under NewestFirst). Exams whose grades are locked are left out, because
// deciding them would fail with ErrGradesLocked.
Result<std::vector<LateItem>> ListLate(db::DB& db) {
  return db.Snapshot([&](db::Conn& c) -> Result<std::vector<LateItem>> {
    const std::string logs = "SELECT " + std::string(WaitingColumns) +
                             " FROM (SELECT lp.*, ROW_NUMBER() OVER (PARTITION BY lp.attempt_id, lp.question_id ORDER BY " +
                             std::string(NewestFirst) + ") AS rn FROM late_pending lp) w " + std::string(WaitingJoins) +
                             " WHERE w.rn = 1 AND e.grades_locked_at IS NULL";
    const std::string merges =
        "SELECT " + std::string(WaitingColumns) +
        " FROM (SELECT pm.*, ROW_NUMBER() OVER (PARTITION BY pm.attempt_id, pm.question_id ORDER BY " +
        std::string(NewestFirst) + ") AS rn FROM pending_merges pm WHERE pm.late = 1 AND pm.decision IS NULL) w " +
        std::string(WaitingJoins) + " WHERE w.rn = 1 AND e.grades_locked_at IS NULL";
    auto fromLog = readAllWaiting(c, logs);
    if (!fromLog) return Fail(fromLog.error());
    auto fromOld = readAllWaiting(c, merges);
    if (!fromOld) return Fail(fromOld.error());

    attemptOrders orders(c);
    std::vector<LateItem> out;
    auto add = [&](const Waiting& w, bool oldDevice) -> Status {
      auto number = numberOf(orders, w.attemptId, w.questionId, oldDevice ? 0 : w.position);
      if (!number) return Fail(number.error());
      auto letters = orders.Letters(w.attemptId, w.questionId);
      if (!letters) return Fail(letters.error());
      LateItem it;
      // Old-device ids are negated here; DecideLate and ResolveLateIDs negate them back to
      // pending_merges ids.
      it.id = oldDevice ? -w.id : w.id;
      it.participantNo = w.participantNo;
      it.name = w.name;
      it.roomId = w.roomId;
      it.examId = w.examId;
      it.roomName = w.roomName;
      it.number = *number;
      it.lateValue = displayValue(w.type, w.value, w.flagged, *letters);
      it.current = w.official ? displayValue(w.type, *w.official, w.officialFlagged, *letters) : std::string(NoAnswer);
      it.receivedAt = w.receivedAt;
      it.endsAt = w.endsAt;
      // True when the attempt finished before its deadline, so the answer is late because the
      // attempt had closed rather than because time ran out.
      it.afterFinish = w.status == "finished" && w.receivedAt < w.endsAt;
      it.oldDevice = oldDevice;
      out.push_back(std::move(it));
      return {};
    };
    for (const auto& w : *fromLog) {
      if (auto s = add(w, false); !s) return Fail(s.error());
    }
    for (const auto& w : *fromOld) {
      if (auto s = add(w, true); !s) return Fail(s.error());
    }
    // A stable sort, so entries tied on room, participant and number keep log entries ahead of
    // old-device ones.
    std::stable_sort(out.begin(), out.end(), [](const LateItem& a, const LateItem& b) {
      if (a.roomName != b.roomName) return a.roomName < b.roomName;
      if (a.participantNo != b.participantNo) return a.participantNo < b.participantNo;
      return a.number < b.number;
    });
    return out;
  });
}

// For each signed id, reports its attempt, exam, participant and room (0 when the student has
// none), keeping the input order. An id with no row comes back with found unset instead of failing
// the call; only other database errors fail it.
Result<std::vector<LateOwner>> ResolveLateIDs(db::DB& db, std::span<const int64_t> ids) {
  return db.Read([&](db::Conn& c) -> Result<std::vector<LateOwner>> {
    std::vector<LateOwner> out;
    out.reserve(ids.size());
    for (int64_t id : ids) {
      LateOwner o;
      o.id = id;
      const std::string_view table = id < 0 ? "pending_merges" : "answer_log";
      auto row = c.QueryRow("SELECT a.id, a.exam_id, s.participant_no, COALESCE(s.room_id, 0) FROM " +
                                std::string(table) +
                                " w JOIN attempts a ON a.id = w.attempt_id JOIN students s ON s.id = a.student_id"
                                " WHERE w.id = ?",
                            id < 0 ? -id : id);
      if (row) {
        o.found = true;
        o.attemptId = row->Int(0);
        o.examId = row->Int(1);
        o.participantNo = row->Text(2);
        o.roomId = row->Int(3);
      } else if (!Is(row.error(), db::ErrNoRows)) {
        return Fail(row.error());
      }
      out.push_back(std::move(o));
    }
    return out;
  });
}

// Id 0 is ignored, and answers already decided or superseded are skipped. When nothing was decided
// the call fails with ErrNoLatePending. Attempts are collected in a set so each is regraded once
// after all decisions, then every decision is audited together. Returns how many answers were
// decided.
Result<int64_t> DecideLate(db::DB& db, std::string_view actor, std::span<const int64_t> ids, bool accept,
                           int64_t now) {
  return db.Write([&](db::Conn& tx) -> Result<int64_t> {
    attemptOrders orders(tx);
    std::vector<Decided> decided;
    std::set<int64_t> regrade;
    for (int64_t id : ids) {
      if (id == 0) continue;
      Decided d;
      auto done = id < 0 ? decideLateOldDevice(tx, orders, actor, -id, accept, now, d, regrade)
                         : decideLateLog(tx, orders, actor, id, accept, now, d, regrade);
      if (!done) return Fail(done.error());
      if (*done) decided.push_back(std::move(d));
    }
    if (decided.empty()) return Fail(ErrNoLatePending);
    if (auto s = regradeAll(tx, regrade, now); !s) return Fail(s.error());
    const std::string_view action =
        accept ? "siswa.terima_jawaban_terlambat" : "siswa.tolak_jawaban_terlambat";
    if (auto s = auditDecisions(tx, actor, action, decided, now); !s) return Fail(s.error());
    return static_cast<int64_t>(decided.size());
  });
}

}  // namespace tavi::answer
