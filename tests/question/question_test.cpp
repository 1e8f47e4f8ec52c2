// The question bank against a real database: cleaning per type, batches that store all or
// nothing, edits with the ownership rule and the frozen option set of answered questions, key
// changes that queue regrading, deletion with skipped items, and the bank list.
#include "question/question.h"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "support/db_test.h"

namespace tavi::question {
namespace {

// Builds an input with subject IPS and no class or category. Each EditOption is {id, body,
// correct}, and id 0 stands for a new option.
QuestionInput choice(std::string type, std::vector<EditOption> options, std::string body = "Ibu kota?") {
  QuestionInput in;
  in.type = std::move(type);
  in.body = std::move(body);
  in.subject = "IPS";
  in.options = std::move(options);
  return in;
}

// Three options with the first as the key. Tests change single fields of it to reach one rule at a
// time.
QuestionInput single(std::string body = "Ibu kota?") {
  return choice(std::string(TypeSingle), {{0, "Jakarta", true}, {0, "Bandung", false}, {0, "Medan", false}},
                std::move(body));
}

// 64 copies of one letter have the shape of an image hash. Lower-case hex letters pass the format
// check, while 'A' fails it (see the bad image hash case). A well-formed hash still needs a media
// row to be saved.
std::string hashOf(char c) { return std::string(64, c); }

// Returns "" when Clean accepts the input. Otherwise it also checks that the refusal is ErrInvalid
// and returns the message, so a table can compare messages directly.
std::string cleanError(const QuestionInput& in) {
  auto r = Clean(in);
  if (r) return "";
  EXPECT_TRUE(Is(r.error(), ErrInvalid)) << r.error().text();
  return r.error().text();
}

TEST(CleanTest, MessagesPerType) {
  auto tooMany = single();
  // single() has three options, so four more make seven, one over the limit of six. The next
  // input, with three more, reaches exactly six and passes.
  for (int i = 0; i < 4; ++i) tooMany.options.push_back({0, "X" + std::to_string(i), false});  // seven
  auto six = single();
  for (int i = 0; i < 3; ++i) six.options.push_back({0, "X" + std::to_string(i), false});
  // A body of one space and a subject of only a no-break space both count as blank. Both messages
  // are then joined after one "Belum lengkap:" prefix.
  auto blankAll = choice(std::string(TypeMultiple), {{0, "a", true}, {0, "b", false}}, " ");
  blankAll.subject = "\u00a0";
  auto twoKeys = single();
  twoKeys.options[1].correct = true;
  auto noKey = choice(std::string(TypeMultiple), {{0, "a", false}, {0, "b", false}});
  auto blankOption = single();
  blankOption.options[1].body = " ";
  // The essay maximum score must lie within 1–100: 0.5 fails and 100 passes.
  auto essay = [](double score) {
    QuestionInput in;
    in.type = std::string(TypeEssay);
    in.body = "Jelaskan.";
    in.subject = "IPA";
    in.maxScore = score;
    return in;
  };
  // With ignoreCase, " jakarta" equals "Jakarta" after trimming and lower-casing, so the second
  // answer is a duplicate of the first. With case kept, both are distinct and pass.
  auto shortAnswers = [](std::vector<std::string> answers, bool ignoreCase) {
    QuestionInput in;
    in.type = std::string(TypeShort);
    in.body = "Ibu kota?";
    in.subject = "IPS";
    in.answers = std::move(answers);
    in.ignoreCase = ignoreCase;
    return in;
  };
  auto badHash = single();
  badHash.imageHash = hashOf('A');
  auto badFormat = single();
  badFormat.format = "html";
  auto longCategory = single();
  longCategory.category = std::string(101, 'k');
  auto unknownType = single();
  unknownType.type = "matching";
  // A true/false question must have exactly two options, so a third is refused rather than
  // dropped.
  auto tfThree = choice(std::string(TypeTrueFalse), {{0, "Ya", true}, {0, "Tidak", false}, {0, "Mungkin", false}});
  // 5001 characters is one over the body limit of 5000.
  auto longBody = single(std::string(5001, 'x'));

  struct Case {
    const char* name;
    QuestionInput in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"six options", six, ""},
      {"seven options", tooMany, "Pilihan jawaban harus 2–6."},
      {"body and subject blank", blankAll, "Belum lengkap: Teks soal belum diisi. Mapel belum diisi."},
      {"two keys", twoKeys, "Pilih tepat satu kunci jawaban."},
      {"multiple without key", noKey, "Pilih minimal satu kunci jawaban."},
      {"blank option", blankOption, "Pilihan B belum diisi."},
      {"essay 0.5", essay(0.5), "Skor maksimal esai harus 1–100."},
      {"essay 100", essay(100), ""},
      {"short duplicate", shortAnswers({"Jakarta", " jakarta"}, true), "Jawaban benar ke-2 sama dengan ke-1."},
      {"short case kept", shortAnswers({"Jakarta", " jakarta"}, false), ""},
      {"short blank", shortAnswers({"Jakarta", " "}, false), "Jawaban benar ke-2 belum diisi."},
      {"short none", shortAnswers({}, false), "Jawaban benar harus 1–10."},
      {"bad image hash", badHash, "Gambar tidak valid. Unggah ulang gambarnya."},
      {"bad format", badFormat, "Format teks soal tidak dikenal."},
      {"long category", longCategory, "Kategori terlalu panjang (maks. 100 karakter)."},
      {"unknown type", unknownType, "Tipe soal ini belum bisa dibuat di editor."},
      {"true/false three", tfThree, "Soal benar/salah harus punya dua pilihan: Benar dan Salah."},
      {"long body", longBody, "Teks soal terlalu panjang (maks. 5000 karakter)."},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanError(c.in), c.want) << c.name;
}

TEST(CleanTest, NormalisesPerType) {
  // The true/false option texts are replaced by fixed labels whatever was typed, and the key stays
  // on the second option.
  auto tf = Clean(choice(std::string(TypeTrueFalse), {{0, "Ya", false}, {0, "Tidak", true}}));
  ASSERT_TRUE(tf) << tf.error().text();
  EXPECT_EQ(tf->options[0].body, "Benar");
  EXPECT_EQ(tf->options[1].body, "Salah");
  EXPECT_TRUE(tf->options[1].correct);

  // An essay keeps no options or short answers even when the input carries them. Its body is
  // trimmed, and its category is trimmed and collapsed like in SetCategory.
  QuestionInput e;
  e.type = std::string(TypeEssay);
  e.body = "  Jelaskan.  ";
  e.subject = "IPA";
  e.maxScore = 10;
  e.options = {{0, "a", true}};
  e.answers = {"x"};
  e.category = "  Bab \u00a0 1 ";
  auto essay = Clean(e);
  ASSERT_TRUE(essay) << essay.error().text();
  EXPECT_EQ(essay->body, "Jelaskan.");
  EXPECT_TRUE(essay->options.empty());
  EXPECT_TRUE(essay->answers.empty());
  EXPECT_EQ(essay->category, "Bab 1");
}

TEST(ShortAnswerTest, Normalize) {
  // With both flags on, the text is trimmed, runs of spaces shrink to one and letters are
  // lower-cased. No space is ever inserted: "12kg" stays as it is.
  EXPECT_EQ(NormalizeShortAnswer("  12   KG ", true, true), "12 kg");
  EXPECT_EQ(NormalizeShortAnswer("12kg", true, true), "12kg");
  // With both flags off, the text comes back unchanged, spaces included.
  EXPECT_EQ(NormalizeShortAnswer(" A  b ", false, false), " A  b ");
  // Lower-casing covers letters outside ASCII as well.
  EXPECT_EQ(NormalizeShortAnswer("Ä", true, false), "ä");
}

// InlineHashes collects the hashes of image references written as ![caption](gambar:<hash>) across
// all texts. Each hash appears once, in order of first appearance.
TEST(InlineHashesTest, FindsReferences) {
  const std::string a = hashOf('a'), b = hashOf('b');
  const std::vector<std::string> texts = {
      "![x](gambar:" + a + ") dan ![](gambar:" + b + ") lagi ![y](gambar:" + a + ")",
      "![z](gambar:" + hashOf('A') + ")",  // upper case is no reference
      "![a\nb](gambar:" + hashOf('c') + ")",  // a caption never spans lines
      "tanpa gambar",
  };
  // a occurs twice in the first text but is listed once. The upper-case hash and the reference
  // whose caption spans two lines yield nothing.
  EXPECT_EQ(InlineHashes(texts), (std::vector<std::string>{a, b}));
}

// Adds row builders for exams, attempts and answers, so that tests can put a question into use
// without going through packages or a grading run.
class BankTest : public testing::DbTest {
 protected:

