/*
 * Stores, changes, lists and deletes bank questions and their options through the db layer.
 * Creation cleans every input first, then inserts the whole batch inside one write, tagging any
 * failure with its 0-based row as a RowError payload. An update checks owner, type and options
 * against a first read, then reads the question again inside the write before rewriting it and its
 * options. When KeyText of the old and new key differ, it queues the exams' finished attempts for
 * regrading and writes an audit row. Deletion checks owner and DeleteBlocker per id, skipping with
 * reasons, and the Write* functions shape the JSON responses.
 */
#include "question/question.h"

#include <algorithm>
#include <set>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <fmt/core.h>

#include "audit/audit.h"
#include "base/text.h"
#include "question/shared.h"

namespace tavi::question {

namespace {

// Upper bound on the hashes InlineHashes finds in a question's body and option texts together; 20
// pass, 21 fail.
constexpr int maxInlineImages = 20;

// A list of names as the blocker reasons show it: three at most, then how many more.
std::string nameList(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size() && i < 3; ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  // Five names give the first three joined by commas, then this suffix carrying the remaining
  // count, 2. Three or fewer names add no suffix, and an empty list yields an empty string.
  if (names.size() > 3) out += fmt::format(" dan {} lainnya", names.size() - 3);
  return out;
}

// What a change of a question needs to know of the stored one, read inside the transaction that
// makes the change.
struct Stored {
  std::string type;
  std::string format;
  std::string createdBy;
  std::vector<EditOption> options;
  std::vector<std::string> answers;
  bool ignoreCase = true;
  bool ignoreSpaces = true;
  double maxScore = 1;
  bool answered = false;
};

// A missing or empty answer_key decodes to an empty list rather than an error. Anything else must
// parse as a JSON array whose elements are all strings. A parse failure reports the parser's
// message with the question id. A non-array, or any one non-string element, rejects the whole key.
Result<std::vector<std::string>> decodeAnswers(int64_t id, const std::optional<std::string>& key) {
  std::vector<std::string> out;
  if (!key || key->empty()) return out;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*key, ec);
  if (ec || !v.is_array()) {
    return Fail(Errorf("answer_key soal {} rusak: {}", id, ec ? ec.message() : std::string("bukan daftar")));
  }
  for (const auto& e : v.as_array()) {
    if (!e.is_string()) return Fail(Errorf("answer_key soal {} rusak: {}", id, "isi bukan teks"));
    out.emplace_back(e.as_string());
  }
  return out;
}

// Used twice by UpdateQuestion: once in a read for early rejection, and again inside the write. A
// missing question row becomes ErrNotFound, while every other database error passes through
// unchanged.
Result<Stored> loadStored(db::Conn& c, int64_t id) {
  auto row = c.QueryRow(
      "SELECT type, text_format, created_by, answer_key, ignore_case, ignore_spaces, max_score FROM questions WHERE id = ?",
      id);
  if (!row) return Fail(Is(row.error(), db::ErrNoRows) ? Error(ErrNotFound) : row.error());
  Stored s;
  s.type = row->Text(0);
  s.format = row->Text(1);
  s.createdBy = row->Text(2);
  auto answers = decodeAnswers(id, row->OptText(3));
  if (!answers) return Fail(answers.error());
  s.answers = std::move(*answers);
  s.ignoreCase = row->Bool(4);
  s.ignoreSpaces = row->Bool(5);
  s.maxScore = row->Real(6);
  // Options come in position order, so checkOptions, rewriteOptions and KeyText all see them as
  // the teacher ordered them.
  auto opts = c.Prepare("SELECT id, body, is_correct FROM options WHERE question_id = ? ORDER BY position", id);
  if (!opts) return Fail(opts.error());
  if (auto e = opts->Each([&](const db::Stmt& r) { s.options.push_back({r.Int(0), r.Text(1), r.Bool(2)}); }); !e) {
    return Fail(e.error());
  }
  auto answered = c.QueryInt("SELECT EXISTS (SELECT 1 FROM answer_log WHERE question_id = ?)", id);
  if (!answered) return Fail(answered.error());
  // EXISTS yields 0 or 1; only answer_log is consulted here, unlike DeleteBlocker, which also
  // looks at answers.
  s.answered = answered->value_or(0) != 0;
  return s;
}

// Only TypeShort questions keep their accepted answers in answer_key, as a JSON array of strings
// that decodeAnswers can read back. Every other type returns nullopt here.
std::optional<std::string> answerKeyJson(const QuestionInput& in) {
  if (in.type != TypeShort) return std::nullopt;
  return boost::json::serialize(boost::json::value_from(in.answers));
}

// An empty imageHash means the question has no image and gives an empty id. A hash with no media
// row is a validation error, so a stored media_id always comes from an existing row at write time.
Result<std::optional<int64_t>> mediaId(db::Conn& c, const QuestionInput& in) {
  if (in.imageHash.empty()) return std::optional<int64_t>{};
  auto id = c.QueryInt("SELECT id FROM media WHERE hash = ?", in.imageHash);
  if (!id) return Fail(id.error());
  if (!*id) return Fail(Invalid("Gambar tidak ditemukan di server. Unggah ulang gambarnya."));
  return *id;
}

// Inline images are only looked for in rich text; plain text may mention anything.
Status checkInlineImages(db::Conn& c, std::string_view format, const QuestionInput& in) {
  // Any format other than "rich", including the "plain" default, skips both the count limit and
  // the existence check.
  if (format != "rich") return {};
  std::vector<std::string> texts{in.body};
  for (const auto& o : in.options) texts.push_back(o.body);
  // The body and all option bodies are scanned together, so the limit applies to the question as a
  // whole, not to each text.
  const auto hashes = InlineHashes(texts);
  if (hashes.size() > static_cast<size_t>(maxInlineImages)) {
    return Fail(Invalid(fmt::format("Gambar di dalam teks terlalu banyak (maks. {} per soal).", maxInlineImages)));
  }
  // Every found hash needs a media row; the first missing one fails the whole question.
  for (const auto& h : hashes) {
    auto id = c.QueryInt("SELECT id FROM media WHERE hash = ?", h);
    if (!id) return Fail(id.error());
    if (!*id) return Fail(Invalid("Ada gambar di dalam teks yang tidak ditemukan di server. Unggah ulang gambarnya."));
  }
  return {};
}

// Runs inside the caller's transaction. It resolves the main image, checks inline images, inserts
// the question row, then inserts its options with positions 1..n in input order, where position 1
// is shown as A.
Result<int64_t> insertQuestion(db::Conn& tx, std::string_view creator, const QuestionInput& in, int64_t now) {
  auto media = mediaId(tx, in);
  if (!media) return Fail(media.error());
  // Create defaults an empty format to "plain"; update instead keeps the stored format.
  const std::string format = in.format.empty() ? "plain" : in.format;
  if (auto s = checkInlineImages(tx, format, in); !s) return Fail(s.error());
  auto s = tx.Run(R"(INSERT INTO questions (type, body, text_format, subject, class_name, category, created_by,
                       answer_key, ignore_case, ignore_spaces, rubric, max_score, media_id, created_at, updated_at)
                     VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?))",
                  in.type, in.body, format, in.subject, in.className, in.category, creator, answerKeyJson(in),
                  in.ignoreCase, in.ignoreSpaces, in.rubric, in.maxScore, *media, now, now);
  if (!s) return Fail(s.error());
  // Read straight after the question insert, before the option inserts create rows of their own.
  const int64_t id = tx.LastInsertId();
  for (size_t i = 0; i < in.options.size(); ++i) {
    if (auto o = tx.Run("INSERT INTO options (question_id, position, body, is_correct) VALUES (?, ?, ?, ?)", id,
                        static_cast<int64_t>(i + 1), in.options[i].body, in.options[i].correct);
        !o) {
      return Fail(o.error());
    }
  }
  return id;
}

