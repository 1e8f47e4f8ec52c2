/*
 * Ends attempts and issues their receipts. Finish runs in one grouped write: it checks that the
 * answer log holds the device's last numbered answer, counts the non-null answers, stores a fresh
 * receipt code and grades the attempt, and it returns a stored receipt unchanged on a repeat.
 * FindReceipt looks a receipt up by the normalised form of a typed code. CloseExpired, which the
 * job from CloseExpiredJob runs, reads the late tolerance first, then times out and grades each
 * overdue attempt in its own savepoint. LateTolerance is read by the closing, by the settings view
 * and by SetLateTolerance, which refuses any change while an attempt is in progress.
 */
#include "exam/finish.h"

#include <fmt/core.h>

#include "audit/audit.h"
#include "base/log.h"
#include "base/random.h"
#include "base/text.h"
#include "grading/grading.h"

namespace tavi::exam {

void Receipt::WriteJSON(JsonWriter& j) const {
  j.beginObject().field("code", code).field("finished_at", finishedAt).field("answered", answered);
  j.field("total", total).endObject();
}

void ReceiptInfo::WriteJSON(JsonWriter& j) const {
  j.beginObject().field("code", code).field("participant_no", participantNo).field("name", name);
  j.field("class_name", className).field("exam_title", examTitle).field("status", status);
  j.field("finished_at", finishedAt).field("answered", answered).field("total", total);
  j.field("server_seq", serverSeq).endObject();
}

void LateToleranceInfo::WriteJSON(JsonWriter& j) const {
  j.beginObject().field("seconds", seconds).field("default", DefaultLateToleranceSeconds);
  j.field("min", MinLateToleranceSeconds).field("max", MaxLateToleranceSeconds);
  // "custom" follows the effective value alone, so a stored 300 reports true and the default 200
  // reports false.
  j.field("custom", seconds != DefaultLateToleranceSeconds).field("working", working).endObject();
}

void AttemptState::WriteJSON(JsonWriter& j) const {
  j.beginObject().field("ends_at", endsAt).field("status", status).field("locked", locked);
  j.field("lock_after_ms", lockAfterMs);
  // A zero count is left out of the object, not sent as 0.
  if (oldDeviceWaiting > 0) j.field("old_device_waiting", oldDeviceWaiting);
  j.endObject();
}

std::string NewReceiptCode() {
  std::string code = random::SecureString(ReceiptAlphabet, ReceiptSymbols);
  // Inserting at ReceiptSymbols / 2 = 4 turns eight symbols into nine characters, for example
  // "ABCDEFGH" into "ABCD-EFGH".
  code.insert(ReceiptSymbols / 2, "-");
  return code;
}

std::string NormalizeReceiptCode(std::string_view typed) {
  std::string kept;
  // The text is walked rune by rune so that a multi-byte character is kept or dropped whole, never
  // split.
  for (size_t i = 0; i < typed.size();) {
    size_t len = 0;
    const char32_t r = text::DecodeRune(typed.substr(i), len);
    if (!text::IsSpace(r) && r != U'-') kept.append(typed.substr(i, len));
    i += len;
  }
  std::string code = text::ToUpper(kept);
  // Only a result of exactly eight bytes gets the dash back: "abcd efgh" becomes "ABCDEFGH" and
  // then "ABCD-EFGH". A seven-symbol entry stays without a dash, so it cannot match a code written
  // by Finish.
  if (code.size() == ReceiptSymbols) code.insert(ReceiptSymbols / 2, "-");
  return code;
}

namespace {

// How often a finish draws a fresh code when the one drawn is taken. With 31^8 codes a clash is
// already rare; drawing again spares the student a failed finish when one happens.
constexpr int ReceiptDraws = 3;

}  // namespace

Result<Receipt> Finish(db::DB& db, int64_t studentId, int64_t attemptId, int64_t lastClientSeq, int64_t now) {
  // Grouped: when a whole room presses "Selesai" at the bell, one disk flush commits many finishes.
  return db.WriteGrouped([&](db::Conn& tx) -> Result<Receipt> {
    auto a = tx.QueryRow(R"(SELECT a.status, a.receipt_code, a.finished_at, a.receipt_answered,
                                   (SELECT COUNT(*) FROM exam_questions q WHERE q.exam_id = a.exam_id)
                            FROM attempts a WHERE a.id = ? AND a.student_id = ?)",
                         attemptId, studentId);
    // A missing row also covers an attempt that belongs to another student, because the query
    // filters on both ids.
    if (!a) return Fail(Is(a.error(), db::ErrNoRows) ? Error(ErrAttemptNotFound) : a.error());
    const std::string status = a->Text(0);
    const std::optional<std::string> stored = a->OptText(1);
    const std::optional<int64_t> storedFinishedAt = a->OptInt(2);
    const int64_t storedAnswered = a->Int(3);
    const int64_t total = a->Int(4);
    // A non-empty stored code means the attempt was already finished. The stored count and time
    // are returned, so a retry gets the same receipt even if answers changed since.
    if (stored && !stored->empty()) {
      return Receipt{*stored, storedFinishedAt.value_or(0), storedAnswered, total};
    }

    auto seqs = tx.QueryRow(
        "SELECT COALESCE(MAX(client_seq), 0), COALESCE(MAX(server_seq), 0) FROM answer_log WHERE attempt_id = ?",
        attemptId);
    if (!seqs) return Fail(seqs.error());
    const int64_t maxClient = seqs->Int(0), maxServer = seqs->Int(1);
    // The device's highest sequence number must already be in the log. If the device sent up to 12
    // but the log holds only 10, the finish is refused. A lastClientSeq of 0 always passes.
    if (maxClient < lastClientSeq) return Fail(ErrNotSynced);

    // A cleared answer is stored as the JSON literal null and counts as unanswered.
    auto answered =
        tx.QueryInt("SELECT COUNT(*) FROM answers WHERE attempt_id = ? AND TRIM(value) != 'null'", attemptId);
    if (!answered) return Fail(answered.error());

    // An attempt already closed by time or by a proctor keeps the moment it was closed.
    const int64_t finishedAt = status == "in_progress" ? now : storedFinishedAt.value_or(now);
    Receipt receipt{"", finishedAt, answered->value_or(0), total};
    // A uniqueness error is taken as a code clash and a new code is drawn. Any other error, or a
    // third clash, fails the whole finish.
    for (int draw = 1;; ++draw) {
      receipt.code = NewReceiptCode();
      // The CASE leaves a 'timed_out' or other closed status as it is, and still writes the
      // receipt fields.
      auto s = tx.Run(R"(UPDATE attempts
                         SET status = CASE status WHEN 'in_progress' THEN 'finished' ELSE status END,
                             finished_at = ?, receipt_code = ?, receipt_answered = ?, receipt_server_seq = ?
                         WHERE id = ?)",
                      finishedAt, receipt.code, receipt.answered, maxServer, attemptId);
      if (s) break;
      if (!db::IsUnique(s.error()) || draw == ReceiptDraws) return Fail(s.error());
    }
    // Grading runs in the same transaction, so a grading error rolls back the status change and
    // the receipt code too.
    if (auto g = grading::GradeAttempt(tx, attemptId, now); !g) return Fail(Wrap(g.error(), "menilai"));
    return receipt;
  });
}