  int64_t create(const QuestionInput& in, const std::string& by = "guru1") {
    auto id = CreateQuestion(*db_, by, 1000, in);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().text());
    return id.value_or(0);
  }
  // Links the question directly at position 1 of a new exam, which puts it in use for
  // DeleteQuestions and deleteBlocked.
  int64_t exam(const std::string& title, int64_t question) {
    const int64_t e = exec("INSERT INTO exams (title, subject, duration_minutes, created_at) VALUES (?, 'IPS', 60, 0)",
                           title);
    exec("INSERT INTO exam_questions (exam_id, question_id, position) VALUES (?, ?, 1)", e, question);
    return e;
  }
  // The status string is stored as given. The regrade tests depend on which statuses count as
  // done. Returns the attempt id.
  int64_t attempt(int64_t examId, const std::string& status) {
    const int64_t s =
        exec("INSERT INTO exam_sessions (exam_id, name, starts_at, ends_at) VALUES (?, 'S', 0, 1)", examId);
    const int64_t st = exec(
        "INSERT INTO students (participant_no, name, class_name, password_hash, created_at) VALUES (?, 'S', 'IX', 'x', 0)",
        "P" + std::to_string(++students_));
    return exec(
        "INSERT INTO attempts (exam_id, session_id, student_id, status, seed, started_at, ends_at) VALUES (?, ?, ?, ?, 1, 0, 1)",
        examId, s, st, status);
  }
  // One answer_log row is enough for the question to count as answered (stored.answered below).
  void answer(int64_t attemptId, int64_t question) {
    exec(R"(INSERT INTO answer_log (attempt_id, question_id, value, client_seq, server_seq, session_version, received_at)
            VALUES (?, ?, '1', 1, 1, 1, 0))",
         attemptId, question);
  }
  // The input that saves `q` unchanged.
  static QuestionInput inputOf(const EditQuestion& q) {
    QuestionInput in;
    in.type = q.type;
    in.body = q.body;
    in.subject = q.subject;
    in.className = q.className;
    in.category = q.category;
    // The options keep their stored ids, so an update matches them to the existing rows instead of
    // adding new ones.
    in.options = q.options;
    in.answers = q.answers;
    in.ignoreCase = q.ignoreCase;
    in.ignoreSpaces = q.ignoreSpaces;
    in.rubric = q.rubric;
    in.maxScore = q.maxScore;
    return in;
  }
  EditQuestion get(int64_t id) {
    auto q = GetForEdit(*db_, id);
    EXPECT_TRUE(q.has_value()) << (q ? "" : q.error().text());
    // On failure the EXPECT records the error, and an empty EditQuestion lets the test continue.
    return q.value_or(EditQuestion{});
  }

  int students_ = 0;
};