// Keeps the cause's identity and text and adds the 0-based row, so a batch caller can point at the
// failing input.
Error rowError(const Error& cause, size_t index) {
  return cause.withPayload(RowError{static_cast<int64_t>(index)});
}

// The option set of an answered question may not change: same count, every option named by id.
Status checkOptions(const Stored& stored, const QuestionInput& in) {
  // Ids of the options currently stored for this question.
  std::set<int64_t> ids;
  for (const auto& o : stored.options) ids.insert(o.id);
  // An id named twice would fold two input options into one row and leave the question with
  // fewer options than the teacher saw.
  std::set<int64_t> named;
  for (const auto& o : in.options) {
    // Id 0 marks a new option. A non-zero id must belong to this question and may appear only
    // once: with stored ids {7, 8}, input ids [7, 7] fail on the second 7.
    if (o.id != 0 && (!ids.contains(o.id) || !named.insert(o.id).second)) {
      return Fail(Invalid("Pilihan jawaban tidak dikenal. Muat ulang soal ini."));
    }
  }
  // Once answered, the count must match and every stored id must be named. Stored {7, 8, 9} with
  // input [9, 7, 0] has three options but names only two ids, so it is rejected. Input [9, 8, 7]
  // passes as a reorder.
  if (stored.answered) {
    std::set<int64_t> given;
    for (const auto& o : in.options) {
      if (o.id != 0) given.insert(o.id);
    }
    if (in.options.size() != stored.options.size() || given.size() != ids.size()) {
      return Fail(Invalid(
          "Soal ini sudah dijawab siswa, jadi pilihan jawaban tidak bisa ditambah atau dihapus. Teks, urutan, dan kunci "
          "tetap bisa diubah."));
    }
  }
  return {};
}