Result<ReceiptInfo> FindReceipt(db::DB& db, std::string_view code) {
  // The code is normalised before the query because codes are stored with the dash after the
  // fourth symbol.
  const std::string normal = NormalizeReceiptCode(code);
  return db.Read([&](db::Conn& c) -> Result<ReceiptInfo> {
    auto row = c.QueryRow(R"(SELECT a.receipt_code, s.participant_no, s.name, s.class_name, e.title, a.status,
                                    a.finished_at, a.receipt_answered, a.receipt_server_seq,
                                    (SELECT COUNT(*) FROM exam_questions q WHERE q.exam_id = a.exam_id)
                             FROM attempts a
                             JOIN students s ON s.id = a.student_id
                             JOIN exams e ON e.id = a.exam_id
                             WHERE a.receipt_code = ?)",
                          normal);
    if (!row) return Fail(Is(row.error(), db::ErrNoRows) ? Error(ErrReceiptNotFound) : row.error());
    ReceiptInfo r;
    r.code = row->Text(0);
    r.participantNo = row->Text(1);
    r.name = row->Text(2);
    r.className = row->Text(3);
    r.examTitle = row->Text(4);
    r.status = row->Text(5);
    r.finishedAt = row->Int(6);
    r.answered = row->Int(7);
    r.serverSeq = row->Int(8);
    r.total = row->Int(9);
    return r;
  });
}

Result<CloseOutcome> CloseExpired(db::DB& db, int64_t now) {
  // The tolerance is read in its own read before the write begins. The write then uses that value.
  auto tolerance = db.Read([](db::Conn& c) { return LateTolerance(c); });
  if (!tolerance) return Fail(tolerance.error());
  // The tolerance is in seconds and ends_at in milliseconds. With 200 s and now = 1,000,000 the
  // cutoff is 800,000: an attempt ending at 799,999 is closed, one ending at 800,000 is not yet.
  const int64_t cutoff = now - *tolerance * 1000;
  return db.Write([&](db::Conn& tx) -> Result<CloseOutcome> {
    std::vector<int64_t> due;
    {
      auto st = tx.Prepare("SELECT id FROM attempts WHERE status = 'in_progress' AND ends_at < ? ORDER BY id", cutoff);
      if (!st) return Fail(st.error());
      if (auto s = st->Each([&](const db::Stmt& row) { due.push_back(row.Int(0)); }); !s) {
        return Fail(s.error());
      }
    }
    CloseOutcome out;
    for (const int64_t id : due) {
      // One attempt that cannot be graded (a broken key, a damaged row) must not keep every other
      // overdue attempt open: its own savepoint undoes only its part.
      auto s = tx.Savepoint([&](db::Conn& c) -> Status {
        // finished_at is set to the deadline, not to now, however late the job runs.
        if (auto u = c.Run("UPDATE attempts SET status = 'timed_out', finished_at = ends_at WHERE id = ?", id); !u) {
          return u;
        }
        if (auto g = grading::GradeAttempt(c, id, now); !g) return Fail(Wrap(g.error(), "menilai"));
        return {};
      });
      if (s) {
        ++out.closed;
      } else {
        // A failed attempt stays 'in_progress' and is reported. The outer write still commits the
        // attempts that closed.
        out.failed.push_back({id, s.error()});
      }
    }
    return out;
  });
}