TEST_F(BankTest, CreateAndLoad) {
  auto in = single();
  in.options[0].body = "  Jakarta ";
  const int64_t id = create(in);
  const auto q = get(id);
  EXPECT_EQ(q.type, TypeSingle);
  // Without a format, the question is stored as "plain".
  EXPECT_EQ(q.format, "plain");
  EXPECT_EQ(q.createdBy, "guru1");
  ASSERT_EQ(q.options.size(), 3u);
  // Option texts are trimmed when stored.
  EXPECT_EQ(q.options[0].body, "Jakarta");
  EXPECT_TRUE(q.options[0].correct);
  EXPECT_FALSE(q.image.has_value());

  QuestionInput s;
  s.type = std::string(TypeShort);
  s.body = "Ibu kota?";
  s.subject = "IPS";
  s.answers = {"Jakarta", "DKI"};
  s.ignoreCase = true;
  // Short answers are stored as written, in order. ignoreCase does not lower-case them.
  EXPECT_EQ(get(create(s)).answers, (std::vector<std::string>{"Jakarta", "DKI"}));

  EXPECT_TRUE(Is(GetForEdit(*db_, 999).error(), ErrNotFound));

  // The hash is well-formed, but no media row has it, so saving fails with its own message instead
  // of the format error.
  auto withImage = single();
  withImage.imageHash = hashOf('d');
  auto missing = CreateQuestion(*db_, "guru1", 1000, withImage);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Gambar tidak ditemukan di server. Unggah ulang gambarnya.");
}

