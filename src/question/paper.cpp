/*
 * Builds a student's question paper and the question and option order of an attempt, then writes
 * them as JSON. readHead loads the attempt's exam, seed and shuffle switches, and readQuestions
 * loads the exam's questions and options in position order. arrange then applies the seed-based
 * Shuffle, and it must run after readQuestions because it renumbers the questions. PaperForAttempt
 * and OrderForAttempt both go through arrange, so numbers and letters match between them.
 * MediaManifest collects each image an exam can show once, and the Write functions serialise the
 * results.
 */
#include "question/paper.h"
#include "question/shared.h"

#include <set>
#include <unordered_map>

namespace tavi::question {

namespace {

// What decides an attempt's order: its exam, seed and the exam's two shuffle switches.
struct AttemptHead {
  int64_t examId = 0;
  std::string status;
  std::string title;
  uint64_t seed = 0;
  bool shuffleQuestions = false;
  bool shuffleOptions = false;
};

// studentId 0: any owner (the order lookup of answers and reports, which have checked ownership
// or act for staff).
Result<AttemptHead> readHead(db::Conn& c, int64_t studentId, int64_t attemptId) {
  // With studentId 0 the `?2 = 0` test switches off the ownership filter. A missing attempt and
  // another student's attempt both give ErrNoRows, so both become ErrAttemptNotOwned and look the
  // same to the caller.
  auto r = c.QueryRow(R"(SELECT a.exam_id, a.status, e.title, a.seed, e.shuffle_questions, e.shuffle_options
                         FROM attempts a JOIN exams e ON e.id = a.exam_id
                         WHERE a.id = ?1 AND (?2 = 0 OR a.student_id = ?2))",
                      attemptId, studentId);
  if (!r) {
    if (Is(r.error(), db::ErrNoRows)) return Fail(ErrAttemptNotOwned);
    return Fail(r.error());
  }
  AttemptHead h;
  h.examId = r->Int(0);
  h.status = r->Text(1);
  h.title = r->Text(2);
  // The seed is stored as a signed integer, and this conversion to uint64_t keeps its bit pattern,
  // so negative stored seeds are valid keys.
  h.seed = static_cast<uint64_t>(r->Int(3));
  h.shuffleQuestions = r->Bool(4);
  h.shuffleOptions = r->Bool(5);
  return h;
}

// The exam's questions in position order with their options in position order. With `texts`
// false only ids and types are read (the order needs nothing else).
Result<std::vector<PaperQuestion>> readQuestions(db::Conn& c, int64_t examId, bool texts) {
  std::vector<PaperQuestion> qs;
  // Maps a question id to its index in qs so that option rows can be attached later. The indices
  // stay valid because qs is only ever appended to.
  std::unordered_map<int64_t, size_t> at;
  auto st = c.Prepare(R"(SELECT q.id, q.type, q.body, q.text_format, m.hash, m.width, m.height
                         FROM exam_questions eq
                         JOIN questions q ON q.id = eq.question_id
                         LEFT JOIN media m ON m.id = q.media_id
                         WHERE eq.exam_id = ?
                         ORDER BY eq.position)",
                      examId);
  if (!st) return Fail(st.error());
  auto each = st->Each([&](const db::Stmt& r) {
    PaperQuestion q;
    q.id = r.Int(0);
    q.type = r.Text(1);
    if (texts) {
      q.body = r.Text(2);
      q.format = r.Text(3);
      if (!r.IsNull(4)) q.image = ImageRef{r.Text(4), r.Int(5), r.Int(6)};
    }
    // The first numbering follows position order; arrange renumbers only when questions are
    // shuffled.
    q.number = static_cast<int64_t>(qs.size()) + 1;
    at.emplace(q.id, qs.size());
    qs.push_back(std::move(q));
  });
  if (!each) return Fail(each.error());

  auto opts = c.Prepare(R"(SELECT o.question_id, o.id, o.body
                           FROM options o JOIN exam_questions eq ON eq.question_id = o.question_id
                           WHERE eq.exam_id = ?
                           ORDER BY eq.position, o.position)",
                        examId);
  if (!opts) return Fail(opts.error());
  each = opts->Each([&](const db::Stmt& r) {
    auto it = at.find(r.Int(0));
    // Skips option rows whose question was not among those read.
    if (it == at.end()) return;
    // With texts false the option body stays empty, because the order depends on ids alone.
    qs[it->second].options.push_back(PaperOption{r.Int(1), texts ? r.Text(2) : std::string()});
  });
  if (!each) return Fail(each.error());
  return qs;
}

