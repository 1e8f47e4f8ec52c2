#include "answer/answers.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/core.h>

#include "base/invariant.h"
#include "base/json_read.h"
#include "base/text.h"
#include "exam/finish.h"

namespace tavi::answer {

namespace {

constexpr std::string_view StatusInProgress = "in_progress";
constexpr std::string_view DecidedByLock = "sistem (nilai dikunci)";

Error invalid(std::string detail) {
  return Error(ErrInvalidAnswers, std::string(ErrInvalidAnswers.text) + ": " + detail);
}

// ---- reading values out of the body as the exact bytes the device sent ----
//
// The body has been parsed as JSON before these run, so the text is known to be well formed and
// skipping over a value needs no checks beyond finding where it ends.

bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipWs(std::string_view s, size_t i) {
  while (i < s.size() && isWs(s[i])) ++i;
  return i;
}

// `i` at an opening quote; the index after the closing one.
size_t skipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// `i` at the first byte of a value; the index after its last byte.
size_t skipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != ']' && s[i] != '}' && !isWs(s[i])) ++i;
  return i;
}

struct Member {
  std::string key;
  std::string_view raw;
};

// The members of the object starting at `i` (nullopt when no object starts there).
std::optional<std::vector<Member>> membersAt(std::string_view s, size_t i) {
  i = skipWs(s, i);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  std::vector<Member> out;
  i = skipWs(s, i + 1);
  if (i < s.size() && s[i] == '}') return out;
  while (i < s.size() && s[i] == '"') {
    const size_t keyEnd = skipString(s, i);
    boost::system::error_code ec;
    auto key = boost::json::parse(s.substr(i, keyEnd - i), ec);
    if (ec || !key.is_string()) return std::nullopt;
    i = skipWs(s, keyEnd);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    i = skipWs(s, i + 1);
    const size_t end = skipValue(s, i);
    out.push_back({std::string(key.get_string()), s.substr(i, end - i)});
    i = skipWs(s, end);
    if (i < s.size() && s[i] == ',') {
      i = skipWs(s, i + 1);
      continue;
    }
    break;
  }
  return out;
}

// The elements of the array `raw` (nullopt when it is not an array).
std::optional<std::vector<std::string_view>> elementsOf(std::string_view raw) {
  size_t i = skipWs(raw, 0);
  if (i >= raw.size() || raw[i] != '[') return std::nullopt;
  std::vector<std::string_view> out;
  i = skipWs(raw, i + 1);
  if (i < raw.size() && raw[i] == ']') return out;
  while (i < raw.size()) {
    const size_t end = skipValue(raw, i);
    out.push_back(raw.substr(i, end - i));
    i = skipWs(raw, end);
    if (i < raw.size() && raw[i] == ',') {
      i = skipWs(raw, i + 1);
      continue;
    }
    break;
  }
  return out;
}

// The member named `key` as request bodies are read everywhere: an exact match first, else the
// first one equal under case folding.
const Member* find(const std::vector<Member>& ms, std::string_view key) {
  for (const auto& m : ms) {
    if (m.key == key) return &m;
  }
  for (const auto& m : ms) {
    if (text::EqualFold(m.key, key)) return &m;
  }
  return nullptr;
}

// An integer member: untouched when missing or null, false when of another type.
bool intMember(const std::vector<Member>& ms, std::string_view key, int64_t& out) {
  const Member* m = find(ms, key);
  if (m == nullptr) return true;
  boost::system::error_code ec;
  auto v = boost::json::parse(m->raw, ec);
  if (ec) return false;
  if (v.is_null()) return true;
  return json::AsInt(v, out);
}

bool boolMember(const std::vector<Member>& ms, std::string_view key, bool& out) {
  const Member* m = find(ms, key);
  if (m == nullptr) return true;
  boost::system::error_code ec;
  auto v = boost::json::parse(m->raw, ec);
  if (ec) return false;
  if (v.is_null()) return true;
  if (!v.is_bool()) return false;
  out = v.get_bool();
  return true;
}

// ---- the batch ----