TEST_F(BankTest, BatchStoresAllOrNothing) {
  std::vector<QuestionInput> batch = {single("Satu"), single("Dua"), single("Tiga")};
  batch[1].subject = "";
  // Every row is cleaned before anything is written. The first bad row is reported through a
  // RowError payload whose index counts from 0.
  auto r = CreateQuestions(*db_, "guru1", batch, 1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Mapel belum diisi.");
  ASSERT_NE(r.error().payload<RowError>(), nullptr);
  EXPECT_EQ(r.error().payload<RowError>()->index, 1);

  // A failure while inserting (an image that is not on the server) rolls back the earlier rows.
  batch[1].subject = "IPS";
  // Row 2 passes cleaning but fails during insert. Rows 0 and 1 were already inserted and are
  // rolled back, leaving the table empty.
  batch[2].imageHash = hashOf('e');
  r = CreateQuestions(*db_, "guru1", batch, 1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().payload<RowError>()->index, 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM questions"), 0);

  batch[2].imageHash.clear();
  r = CreateQuestions(*db_, "guru1", batch, 1000);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->size(), 3u);
  EXPECT_EQ(get((*r)[1]).body, "Dua");
  // An empty batch is refused. A batch may hold 1 to 2000 rows.
  EXPECT_EQ(CreateQuestions(*db_, "guru1", {}, 1000).error().text(), "Jumlah soal harus 1–2000.");
}

// The media row gives the stored width and height, which come back with the question as one image
// entry.
TEST_F(BankTest, InlineImagesInRichText) {
  exec("INSERT INTO media (hash, mime, size, width, height, created_at) VALUES (?, 'image/png', 1, 10, 20, 0)",
       hashOf('a'));
  auto ref = [](const std::string& h) { return "![g](gambar:" + h + ")"; };
  auto rich = single("Lihat " + ref(hashOf('a')));
  rich.format = "rich";
  const int64_t id = create(rich);
  const auto q = get(id);
  ASSERT_EQ(q.images.size(), 1u);
  EXPECT_EQ(q.images[0].width, 10);

  // Inline references are checked against media only in rich format. The same text in plain format
  // saves, because it is not parsed.
  auto unknown = single(ref(hashOf('b')));
  unknown.format = "rich";
  EXPECT_EQ(CreateQuestion(*db_, "g", 1, unknown).error().text(),
            "Ada gambar di dalam teks yang tidak ditemukan di server. Unggah ulang gambarnya.");
  unknown.format = "plain";
  EXPECT_TRUE(CreateQuestion(*db_, "g", 1, unknown));

  // "{:064x}" pads i to 64 lower-case hex digits, so the first loop gives 21 distinct hashes, one
  // over the limit of 20. The second repeats one hash 21 times, and since repeats count once it
  // passes.
  std::string many, same;
  for (int i = 0; i < 21; ++i) {
    many += ref(fmt::format("{:064x}", i));
    same += ref(hashOf('a'));
  }
  auto tooMany = single(many);
  tooMany.format = "rich";
  EXPECT_EQ(CreateQuestion(*db_, "g", 1, tooMany).error().text(),
            "Gambar di dalam teks terlalu banyak (maks. 20 per soal).");
  auto repeated = single(same);
  repeated.format = "rich";
  EXPECT_TRUE(CreateQuestion(*db_, "g", 1, repeated));
}

TEST_F(BankTest, UpdateOwnershipAndType) {
  const int64_t id = create(single());
  auto in = inputOf(get(id));
  in.body = "Diubah";
  // Another teacher is refused with ErrNotOwner and an unknown id gives ErrNotFound, while the
  // admin flag lets the same input through.
  EXPECT_TRUE(Is(UpdateQuestion(*db_, "guru2", false, id, 2000, in).error(), ErrNotOwner));
  EXPECT_TRUE(Is(UpdateQuestion(*db_, "guru1", false, 999, 2000, in).error(), ErrNotFound));
  auto r = UpdateQuestion(*db_, "admin", true, id, 2000, in);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(get(id).body, "Diubah");

  auto other = in;
  // The type is fixed once a question exists, even for a type with the same option shape.
  other.type = std::string(TypeMultiple);
  EXPECT_EQ(UpdateQuestion(*db_, "guru1", false, id, 2000, other).error().text(),
            "Tipe soal tidak bisa diubah. Buat soal baru dengan tipe yang diinginkan.");
  auto foreignOption = in;
  // An option id that is not one of this question's stored options is refused.
  foreignOption.options[0].id = 9999;
  EXPECT_EQ(UpdateQuestion(*db_, "guru1", false, id, 2000, foreignOption).error().text(),
            "Pilihan jawaban tidak dikenal. Muat ulang soal ini.");
  // One stored option named twice would leave two options where the teacher saw three.
  auto twice = in;
  twice.options[1].id = twice.options[0].id;
  EXPECT_EQ(UpdateQuestion(*db_, "guru1", false, id, 2000, twice).error().text(),
            "Pilihan jawaban tidak dikenal. Muat ulang soal ini.");
  // After the refused updates, the three options are still there.
  EXPECT_EQ(get(id).options.size(), 3u);
}

// While no one has answered the question, options can be dropped and added freely. An option that
// stays keeps its row id.
TEST_F(BankTest, OptionsAddAndRemoveWhileUnanswered) {
  const int64_t id = create(single());
  auto in = inputOf(get(id));
  const int64_t keptId = in.options[2].id;
  // After erasing the first option, index 1 holds what was index 2, the option whose id keptId
  // recorded.
  in.options.erase(in.options.begin());       // drop Jakarta
  in.options[1].correct = true;               // Medan is now the key
  in.options.push_back({0, "Surabaya", false});
  ASSERT_TRUE(UpdateQuestion(*db_, "guru1", false, id, 2000, in));
  const auto q = get(id);
  ASSERT_EQ(q.options.size(), 3u);
  EXPECT_EQ(q.options[1].id, keptId);
  EXPECT_EQ(q.options[2].body, "Surabaya");
  // The dropped option's row is deleted, not left orphaned: 3 - 1 + 1 = 3 rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM options"), 3);
}

TEST_F(BankTest, AnsweredQuestionKeepsItsOptionsAndKeyChangeQueuesRegrade) {
  const int64_t id = create(single());
  const int64_t e1 = exam("UTS", id);
  const int64_t finished = attempt(e1, "finished");
  const int64_t timedOut = attempt(e1, "timed_out");
  const int64_t running = attempt(e1, "in_progress");
  answer(finished, id);
  const auto stored = get(id);
  // regradeAttempts counts the finished and timed-out attempts but not the one in progress, which
  // gives 2 of 3. deleteBlocked names the exam using the question.
  EXPECT_TRUE(stored.answered);
  EXPECT_EQ(stored.regradeAttempts, 2);
  EXPECT_EQ(stored.deleteBlocked, "dipakai di ujian UTS");

  // Once answered, the option set is frozen: both removing and adding an option fail.
  auto removed = inputOf(stored);
  removed.options.pop_back();
  auto r = UpdateQuestion(*db_, "guru1", false, id, 2000, removed);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("sudah dijawab siswa"), std::string::npos) << r.error().text();
  auto added = inputOf(stored);
  added.options.push_back({0, "Baru", false});
  EXPECT_FALSE(UpdateQuestion(*db_, "guru1", false, id, 2000, added));

  // Only the body changes: no regrading, no audit row.
  auto bodyOnly = inputOf(stored);
  bodyOnly.body = "Ibu kota negara?";
  r = UpdateQuestion(*db_, "guru1", false, id, 2000, bodyOnly);
  ASSERT_TRUE(r) << r.error().text();
  // The return value is the number of attempts queued for regrading.
  EXPECT_EQ(*r, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM regrade_queue"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'soal.ubah_kunci'"), 0);

  // Reordered, and another option is the key: the finished attempts are queued, not the running one.
  auto rekey = inputOf(stored);
  // Both the order and the key change. The saved order is kept, so Medan comes first afterwards.
  std::swap(rekey.options[0], rekey.options[2]);
  for (auto& o : rekey.options) o.correct = o.body == "Bandung";
  r = UpdateQuestion(*db_, "guru1", false, id, 3000, rekey);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM regrade_queue WHERE queued_at = 3000"), 2);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM regrade_queue WHERE attempt_id IN ({}, {})", finished, timedOut)),
            2);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM regrade_queue WHERE attempt_id = {}", running)), 0);
  EXPECT_EQ(get(id).options[0].body, "Medan");
  auto detail = db_->Read([&](db::Conn& c) {
    return c.QueryText("SELECT target || ' ' || detail FROM audit_log WHERE action = 'soal.ubah_kunci'");
  });
  ASSERT_TRUE(detail && *detail);
  // The audit detail lists the old and new key texts, the number of exams using the question and
  // the number of attempts queued.
  EXPECT_EQ(**detail,
            fmt::format(R"(soal {} {{"dinilai_ulang":2,"dipakai_di_ujian":1,"kunci_baru":["Bandung"],"kunci_lama":["Jakarta"]}})", id));

  // Changing the correct option's text is a key change too; attempts already queued keep their entry.
  auto retext = inputOf(get(id));
  for (auto& o : retext.options) {
    if (o.correct) o.body = "Kota Bandung";
  }
  // The finished attempts are already in the queue from time 3000, so none are added and the
  // result is 0. The change still gets its own audit row, which makes 2.
  r = UpdateQuestion(*db_, "guru1", false, id, 4000, retext);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'soal.ubah_kunci'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM regrade_queue WHERE queued_at = 3000"), 2);
}