// Kept options are updated by id to positions 1..n, new ones are inserted, and stored options left
// unnamed are deleted last. The caller must have passed checkOptions, so every non-zero id belongs
// to this question.
Status rewriteOptions(db::Conn& tx, int64_t id, const Stored& stored, const QuestionInput& in) {
  // Negated positions first, so that moving options around never trips the unique position.
  if (auto s = tx.Run("UPDATE options SET position = -position WHERE question_id = ?", id); !s) return s;
  std::set<int64_t> kept;
  for (size_t i = 0; i < in.options.size(); ++i) {
    const auto& o = in.options[i];
    const auto pos = static_cast<int64_t>(i + 1);
    Status s;
    if (o.id != 0) {
      kept.insert(o.id);
      // The question_id guard keeps an update from touching another question's option even if an
      // id slipped through.
      s = tx.Run("UPDATE options SET position = ?, body = ?, is_correct = ? WHERE id = ? AND question_id = ?", pos,
                 o.body, o.correct, o.id, id);
    } else {
      s = tx.Run("INSERT INTO options (question_id, position, body, is_correct) VALUES (?, ?, ?, ?)", id, pos, o.body,
                 o.correct);
    }
    if (!s) return s;
  }
  // For an answered question, checkOptions required every stored id to be named, so this loop
  // deletes nothing.
  for (const auto& o : stored.options) {
    if (kept.contains(o.id)) continue;
    if (auto s = tx.Run("DELETE FROM options WHERE id = ?", o.id); !s) return s;
  }
  return {};
}

// Runs a query with one id parameter and collects the first column as text, in the query's own
// order.
Result<std::vector<std::string>> textList(db::Conn& c, std::string_view sql, int64_t id) {
  std::vector<std::string> out;
  auto st = c.Prepare(sql, id);
  if (!st) return Fail(st.error());
  if (auto e = st->Each([&](const db::Stmt& r) { out.push_back(r.Text(0)); }); !e) return Fail(e.error());
  return out;
}

}  // namespace