Status validate(std::span<const Item> items) {
  if (items.empty() || items.size() > MaxBatchItems) {
    return Fail(invalid(fmt::format("jumlah jawaban harus 1–{}", MaxBatchItems)));
  }
  for (const auto& it : items) {
    bool ok = it.clientSeq > 0 && !it.value.empty() && it.value.size() <= MaxValueBytes;
    if (ok) {
      boost::system::error_code ec;
      (void)boost::json::parse(it.value, ec, {}, json::ParseOptions());
      ok = !ec;
    }
    if (!ok) return Fail(invalid(fmt::format("soal {}", it.questionId)));
  }
  return {};
}

Error notInExam(int64_t questionId) { return invalid(fmt::format("soal {} bukan bagian dari ujian ini", questionId)); }

Result<std::unordered_set<int64_t>> examQuestions(db::Conn& tx, int64_t examId) {
  std::unordered_set<int64_t> out;
  auto st = tx.Prepare("SELECT question_id FROM exam_questions WHERE exam_id = ?", examId);
  if (!st) return Fail(st.error());
  if (auto s = st->Each([&](const db::Stmt& r) { out.insert(r.Int(0)); }); !s) return Fail(s.error());
  return out;
}

// Late when past the deadline plus tolerance, or when the attempt no longer runs.
Result<bool> isLate(db::Conn& tx, int64_t endsAt, std::string_view status, int64_t now) {
  auto tol = LateToleranceMillis(tx);
  if (!tol) return Fail(tol.error());
  return endsAt + *tol < now || status != StatusInProgress;
}

// The old-device path on an open transaction.
Result<SaveResult> mergeIn(db::Conn& tx, int64_t studentId, int64_t sessionVersion, int64_t attemptId,
                           std::span<const Item> items, int64_t now) {
  auto a = tx.QueryRow(R"(SELECT a.exam_id, e.grades_locked_at IS NOT NULL, a.ends_at, a.status
                          FROM attempts a JOIN exams e ON e.id = a.exam_id
                          WHERE a.id = ? AND a.student_id = ?)",
                       attemptId, studentId);
  if (!a) return Fail(Is(a.error(), db::ErrNoRows) ? Error(ErrAttemptNotFound) : a.error());
  const int64_t examId = a->Int(0);
  const bool locked = a->Bool(1);
  auto late = isLate(tx, a->Int(2), a->Text(3), now);
  if (!late) return Fail(late.error());
  auto questions = examQuestions(tx, examId);
  if (!questions) return Fail(questions.error());

  auto logged = tx.Prepare(R"(SELECT server_seq FROM answer_log
                              WHERE attempt_id = ? AND question_id = ? AND client_seq = ? AND session_version = ?
                              ORDER BY id LIMIT 1)");
  if (!logged) return Fail(logged.error());
  auto file = tx.Prepare(R"(INSERT INTO pending_merges
                              (attempt_id, question_id, value, flagged, client_seq, session_version, received_at, late,
                               decision, decided_by, decided_at)
                            VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
                            ON CONFLICT (attempt_id, question_id, client_seq, session_version) DO NOTHING)");
  if (!file) return Fail(file.error());

  SaveResult out;
  out.moved = true;
  for (const auto& it : items) {
    if (!questions->contains(it.questionId)) return Fail(notInExam(it.questionId));
    // An item this device sent under this same session was logged before the move; only its
    // acknowledgement got lost. It is already in the record, and filing it again would put a
    // copy of it before the proctor as if it were new.
    logged->Reset();
    logged->Bind(attemptId, it.questionId, it.clientSeq, sessionVersion);
    auto row = logged->Step();
    if (!row) return Fail(row.error());
    if (*row) {
      out.acks.push_back({it.questionId, it.clientSeq, logged->Int(0)});
      continue;
    }
    file->Reset();
    file->Bind(attemptId, it.questionId, it.value, it.flagged, it.clientSeq, sessionVersion, now, *late);
    if (locked) {
      file->Bind("abaikan", DecidedByLock, now);
    } else {
      file->Bind(nullptr, nullptr, nullptr);
    }
    if (auto s = file->Run(); !s) return Fail(s.error());
    out.acks.push_back({it.questionId, it.clientSeq, 0});
  }
  return out;
}