// Multiple choice yields the texts of the correct options in their order, and an essay yields its
// maximum score. For a short answer, the accepted answers come first, followed by a note added
// from one of the flags.
TEST_F(BankTest, KeyText) {
  const std::vector<EditOption> opts = {{1, "A", true}, {2, "B", false}, {3, "C", true}};
  EXPECT_EQ(KeyText(TypeMultiple, opts, {}, true, 1, true), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(KeyText(TypeEssay, {}, {}, true, 2.5, true), (std::vector<std::string>{"skor maks 2.5"}));
  const std::vector<std::string> answers = {"x"};
  EXPECT_EQ(KeyText(TypeShort, {}, answers, true, 1, false),
            (std::vector<std::string>{"x", "(abaikan huruf besar/kecil)"}));
}

TEST_F(BankTest, DeleteSkipsWhatIsInUseOrForeign) {
  const int64_t inExam = create(single("Di ujian"));
  exam("UTS", inExam);
  const int64_t foreign = create(single("Milik lain"), "guru2");
  const int64_t inPackage = create(single("Di paket"));
  const int64_t pkg = exec("INSERT INTO packages (name, created_by, created_at, updated_at) VALUES ('Paket A', 'guru1', 0, 0)");
  exec("INSERT INTO package_questions (package_id, question_id, position) VALUES (?, ?, 1)", pkg, inPackage);
  const int64_t free1 = create(single("  Bebas   satu  "));
  const int64_t free2 = create(single("Bebas dua"));

  // 0 and -3 are dropped without a trace, the repeated free1 counts once and 777 does not exist.
  // That leaves done 2 and four skipped entries, reported in the order their ids appear in the
  // list.
  const std::vector<int64_t> ids = {0, inExam, -3, foreign, free1, inPackage, free1, free2, 777};
  auto r = DeleteQuestions(*db_, "guru1", false, ids, 5000);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->done, 2);
  ASSERT_EQ(r->skipped.size(), 4u);
  EXPECT_EQ(r->skipped[0].reason, "dipakai di ujian UTS");
  EXPECT_EQ(r->skipped[1].reason, "milik guru2 (hanya pembuat atau admin)");
  EXPECT_EQ(r->skipped[2].reason, "ada di paket soal Paket A (keluarkan dulu dari paket)");
  EXPECT_EQ(r->skipped[3].reason, "tidak ditemukan (mungkin sudah dihapus)");
  auto detail = db_->Read([&](db::Conn& c) {
    return c.QueryText("SELECT target || ' ' || detail FROM audit_log WHERE action = 'soal.hapus'");
  });
  ASSERT_TRUE(detail && *detail);
  // The audit snippets collapse whitespace: "  Bebas   satu  " is stored as "Bebas satu". dilewati
  // counts the skipped questions.
  EXPECT_EQ(**detail, fmt::format(R"(2 soal {{"cuplikan":["Bebas satu","Bebas dua"],"dilewati":4,"id":[{},{}]}})", free1,
                                  free2));

  // Nothing deletable: no audit row.
  r = DeleteQuestions(*db_, "guru1", false, std::vector<int64_t>{inExam}, 5000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->done, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'soal.hapus'"), 1);

  std::vector<int64_t> tooMany;
  // 501 positive ids are one over the cap of 500 per call.
  for (int i = 1; i <= 501; ++i) tooMany.push_back(i);
  EXPECT_EQ(DeleteQuestions(*db_, "guru1", false, tooMany, 5000).error().text(), "Maksimal 500 soal sekaligus.");
  EXPECT_EQ(DeleteQuestions(*db_, "guru1", false, std::vector<int64_t>{0, -3}, 5000).error().text(),
            "Pilih minimal satu soal.");
}

TEST_F(BankTest, DeleteBlockerListsThreeNames) {
  const int64_t id = create(single());
  // Titles are inserted out of order on purpose. The blocker names the first three alphabetically
  // and counts the rest: five exams give A, B, C and 2 more.
  for (const char* t : {"D", "B", "A", "C", "E"}) exam(t, id);
  EXPECT_EQ(get(id).deleteBlocked, "dipakai di ujian A, B, C dan 2 lainnya");
}

TEST_F(BankTest, ListBankNewestChangeFirst) {
  const int64_t older = create(single(std::string(250, 'x')));
  const int64_t newer = create(single("Baru"));
  // The update sets updatedAt to 9000, which moves the older question to the front of the list.
  ASSERT_TRUE(UpdateQuestion(*db_, "guru1", false, older, 9000, inputOf(get(older))));
  auto list = ListBank(*db_);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, older);
  EXPECT_EQ((*list)[0].updatedAt, 9000);
  // A long body is cut to 200 characters and ends in "…". options gives the number of options, not
  // their texts.
  EXPECT_EQ((*list)[0].body, std::string(200, 'x') + "…");
  EXPECT_EQ((*list)[0].options, 3);
  EXPECT_EQ((*list)[1].id, newer);
}

}  // namespace
}  // namespace tavi::question