// The one place that decides the order, so that the paper and OrderForAttempt cannot disagree.
// True/false keeps its two options as written: "Benar" first reads naturally, and shuffling two
// options hides nothing.
void arrange(std::vector<PaperQuestion>& qs, const AttemptHead& h) {
  if (h.shuffleQuestions) {
    Shuffle(qs, h.seed, [](const PaperQuestion& q) { return q.id; });
    // Shuffle moves the questions but not their numbers, so the numbers are reset to 1..n in the
    // new order.
    for (size_t i = 0; i < qs.size(); ++i) qs[i].number = static_cast<int64_t>(i) + 1;
  }
  if (h.shuffleOptions) {
    for (auto& q : qs) {
      if (q.type == "true_false") continue;
      // Every question uses the same seed, but each key also depends on the option's own id, so
      // questions with different options get unrelated orders.
      Shuffle(q.options, h.seed, [](const PaperOption& o) { return o.id; });
    }
  }
}

// Gives the body first, then each option body in order, as input to InlineHashes; this order
// decides what "first appearance" of an inline image means.
std::vector<std::string> textsOf(const PaperQuestion& q) {
  std::vector<std::string> texts;
  texts.reserve(q.options.size() + 1);
  texts.push_back(q.body);
  for (const auto& o : q.options) texts.push_back(o.body);
  return texts;
}

}  // namespace

void WriteImage(JsonWriter& w, const ImageRef& img) {
  w.beginObject().field("hash", img.hash).field("width", img.width).field("height", img.height).endObject();
}