// The highest server number in the attempt's log (0 when it holds none, or when the query fails).
int64_t lastLogged(db::Conn& tx, int64_t attemptId) {
  auto n = tx.QueryInt("SELECT IFNULL(MAX(server_seq), 0) FROM answer_log WHERE attempt_id = ?", attemptId);
  return n && *n ? **n : 0;
}

}  // namespace

Result<std::vector<Item>> DecodeBatch(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed) return Fail(invalid("isi permintaan bukan JSON"));
  if (!parsed->is_object()) return Fail(invalid("isi permintaan bukan objek"));
  auto top = membersAt(body, 0);
  if (!top) return Fail(invalid("isi permintaan bukan objek"));
  std::vector<Item> out;
  const Member* list = find(*top, "answers");
  if (list == nullptr || list->raw == "null") return out;
  auto elements = elementsOf(list->raw);
  if (!elements) return Fail(invalid("answers bukan daftar"));
  out.reserve(elements->size());
  for (std::string_view e : *elements) {
    auto ms = membersAt(e, 0);
    if (!ms) return Fail(invalid("jawaban bukan objek"));
    Item it;
    if (!intMember(*ms, "question_id", it.questionId) || !intMember(*ms, "client_seq", it.clientSeq) ||
        !boolMember(*ms, "flagged", it.flagged)) {
      return Fail(invalid(fmt::format("soal {}", it.questionId)));
    }
    if (const Member* v = find(*ms, "value")) it.value = std::string(v->raw);
    out.push_back(std::move(it));
  }
  return out;
}

void WriteAcks(JsonWriter& w, std::span<const Ack> acks) {
  w.beginArray();
  for (const auto& a : acks) {
    w.beginObject()
        .field("question_id", a.questionId)
        .field("client_seq", a.clientSeq)
        .field("server_seq", a.serverSeq)
        .endObject();
  }
  w.endArray();
}

void Saved::WriteJSON(JsonWriter& w) const {
  w.beginObject().key("answers").beginArray();
  for (const auto& a : answers) {
    w.beginObject().field("question_id", a.questionId).key("value").raw(a.value);
    w.field("flagged", a.flagged).field("client_seq", a.clientSeq).field("server_seq", a.serverSeq).endObject();
  }
  w.endArray().field("last_client_seq", lastClientSeq).endObject();
}

Result<int64_t> LateToleranceMillis(db::Conn& conn) {
  // The closing job reads the same setting through the same reader: an answer is late exactly
  // when the attempt would have been closed.
  auto seconds = exam::LateTolerance(conn);
  if (!seconds) return Fail(seconds.error());
  // An absurdly large setting means "never late", not an overflow.
  constexpr int64_t kMaxSeconds = 1'000'000'000'000LL;
  return std::min(*seconds, kMaxSeconds) * 1000;
}