// One lookup per hash, in the given order; a hash listed twice yields two entries. A missing row
// is skipped, while any other error fails the whole call.
Result<std::vector<ImageRef>> InlineSizes(db::Conn& c, std::span<const std::string> hashes) {
  std::vector<ImageRef> out;
  for (const auto& h : hashes) {
    auto m = c.QueryRow("SELECT width, height FROM media WHERE hash = ?", h);
    if (!m) {
      if (Is(m.error(), db::ErrNoRows)) continue;
      return Fail(m.error());
    }
    out.push_back(ImageRef{h, m->Int(0), m->Int(1)});
  }
  return out;
}

// A batch of one, so it gets the same cleaning, transaction and RowError index 0 as
// CreateQuestions. On success the batch holds exactly one id.
Result<int64_t> CreateQuestion(db::DB& db, std::string_view creator, int64_t now, QuestionInput in) {
  std::vector<QuestionInput> one;
  one.push_back(std::move(in));
  auto ids = CreateQuestions(db, creator, std::move(one), now);
  if (!ids) return Fail(ids.error());
  return ids->front();
}

Result<std::vector<int64_t>> CreateQuestions(db::DB& db, std::string_view creator, std::vector<QuestionInput> in,
                                             int64_t now) {
  // Batch size must be 1..MaxBatch; this is checked before any input is cleaned.
  if (in.empty() || in.size() > static_cast<size_t>(MaxBatch)) {
    return Fail(Invalid(fmt::format("Jumlah soal harus 1–{}.", MaxBatch)));
  }
  // Every input is cleaned before the write starts, so validation failures never reach the
  // database; the first bad input stops the call.
  for (size_t i = 0; i < in.size(); ++i) {
    auto c = Clean(std::move(in[i]));
    if (!c) return Fail(rowError(c.error(), i));
    in[i] = std::move(*c);
  }
  // All inserts share one write. Any failing row returns an error carrying its index, which the
  // header promises leaves no question stored.
  return db.Write([&](db::Conn& tx) -> Result<std::vector<int64_t>> {
    std::vector<int64_t> ids;
    for (size_t i = 0; i < in.size(); ++i) {
      auto id = insertQuestion(tx, creator, in[i], now);
      if (!id) return Fail(rowError(id.error(), i));
      ids.push_back(*id);
    }
    return ids;
  });
}