uint64_t ShuffleKey(uint64_t seed, int64_t id) {
  uint64_t z = seed ^ (static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

std::string OptionLetter(size_t i) {
  std::string s;
  // Counts in base 26 with no zero digit. For i=0, n=1 gives "A". For i=25, n=26 gives "Z". For
  // i=26, n=27 first gives 'A' from (27-1)%26=0, then n=(27-1)/26=1 puts another 'A' in front,
  // giving "AA".
  for (size_t n = i + 1; n > 0; n = (n - 1) / 26) s.insert(s.begin(), static_cast<char>('A' + (n - 1) % 26));
  return s;
}

Result<Paper> PaperForAttempt(db::DB& db, int64_t studentId, int64_t attemptId) {
  // Rejects ids of zero or below before readHead runs, because readHead treats 0 as "any owner"
  // and would skip the ownership check.
  if (studentId <= 0) return Fail(ErrAttemptNotOwned);
  // One snapshot: a package edit committed between the question and option reads cannot mix two
  // versions of the paper.
  return db.Snapshot([&](db::Conn& c) -> Result<Paper> {
    auto head = readHead(c, studentId, attemptId);
    if (!head) return Fail(head.error());
    // Any status other than in_progress, such as finished or timed out, stops the paper from being
    // handed out.
    if (head->status != "in_progress") return Fail(ErrAttemptOver);
    auto qs = readQuestions(c, head->examId, true);
    if (!qs) return Fail(qs.error());
    for (auto& q : *qs) {
      // Only rich questions are searched for inline images. Plain ones keep an empty images list,
      // so WritePaper leaves out their "images" key.
      if (q.format != "rich") continue;
      auto images = InlineSizes(c, InlineHashes(textsOf(q)));
      if (!images) return Fail(images.error());
      q.images = std::move(*images);
    }
    // Runs after the images are attached, so each image list moves with its question when the
    // order changes.
    arrange(*qs, *head);
    return Paper{attemptId, head->title, std::move(*qs)};
  });
}

Result<AttemptOrder> OrderForAttempt(db::Conn& c, int64_t attemptId) {
  // Passes studentId 0, so there is no ownership check here; callers must have checked ownership
  // already or be acting for staff.
  auto head = readHead(c, 0, attemptId);
  if (!head) return Fail(head.error());
  auto qs = readQuestions(c, head->examId, false);
  if (!qs) return Fail(qs.error());
  arrange(*qs, *head);
  AttemptOrder order;
  for (const auto& q : *qs) {
    order.numbers.emplace(q.id, q.number);
    for (size_t i = 0; i < q.options.size(); ++i) order.letters.emplace(q.options[i].id, OptionLetter(i));
  }
  return order;
}

Result<AttemptOrder> OrderForAttempt(db::DB& db, int64_t attemptId) {
  // Runs the Conn form inside one snapshot, so the head and question reads see the same version of
  // the exam.
  return db.Snapshot([&](db::Conn& c) { return OrderForAttempt(c, attemptId); });
}

Result<std::vector<ManifestImage>> MediaManifest(db::DB& db, int64_t examId) {
  return db.Snapshot([&](db::Conn& c) -> Result<std::vector<ManifestImage>> {
    std::vector<ManifestImage> out;
    // Holds every hash already listed, so an image that is both attached and inline appears only
    // once.
    std::set<std::string> seen;
    auto st = c.Prepare(R"(SELECT m.hash, m.size, m.width, m.height
                           FROM exam_questions eq
                           JOIN questions q ON q.id = eq.question_id
                           JOIN media m ON m.id = q.media_id
                           WHERE eq.exam_id = ?
                           GROUP BY m.id
                           ORDER BY MIN(eq.position), m.id)",
                        examId);
    if (!st) return Fail(st.error());
    auto each = st->Each([&](const db::Stmt& r) {
      out.push_back(ManifestImage{r.Text(0), r.Int(1), r.Int(2), r.Int(3)});
      seen.insert(out.back().hash);
    });
    if (!each) return Fail(each.error());

    auto qs = readQuestions(c, examId, true);
    if (!qs) return Fail(qs.error());
    std::vector<std::string> inlineOnly;
    for (const auto& q : *qs) {
      if (q.format != "rich") continue;
      for (auto& h : InlineHashes(textsOf(q))) {
        // insert().second is true only for a hash not seen before, which keeps each inline hash
        // once and in order of first appearance.
        if (seen.insert(h).second) inlineOnly.push_back(std::move(h));
      }
    }
    for (const auto& h : inlineOnly) {
      // Looks up each inline-only hash with its own query.
      auto r = c.QueryRow("SELECT size, width, height FROM media WHERE hash = ?", h);
      if (!r) {
        // A reference to an image that is gone: the text keeps it, the browser cannot preload it.
        if (Is(r.error(), db::ErrNoRows)) continue;
        return Fail(r.error());
      }
      out.push_back(ManifestImage{h, r->Int(0), r->Int(1), r->Int(2)});
    }
    return out;
  });
}

void WritePaper(JsonWriter& w, const Paper& p) {
  w.beginObject().field("attempt_id", p.attemptId).field("exam_title", p.examTitle).key("questions").beginArray();
  for (const auto& q : p.questions) {
    w.beginObject()
        .field("id", q.id)
        .field("number", q.number)
        .field("type", q.type)
        .field("body", q.body)
        .field("format", q.format)
        .key("image");
    if (q.image) {
      WriteImage(w, *q.image);
    } else {
      // The "image" key is always present and is null when the question has no attached image.
      w.null();
    }
    w.key("options").beginArray();
    for (const auto& o : q.options) w.beginObject().field("id", o.id).field("body", o.body).endObject();
    w.endArray();
    // The "images" key is written only when the question has inline images, so clients must treat
    // it as optional.
    if (!q.images.empty()) {
      w.key("images").beginArray();
      for (const auto& img : q.images) WriteImage(w, img);
      w.endArray();
    }
    w.endObject();
  }
  w.endArray().endObject();
}

void WriteManifest(JsonWriter& w, int64_t examId, std::span<const ManifestImage> images) {
  int64_t total = 0;
  w.beginObject().field("exam_id", examId).key("images").beginArray();
  for (const auto& m : images) {
    w.beginObject()
        .field("hash", m.hash)
        .field("size", m.size)
        .field("width", m.width)
        .field("height", m.height)
        .endObject();
    // total_size adds up the sizes of the listed images, each counted once because MediaManifest
    // already removed duplicates.
    total += m.size;
  }
  w.endArray().field("total_size", total).endObject();
}

}  // namespace tavi::question