Result<SaveResult> Save(db::DB& db, int64_t studentId, int64_t sessionVersion, int64_t attemptId,
                        std::span<const Item> items, int64_t now) {
  if (auto s = validate(items); !s) return Fail(s.error());
  return db.WriteGrouped([&](db::Conn& tx) -> Result<SaveResult> {
    auto a = tx.QueryRow(R"(SELECT a.exam_id, a.last_server_seq, a.ends_at, a.status,
                                   e.grades_locked_at IS NOT NULL, s.session_version
                            FROM attempts a
                            JOIN exams e ON e.id = a.exam_id
                            JOIN students s ON s.id = a.student_id
                            WHERE a.id = ? AND a.student_id = ?)",
                         attemptId, studentId);
    if (!a) return Fail(Is(a.error(), db::ErrNoRows) ? Error(ErrAttemptNotFound) : a.error());
    // Moved between authentication and this transaction: the old-device path, still in this one
    // transaction (nothing has been written yet).
    if (a->Int(5) != sessionVersion) return mergeIn(tx, studentId, sessionVersion, attemptId, items, now);

    const int64_t examId = a->Int(0);
    int64_t counter = a->Int(1);
    const bool locked = a->Bool(4);
    auto lateBatch = isLate(tx, a->Int(2), a->Text(3), now);
    if (!lateBatch) return Fail(lateBatch.error());
    const bool late = *lateBatch || locked;
    auto questions = examQuestions(tx, examId);
    if (!questions) return Fail(questions.error());

    auto dup = tx.Prepare(R"(SELECT server_seq FROM answer_log
                             WHERE attempt_id = ? AND question_id = ? AND client_seq = ?
                             ORDER BY id LIMIT 1)");
    if (!dup) return Fail(dup.error());
    auto log = tx.Prepare(R"(INSERT INTO answer_log
                               (attempt_id, question_id, value, flagged, client_seq, server_seq, session_version,
                                late, received_at)
                             VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?))");
    if (!log) return Fail(log.error());
    auto official = tx.Prepare(R"(INSERT INTO answers
                                    (attempt_id, question_id, value, flagged, client_seq, server_seq, updated_at)
                                  VALUES (?, ?, ?, ?, ?, ?, ?)
                                  ON CONFLICT (attempt_id, question_id) DO UPDATE SET
                                    value = excluded.value, flagged = excluded.flagged,
                                    client_seq = excluded.client_seq, server_seq = excluded.server_seq,
                                    updated_at = excluded.updated_at
                                  WHERE excluded.client_seq > answers.client_seq)");
    if (!official) return Fail(official.error());

    // Server numbers of an attempt only grow: its counter is at least every number its log holds,
    // so this batch cannot hand out one already given.
    TAVI_INVARIANT(counter >= lastLogged(tx, attemptId), "nomor server jawaban tertinggal dari log");
    SaveResult out;
    const int64_t first = counter;
    for (const auto& it : items) {
      dup->Reset();
      dup->Bind(attemptId, it.questionId, it.clientSeq);
      auto row = dup->Step();
      if (!row) return Fail(row.error());
      if (*row) {
        out.acks.push_back({it.questionId, it.clientSeq, dup->Int(0)});
        continue;
      }
      if (!questions->contains(it.questionId)) return Fail(notInExam(it.questionId));
      ++counter;
      log->Reset();
      log->Bind(attemptId, it.questionId, it.value, it.flagged, it.clientSeq, counter, sessionVersion, late, now);
      if (auto s = log->Run(); !s) return Fail(s.error());
      out.acks.push_back({it.questionId, it.clientSeq, counter});
      if (late) continue;
      official->Reset();
      official->Bind(attemptId, it.questionId, it.value, it.flagged, it.clientSeq, counter, now);
      if (auto s = official->Run(); !s) return Fail(s.error());
    }
    if (counter != first) {
      if (auto s = tx.Run("UPDATE attempts SET last_server_seq = ? WHERE id = ?", counter, attemptId); !s) {
        return Fail(s.error());
      }
    }
    return out;
  });
}

Result<SaveResult> SaveForMerge(db::DB& db, int64_t studentId, int64_t sessionVersion, int64_t attemptId,
                                std::span<const Item> items, int64_t now) {
  if (auto s = validate(items); !s) return Fail(s.error());
  return db.WriteGrouped([&](db::Conn& tx) { return mergeIn(tx, studentId, sessionVersion, attemptId, items, now); });
}

Result<Saved> ForAttempt(db::DB& db, int64_t studentId, int64_t attemptId) {
  return db.Snapshot([&](db::Conn& c) -> Result<Saved> {
    auto mine = c.QueryInt("SELECT 1 FROM attempts WHERE id = ? AND student_id = ?", attemptId, studentId);
    if (!mine) return Fail(mine.error());
    if (!*mine) return Fail(ErrAttemptNotFound);
    Saved out;
    auto last = c.QueryInt("SELECT COALESCE(MAX(client_seq), 0) FROM answer_log WHERE attempt_id = ?", attemptId);
    if (!last) return Fail(last.error());
    out.lastClientSeq = last->value_or(0);
    auto st = c.Prepare(R"(SELECT question_id, value, flagged, client_seq, server_seq FROM answers
                           WHERE attempt_id = ? ORDER BY question_id)",
                        attemptId);
    if (!st) return Fail(st.error());
    auto s = st->Each([&](const db::Stmt& r) {
      out.answers.push_back({r.Int(0), r.Text(1), r.Bool(2), r.Int(3), r.Int(4)});
    });
    if (!s) return Fail(s.error());
    return out;
  });
}

}  // namespace tavi::answer