Result<int64_t> UpdateQuestion(db::DB& db, std::string_view username, bool isAdmin, int64_t id, int64_t now,
                               QuestionInput in) {
  // The first read, outside the write, rejects a wrong owner, a type change or an illegal option
  // change before taking the write lock.
  auto before = db.Read([&](db::Conn& c) { return loadStored(c, id); });
  if (!before) return Fail(before.error());
  if (before->createdBy != username && !isAdmin) return Fail(ErrNotOwner);
  // The type is compared against the raw input, before Clean runs.
  if (in.type != before->type) {
    return Fail(Invalid("Tipe soal tidak bisa diubah. Buat soal baru dengan tipe yang diinginkan."));
  }
  auto cleaned = Clean(std::move(in));
  if (!cleaned) return Fail(cleaned.error());
  const QuestionInput& q = *cleaned;
  // Checked here against the first read, then again inside the write against fresh data.
  if (auto s = checkOptions(*before, q); !s) return Fail(s.error());

  return db.Write([&](db::Conn& tx) -> Result<int64_t> {
    // Read again under the write lock: an answer saved since the first look freezes the options,
    // and the key compared must be the one being replaced.
    auto stored = loadStored(tx, id);
    if (!stored) return Fail(stored.error());
    // Ownership is checked again on the fresh row.
    if (stored->createdBy != username && !isAdmin) return Fail(ErrNotOwner);
    if (auto s = checkOptions(*stored, q); !s) return Fail(s.error());
    auto media = mediaId(tx, q);
    if (!media) return Fail(media.error());
    // An empty format keeps the stored one, which then decides whether inline images are checked.
    const std::string format = q.format.empty() ? stored->format : q.format;
    if (auto s = checkInlineImages(tx, format, q); !s) return Fail(s.error());
    auto s = tx.Run(R"(UPDATE questions SET body = ?, text_format = ?, subject = ?, class_name = ?, category = ?,
                         answer_key = ?, ignore_case = ?, ignore_spaces = ?, rubric = ?, max_score = ?, media_id = ?,
                         updated_at = ?
                       WHERE id = ?)",
                    q.body, format, q.subject, q.className, q.category, answerKeyJson(q), q.ignoreCase,
                    q.ignoreSpaces, q.rubric, q.maxScore, *media, now, id);
    if (!s) return Fail(s.error());
    // Options are rewritten after the question row, inside the same transaction.
    if (auto r = rewriteOptions(tx, id, *stored, q); !r) return Fail(r.error());

    // Both keys are built from the same fields, so a change to text, subject or rubric alone
    // leaves them equal.
    const auto oldKey = KeyText(stored->type, stored->options, stored->answers, stored->ignoreCase, stored->maxScore,
                                stored->ignoreSpaces);
    const auto newKey = KeyText(q.type, q.options, q.answers, q.ignoreCase, q.maxScore, q.ignoreSpaces);
    // An unchanged key returns 0 queued attempts and writes no audit row.
    if (oldKey == newKey) return int64_t{0};
    // Queues every attempt of every exam that uses the question, except attempts still in
    // progress. An attempt already in the queue is left as it is.
    auto queued = tx.Run(R"(INSERT INTO regrade_queue (attempt_id, queued_at)
                            SELECT a.id, ? FROM attempts a JOIN exam_questions eq ON eq.exam_id = a.exam_id
                            WHERE eq.question_id = ? AND a.status <> 'in_progress'
                            ON CONFLICT (attempt_id) DO NOTHING)",
                         now, id);
    if (!queued) return Fail(queued.error());
    // Counts only rows this insert added. With 10 finished attempts of which 3 are already queued,
    // added is 7.
    const int64_t added = tx.Changes();
    auto exams = tx.QueryInt("SELECT COUNT(DISTINCT exam_id) FROM exam_questions WHERE question_id = ?", id);
    if (!exams) return Fail(exams.error());
    audit::Details d{{"kunci_lama", boost::json::value_from(oldKey)},
                     {"kunci_baru", boost::json::value_from(newKey)},
                     {"dipakai_di_ujian", exams->value_or(0)},
                     {"dinilai_ulang", added}};
    if (auto a = audit::Log(tx, username, "soal.ubah_kunci", fmt::format("soal {}", id), d, now); !a) {
      return Fail(a.error());
    }
    return added;
  });
}

// Reasons are checked in a fixed order: exams using the question, then any recorded answer, then
// packages. The first that applies is returned, and an empty string means the question may be
// deleted.
Result<std::string> DeleteBlocker(db::Conn& c, int64_t id) {
  auto exams = textList(c,
                        "SELECT e.title FROM exams e JOIN exam_questions eq ON eq.exam_id = e.id "
                        "WHERE eq.question_id = ? ORDER BY e.title",
                        id);
  if (!exams) return Fail(exams.error());
  if (!exams->empty()) return "dipakai di ujian " + nameList(*exams);
  // The numbered parameter ?1 appears in both EXISTS clauses, so the single bound id serves both,
  // covering answer_log and answers.
  auto answered = c.QueryInt(
      "SELECT EXISTS (SELECT 1 FROM answer_log WHERE question_id = ?1) OR EXISTS (SELECT 1 FROM answers WHERE question_id = ?1)",
      id);
  if (!answered) return Fail(answered.error());
  if (answered->value_or(0) != 0) return std::string("sudah pernah dijawab siswa");
  auto packages = textList(c,
                           "SELECT p.name FROM packages p JOIN package_questions pq ON pq.package_id = p.id "
                           "WHERE pq.question_id = ? ORDER BY p.name",
                           id);
  if (!packages) return Fail(packages.error());
  if (!packages->empty()) return "ada di paket soal " + nameList(*packages) + " (keluarkan dulu dari paket)";
  return std::string();
}