system::Job CloseExpiredJob(db::DB& db) {
  // The failure log is shared by every run of the job, so it outlives each single call. db is
  // captured by reference and must outlive the job.
  auto failures = std::make_shared<system::FailureLog>(std::string(CloseFailureLine));
  return system::Job{[&db, failures](int64_t now) -> Result<int64_t> {
                       auto out = CloseExpired(db, now);
                       if (!out) return Fail(out.error());
                       for (const auto& line : failures->Lines(out->failed, now)) log::Line(line);
                       // The job reports the number closed. The two format strings are its success
                       // and failure messages.
                       return out->closed;
                     },
                     "{} attempt ditutup karena waktu habis", "gagal menutup attempt yang waktunya habis: {}"};
}

Result<int64_t> LateTolerance(db::Conn& c) {
  auto v = c.QueryText("SELECT value FROM app_settings WHERE key = ?", LateToleranceKey);
  if (!v) return Fail(v.error());
  // No row gives the default.
  if (!*v) return DefaultLateToleranceSeconds;
  long long seconds = 0;
  const std::string_view t = **v;
  // Whole numbers only: a sign or anything else counts as no setting at all.
  const bool digits = !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
  if (!digits || !text::ParseInt(t, seconds)) return DefaultLateToleranceSeconds;
  return seconds;
}

Result<LateToleranceInfo> GetLateToleranceInfo(db::DB& db) {
  return db.Read([](db::Conn& c) -> Result<LateToleranceInfo> {
    LateToleranceInfo info;
    auto seconds = LateTolerance(c);
    if (!seconds) return Fail(seconds.error());
    info.seconds = *seconds;
    auto working = c.QueryInt("SELECT COUNT(*) FROM attempts WHERE status = 'in_progress'");
    if (!working) return Fail(working.error());
    info.working = working->value_or(0);
    return info;
  });
}

Result<int64_t> SetLateTolerance(db::DB& db, std::string_view actor, int64_t seconds, int64_t now) {
  if (seconds < MinLateToleranceSeconds || seconds > MaxLateToleranceSeconds) {
    return Fail(InvalidExamError("Toleransi harus 60–600 detik."));
  }
  return db.Write([&](db::Conn& tx) -> Result<int64_t> {
    // Any in-progress attempt of any exam blocks the change.
    auto working = tx.QueryInt("SELECT EXISTS (SELECT 1 FROM attempts WHERE status = 'in_progress')");
    if (!working) return Fail(working.error());
    if (working->value_or(0) != 0) return Fail(ErrAttemptsRunning);
    auto old = LateTolerance(tx);
    if (!old) return Fail(old.error());
    // An unchanged value writes nothing and leaves no audit entry.
    if (*old == seconds) return seconds;
    // The default is stored as the absence of the row, which LateTolerance reads back as the
    // default.
    Status s = seconds == DefaultLateToleranceSeconds
                   ? tx.Run("DELETE FROM app_settings WHERE key = ?", LateToleranceKey)
                   : tx.Run("INSERT OR REPLACE INTO app_settings (key, value) VALUES (?, ?)", LateToleranceKey,
                            std::to_string(seconds));
    if (!s) return Fail(s.error());
    audit::Details d{{"detik_lama", *old}, {"detik_baru", seconds}};
    if (auto a = audit::Log(tx, actor, "sistem.toleransi_terlambat", "toleransi terlambat", d, now); !a) {
      return Fail(a.error());
    }
    return seconds;
  });
}

Result<AttemptState> GetAttemptState(db::DB& db, int64_t studentId, int64_t attemptId) {
  return db.Read([&](db::Conn& c) -> Result<AttemptState> {
    // Counting distinct question ids makes several undecided merges for one question count once.
    auto row = c.QueryRow(R"(SELECT a.ends_at, a.status, a.locked_at IS NOT NULL, e.lock_after_seconds,
                                    (SELECT COUNT(DISTINCT m.question_id) FROM pending_merges m
                                      WHERE m.attempt_id = a.id AND m.decision IS NULL)
                             FROM attempts a JOIN exams e ON e.id = a.exam_id
                             WHERE a.id = ? AND a.student_id = ?)",
                          attemptId, studentId);
    if (!row) return Fail(Is(row.error(), db::ErrNoRows) ? Error(ErrAttemptNotFound) : row.error());
    // lock_after_seconds is turned into milliseconds. A stored 0 stays 0, which the exam settings
    // treat as never locking.
    return AttemptState{row->Int(0), row->Text(1), row->Bool(2), row->Int(3) * 1000, row->Int(4)};
  });
}

}  // namespace tavi::exam