// Every read runs in one snapshot, so the question, its options, usage and regrade counts describe
// the same moment.
Result<EditQuestion> GetForEdit(db::DB& db, int64_t id) {
  return db.Snapshot([&](db::Conn& c) -> Result<EditQuestion> {
    auto row = c.QueryRow(R"(SELECT q.type, q.body, q.text_format, q.subject, q.class_name, q.category, q.answer_key,
                                    q.ignore_case, q.ignore_spaces, q.rubric, q.max_score, q.created_by,
                                    m.hash, m.width, m.height
                             FROM questions q LEFT JOIN media m ON m.id = q.media_id WHERE q.id = ?)",
                          id);
    if (!row) return Fail(Is(row.error(), db::ErrNoRows) ? Error(ErrNotFound) : row.error());
    EditQuestion q;
    q.id = id;
    q.type = row->Text(0);
    q.body = row->Text(1);
    q.format = row->Text(2);
    q.subject = row->Text(3);
    q.className = row->Text(4);
    q.category = row->Text(5);
    auto answers = decodeAnswers(id, row->OptText(6));
    if (!answers) return Fail(answers.error());
    q.answers = std::move(*answers);
    q.ignoreCase = row->Bool(7);
    q.ignoreSpaces = row->Bool(8);
    q.rubric = row->Text(9);
    q.maxScore = row->Real(10);
    q.createdBy = row->Text(11);
    // The LEFT JOIN leaves the hash NULL when the question has no main image, and image then stays
    // empty.
    if (!row->IsNull(12)) q.image = ImageRef{row->Text(12), row->Int(13), row->Int(14)};

    auto opts = c.Prepare("SELECT id, body, is_correct FROM options WHERE question_id = ? ORDER BY position", id);
    if (!opts) return Fail(opts.error());
    if (auto e = opts->Each([&](const db::Stmt& r) { q.options.push_back({r.Int(0), r.Text(1), r.Bool(2)}); }); !e) {
      return Fail(e.error());
    }
    // Inline image sizes come from the body and all option texts; hashes without a media row are
    // simply left out.
    std::vector<std::string> texts{q.body};
    for (const auto& o : q.options) texts.push_back(o.body);
    auto images = InlineSizes(c, InlineHashes(texts));
    if (!images) return Fail(images.error());
    q.images = std::move(*images);
    auto used = c.QueryInt("SELECT COUNT(DISTINCT exam_id) FROM exam_questions WHERE question_id = ?", id);
    if (!used) return Fail(used.error());
    q.usedIn = used->value_or(0);
    auto answered = c.QueryInt("SELECT EXISTS (SELECT 1 FROM answer_log WHERE question_id = ?)", id);
    if (!answered) return Fail(answered.error());
    q.answered = answered->value_or(0) != 0;
    auto blocker = DeleteBlocker(c, id);
    if (!blocker) return Fail(blocker.error());
    q.deleteBlocked = std::move(*blocker);
    // Gives the finished attempts a key change would queue, their distinct exams, and how many of
    // those attempts belong to exams whose grades are locked. IFNULL turns the NULL that SUM gives
    // over no rows into 0.
    auto regrade = c.QueryRow(R"(SELECT COUNT(*), COUNT(DISTINCT a.exam_id),
                                        IFNULL(SUM(e.grades_locked_at IS NOT NULL), 0)
                                 FROM attempts a JOIN exam_questions eq ON eq.exam_id = a.exam_id
                                 JOIN exams e ON e.id = a.exam_id
                                 WHERE eq.question_id = ? AND a.status <> 'in_progress')",
                              id);
    if (!regrade) return Fail(regrade.error());
    q.regradeAttempts = regrade->Int(0);
    q.regradeExams = regrade->Int(1);
    q.regradeLocked = regrade->Int(2);
    return q;
  });
}

// One query gives every question with option and exam counts from subqueries. Rows are ordered by
// the later of updated_at and created_at, ties by higher id first.
Result<std::vector<BankItem>> ListBank(db::DB& db) {
  return db.Read([&](db::Conn& c) -> Result<std::vector<BankItem>> {
    std::vector<BankItem> out;
    auto st = c.Prepare(R"(SELECT q.id, q.type, q.body, q.subject, q.class_name, q.category, q.created_by,
                                  q.media_id IS NOT NULL,
                                  (SELECT COUNT(*) FROM options o WHERE o.question_id = q.id),
                                  (SELECT COUNT(DISTINCT eq.exam_id) FROM exam_questions eq WHERE eq.question_id = q.id),
                                  MAX(q.updated_at, q.created_at) AS changed, q.max_score, q.text_format
                           FROM questions q ORDER BY changed DESC, q.id DESC)");
    if (!st) return Fail(st.error());
    auto e = st->Each([&](const db::Stmt& r) {
      // The body is shortened to 200 characters by CutBody, and the computed change time fills
      // updatedAt.
      out.push_back(BankItem{r.Int(0), r.Text(1), CutBody(r.Text(2), 200), r.Text(3), r.Text(4), r.Text(5), r.Text(6),
                             r.Bool(7), r.Int(8), r.Int(9), r.Int(10), r.Real(11), r.Text(12)});
    });
    if (!e) return Fail(e.error());
    return out;
  });
}

// Drops non-positive and repeated ids, keeping the first-seen order: [3, 0, 3, 5, -1] becomes [3,
// 5]. An empty result, or more than MaxBulkIds ids, is a validation error.
Result<std::vector<int64_t>> BulkIds(std::span<const int64_t> ids) {
  std::vector<int64_t> out;
  std::set<int64_t> seen;
  for (int64_t id : ids) {
    if (id > 0 && seen.insert(id).second) out.push_back(id);
  }
  if (out.empty()) return Fail(Invalid("Pilih minimal satu soal."));
  if (out.size() > static_cast<size_t>(MaxBulkIds)) {
    return Fail(Invalid(fmt::format("Maksimal {} soal sekaligus.", MaxBulkIds)));
  }
  return out;
}

// A missing question yields a reason string rather than an error, so bulk callers skip it. Admins
// pass for any existing question.
Result<std::string> OwnerReason(db::Conn& c, std::string_view username, bool isAdmin, int64_t id) {
  auto by = c.QueryText("SELECT created_by FROM questions WHERE id = ?", id);
  if (!by) return Fail(by.error());
  if (!*by) return std::string("tidak ditemukan (mungkin sudah dihapus)");
  if (!isAdmin && **by != username) return "milik " + **by + " (hanya pembuat atau admin)";
  return std::string();
}

// For each id it checks ownership, then DeleteBlocker, then deletes. A skipped id does not stop
// the loop, but any database error aborts the whole call.
Result<BulkResult> DeleteInTx(db::Conn& tx, std::string_view username, bool isAdmin, std::span<const int64_t> ids,
                              std::string_view folder, int64_t now) {
  BulkResult res;
  std::vector<int64_t> deleted;
  std::vector<std::string> snippets;
  for (int64_t id : ids) {
    auto owner = OwnerReason(tx, username, isAdmin, id);
    if (!owner) return Fail(owner.error());
    if (!owner->empty()) {
      res.skipped.push_back({id, *owner});
      continue;
    }
    auto blocker = DeleteBlocker(tx, id);
    if (!blocker) return Fail(blocker.error());
    if (!blocker->empty()) {
      res.skipped.push_back({id, *blocker});
      continue;
    }
    auto body = tx.QueryText("SELECT body FROM questions WHERE id = ?", id);
    if (!body) return Fail(body.error());
    if (auto s = tx.Run("DELETE FROM questions WHERE id = ?", id); !s) return Fail(s.error());
    deleted.push_back(id);
    // Only the first five deleted bodies are kept for the audit row, each with whitespace
    // collapsed and cut to 40 characters.
    if (snippets.size() < 5) snippets.push_back(CutBody(text::CollapseSpace(body->value_or("")), 40));
  }
  res.done = static_cast<int64_t>(deleted.size());
  // When nothing was deleted, no audit row is written and only the skips are returned.
  if (deleted.empty()) return res;
  audit::Details d{{"id", boost::json::value_from(deleted)},
                   {"cuplikan", boost::json::value_from(snippets)},
                   {"dilewati", static_cast<int64_t>(res.skipped.size())}};
  if (!folder.empty()) d["folder"] = folder;
  if (auto a = audit::Log(tx, username, "soal.hapus", fmt::format("{} soal", deleted.size()), d, now); !a) {
    return Fail(a.error());
  }
  return res;
}

Result<BulkResult> DeleteQuestions(db::DB& db, std::string_view username, bool isAdmin, std::span<const int64_t> ids,
                                   int64_t now) {
  auto clean = BulkIds(ids);
  if (!clean) return Fail(clean.error());
  // The plain delete passes an empty folder, so its audit row has no folder field.
  return db.Write([&](db::Conn& tx) { return DeleteInTx(tx, username, isAdmin, *clean, "", now); });
}

void WriteEditQuestion(JsonWriter& w, const EditQuestion& q) {
  w.beginObject()
      .field("id", q.id)
      .field("type", q.type)
      .field("body", q.body)
      .field("format", q.format)
      .field("subject", q.subject)
      .field("class_name", q.className)
      .field("category", q.category)
      .key("image");
  // A question without a main image writes null for "image" rather than omitting the key.
  if (q.image) {
    WriteImage(w, *q.image);
  } else {
    w.null();
  }
  w.key("images").beginArray();
  for (const auto& i : q.images) WriteImage(w, i);
  w.endArray().key("options").beginArray();
  for (const auto& o : q.options) {
    w.beginObject().field("id", o.id).field("body", o.body).field("correct", o.correct).endObject();
  }
  w.endArray().key("answers").beginArray();
  for (const auto& a : q.answers) w.value(a);
  w.endArray()
      .field("ignore_case", q.ignoreCase)
      .field("ignore_spaces", q.ignoreSpaces)
      .field("rubric", q.rubric)
      .field("max_score", q.maxScore)
      .field("created_by", q.createdBy)
      .field("used_in", q.usedIn)
      .field("answered", q.answered)
      .field("can_edit", q.canEdit)
      .field("delete_blocked", q.deleteBlocked)
      .field("regrade_attempts", q.regradeAttempts)
      .field("regrade_exams", q.regradeExams)
      .field("regrade_locked", q.regradeLocked)
      .endObject();
}

void WriteBankItems(JsonWriter& w, std::span<const BankItem> items) {
  w.beginArray();
  for (const auto& b : items) {
    w.beginObject()
        .field("id", b.id)
        .field("type", b.type)
        .field("body", b.body)
        .field("subject", b.subject)
        .field("class_name", b.className)
        .field("category", b.category)
        .field("created_by", b.createdBy)
        .field("has_image", b.hasImage)
        .field("options", b.options)
        .field("used_in", b.usedIn)
        .field("updated_at", b.updatedAt)
        .field("max_score", b.maxScore)
        .field("format", b.format)
        .endObject();
  }
  w.endArray();
}

void WriteBulkResult(JsonWriter& w, const BulkResult& r) {
  w.beginObject().field("done", r.done).key("skipped").beginArray();
  // Each skipped id is written with the reason from OwnerReason or DeleteBlocker.
  for (const auto& s : r.skipped) w.beginObject().field("id", s.id).field("reason", s.reason).endObject();
  w.endArray().endObject();
}

}  // namespace tavi::question
