// Packages, categories and folders against a real database: the checks of saving, the lock once an
// exam using the package has an attempt, exams following their package until started, moving
// questions between categories, and renaming and deleting folders with skipped questions.
#include "question/package.h"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "support/db_test.h"

namespace tavi::question {
namespace {

// Each helper works on the database that DbTest provides through db_, exec and count. made_ counts
// calls so that generated question bodies and participant numbers stay distinct within one test.
class PackageTest : public testing::DbTest {
 protected:
  // Creates a true/false question with two new options (id 0), the first marked correct. The empty
  // option texts still pass, because cleaning a true/false question sets its option texts itself
  // (see NormalisesPerType). category defaults to empty so only the folder tests give one.
  int64_t question(const std::string& by = "guru1", const std::string& subject = "IPA", const std::string& cls = "VII",
                   const std::string& category = "") {
    QuestionInput in;
    in.type = std::string(TypeTrueFalse);
    // Numbering the body from made_ keeps each question in one test different, e.g. "Soal 1",
    // "Soal 2".
    in.body = "Soal " + std::to_string(++made_);
    in.subject = subject;
    in.className = cls;
    in.category = category;
    in.options = {{0, "", true}, {0, "", false}};
    auto id = CreateQuestion(*db_, by, 1000, in);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().text());
    // A failed create is recorded by the EXPECT above with the error text, and the test goes on
    // with id 0.
    return id.value_or(0);
  }
  // Inserts a bare exam row, then links it to the package through UseInExam. UseInExam fills
  // exam_questions from the package: two exams on a two-item package give the 4 rows that
  // ExamsFollowUntilStartedThenLocked counts.
  int64_t examWith(int64_t packageId, const std::string& title) {
    const int64_t e = exec("INSERT INTO exams (title, subject, duration_minutes, created_at) VALUES (?, 'IPA', 60, 0)",
                           title);
    // UseInExam takes a connection, so it runs inside db_->Write.
    auto s = db_->Write([&](db::Conn& tx) { return UseInExam(tx, e, packageId); });
    EXPECT_TRUE(s) << s.error().text();
    return e;
  }
  // One session, one student and one attempt are enough for the exam to count as started. That is
  // the state that locks the package and refuses UseInExam.
  void start(int64_t examId) {
    const int64_t s = exec("INSERT INTO exam_sessions (exam_id, name, starts_at, ends_at) VALUES (?, 'S', 0, 1)", examId);
    // The participant number comes from made_ so that a second call in the same test inserts a
    // different student.
    const int64_t st = exec(
        "INSERT INTO students (participant_no, name, class_name, password_hash, created_at) VALUES (?, 'S', 'VII', 'x', 0)",
        "P" + std::to_string(++made_));
    exec("INSERT INTO attempts (exam_id, session_id, student_id, seed, started_at, ends_at) VALUES (?, ?, ?, 1, 0, 1)",
         examId, s, st);
  }
  // id 0 creates a package and any other id updates that one. The padded name " Paket IPA " checks
  // trimming, since the stored name is read back as "Paket IPA". The save time is fixed at 2000.
  Result<int64_t> save(int64_t id, std::vector<PackageInputItem> items, const std::string& by = "guru1",
                       bool admin = false) {
    return SavePackage(*db_, by, admin, id, 2000, " Paket IPA ", "IPA", "VII", items);
  }

  int made_ = 0;
};

// Each invalid item list must fail with ErrInvalid and its own message, and none of them may write
// a package row.
TEST_F(PackageTest, SaveChecks) {
  const int64_t q1 = question(), q2 = question();
  struct Case {
    const char* name;
    std::vector<PackageInputItem> items;
    std::string want;
  };
  // The weight must be above 0 and at most 100: 0 and 100.5 fail, while 100 passes in the save
  // further down. Item positions in messages count from 1. For a repeated question, the message
  // names the question id. 999 is an id no question has.
  const std::vector<Case> cases = {
      {"empty", {}, "Paket belum berisi soal."},
      {"twice", {{q1, 1}, {q2, 1}, {q1, 2}}, fmt::format("Soal #{} ada dua kali di paket.", q1)},
      {"weight 0", {{q1, 1}, {q2, 0}}, "Bobot soal ke-2 harus lebih dari 0 dan maks. 100."},
      {"weight 100.5", {{q1, 100.5}}, "Bobot soal ke-1 harus lebih dari 0 dan maks. 100."},
      {"gone", {{q1, 1}, {999, 1}}, "Soal #999 tidak ada lagi di bank soal."},
  };
  for (const auto& c : cases) {
    auto r = save(0, c.items);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), ErrInvalid)) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
  }
  // A name that is blank after trimming is refused even though the items are valid.
  EXPECT_EQ(SavePackage(*db_, "guru1", false, 0, 1, " ", "", "", std::vector<PackageInputItem>{{q1, 1}})
                .error()
                .text(),
            "Nama paket belum diisi.");
  // None of the refused saves left a row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM packages"), 0);

  // Items keep the order given, so q2 comes first. The total is the sum of the weights: 100 + 2.5
  // = 102.5.
  auto id = save(0, {{q2, 100}, {q1, 2.5}});
  ASSERT_TRUE(id) << id.error().text();
  auto p = GetPackage(*db_, *id);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->summary.name, "Paket IPA");
  EXPECT_EQ(p->summary.totalPoints, 102.5);
  ASSERT_EQ(p->items.size(), 2u);
  EXPECT_EQ(p->items[0].questionId, q2);
  // An unknown id gives ErrPackageNotFound for both reading and updating. Another teacher gets
  // ErrNotOwner, while the admin flag lets the update through.
  EXPECT_TRUE(Is(GetPackage(*db_, 999).error(), ErrPackageNotFound));
  EXPECT_TRUE(Is(save(999, {{q1, 1}}).error(), ErrPackageNotFound));
  EXPECT_TRUE(Is(save(*id, {{q1, 1}}, "guru2").error(), ErrNotOwner));
  EXPECT_TRUE(save(*id, {{q1, 1}}, "admin", true));
}

// Exams linked to a package take every change to it until any of them has an attempt. From then on
// every save of the package is refused.
TEST_F(PackageTest, ExamsFollowUntilStartedThenLocked) {
  const int64_t q1 = question(), q2 = question(), q3 = question();
  auto id = save(0, {{q1, 1}, {q2, 2}});
  ASSERT_TRUE(id) << id.error().text();
  const int64_t started = examWith(*id, "UTS A");
  const int64_t fresh = examWith(*id, "UTS B");
  EXPECT_EQ(count("SELECT COUNT(*) FROM exam_questions"), 4);

  // Changed while nobody has started: both exams follow.
  ASSERT_TRUE(save(*id, {{q3, 5}}));
  // count returns the first column of the first row, here the only question_id of the fresh exam.
  // After the one-item save, each exam holds a single row, which gives the total of 2.
  EXPECT_EQ(count(fmt::format("SELECT question_id FROM exam_questions WHERE exam_id = {}", fresh)), q3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM exam_questions"), 2);

  // An attempt on one exam locks the package for all exams, including the fresh one.
  start(started);
  auto r = save(*id, {{q1, 1}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrPackageLocked));
  // The refused save changed nothing, not even for the exam nobody has started.
  EXPECT_EQ(count(fmt::format("SELECT question_id FROM exam_questions WHERE exam_id = {}", fresh)), q3);
  auto list = ListPackages(*db_);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE((*list)[0].locked);
  // Both exam titles linked to the package are listed, and locked reports the started one.
  EXPECT_EQ((*list)[0].exams, (std::vector<std::string>{"UTS A", "UTS B"}));

  // Relinking a started exam is refused even to the package it already uses. The message names the
  // exam id.
  auto again = db_->Write([&](db::Conn& tx) { return UseInExam(tx, started, *id); });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), fmt::format("ujian {} sudah dimulai siswa; paketnya tidak bisa diganti", started));
}

TEST_F(PackageTest, SetCategory) {
  const int64_t mine = question(), other = question("guru2");
  const std::vector<int64_t> ids = {mine, other, 0, mine};
  auto r = SetCategory(*db_, "guru1", false, ids, "  Bab \u00a0 2 ", 3000);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->done, 1);
  ASSERT_EQ(r->skipped.size(), 1u);
  EXPECT_EQ(r->skipped[0].reason, "milik guru2 (hanya pembuat atau admin)");
  // The moved question gets updated_at set to the time passed in, 3000.
  EXPECT_EQ(count("SELECT COUNT(*) FROM questions WHERE category = 'Bab 2' AND updated_at = 3000"), 1);
  // The audit target gives the number moved, not the ids.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'soal.pindah_kategori' AND target = '1 soal'"), 1);
  // A list with only non-positive ids counts as nothing selected.
  EXPECT_EQ(SetCategory(*db_, "guru1", false, std::vector<int64_t>{0, -1}, "x", 1).error().text(),
            "Pilih minimal satu soal.");
  // 101 characters is one over the category limit of 100.
  EXPECT_EQ(SetCategory(*db_, "guru1", false, ids, std::string(101, 'k'), 1).error().text(),
            "Kategori terlalu panjang (maks. 100 karakter).");
}

// A FolderPath holds a level name, then subject, class and category. Renaming the class level
// "VII" under IPA touches only that class: the caller's question moves, the other teacher's is
// skipped, and the question in class VIII stays.
TEST_F(PackageTest, RenameFolder) {
  const int64_t mine = question("guru1", "IPA", "VII", "Bab 1");
  const int64_t theirs = question("guru2", "IPA", "VII", "Bab 1");
  question("guru1", "IPA", "VIII", "Bab 1");  // another class: untouched

  const FolderPath cls{"class_name", "IPA", "VII", ""};
  // An empty new name is accepted for a class folder. For a subject, a blank name is refused
  // (first case below).
  auto r = RenameFolder(*db_, "guru1", false, "", 4000, cls);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->done, 1);
  ASSERT_EQ(r->skipped.size(), 1u);
  EXPECT_EQ(r->skipped[0].id, theirs);
  EXPECT_EQ(r->skipped[0].reason, "milik guru2 (hanya pembuat atau admin)");
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM questions WHERE id = {} AND class_name = ''", mine)), 1);
  auto detail = db_->Read([&](db::Conn& c) {
    return c.QueryText("SELECT target || ' ' || detail FROM audit_log WHERE action = 'soal.ganti_folder'");
  });
  ASSERT_TRUE(detail && *detail);
  // The audit target is the folder path joined with "›". The detail holds the old and new name,
  // the level and the counts of moved and skipped questions.
  EXPECT_EQ(**detail, R"(IPA › VII {"dari":"VII","dilewati":1,"ke":"","soal":1,"tingkat":"class_name"})");

  struct Case {
    FolderPath path;
    std::string name, want;
  };
  // Cover, in order: a blank subject name, a name equal to the current one, a class name of 31
  // characters over the limit of 30, an unknown level, and a folder with no questions left.
  const std::vector<Case> cases = {
      {{"subject", "IPA", "", ""}, " ", "Nama mapel harus diisi."},
      {{"subject", "IPA", "", ""}, "IPA", "Nama baru sama dengan nama sekarang."},
      {{"class_name", "IPA", "VII", ""}, std::string(31, 'k'), "Nama kelas terlalu panjang (maks. 30 karakter)."},
      {{"room", "IPA", "", ""}, "x", "Folder tidak dikenal. Muat ulang halaman."},
      {{"subject", "IPS", "", ""}, "Sosial", "Folder ini sudah kosong. Muat ulang halaman."},
  };
  for (const auto& c : cases) EXPECT_EQ(RenameFolder(*db_, "guru1", false, c.name, 1, c.path).error().text(), c.want);

  // The admin renames a category folder onto another teacher's too.
  r = RenameFolder(*db_, "admin", true, "Bab  Satu", 5000, FolderPath{"category", "IPA", "VIII", "Bab 1"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->done, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM questions WHERE category = 'Bab Satu'"), 1);
}

// Deleting a folder removes only questions that are free. A question used in a package and another
// teacher's question are skipped, each with its own reason.
TEST_F(PackageTest, DeleteFolderSkipsUsedQuestions) {
  const int64_t free = question("guru1", "IPA", "VII", "Bab 1");
  const int64_t packed = question("guru1", "IPA", "VII", "Bab 1");
  // Putting packed into a saved package is what blocks its deletion.
  ASSERT_TRUE(save(0, {{packed, 1}}));
  const int64_t theirs = question("guru2", "IPA", "VII", "Bab 1");
  auto r = DeleteFolder(*db_, "guru1", false, 6000, FolderPath{"category", "IPA", "VII", "Bab 1"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->done, 1);
  ASSERT_EQ(r->skipped.size(), 2u);
  EXPECT_EQ(r->skipped[0].id, packed);
  EXPECT_EQ(r->skipped[0].reason, "ada di paket soal Paket IPA (keluarkan dulu dari paket)");
  EXPECT_EQ(r->skipped[1].id, theirs);
  // The free question is really gone from the table.
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM questions WHERE id = {}", free)), 0);
  // The deletion audit row records the folder path it came from.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'soal.hapus' AND detail LIKE '%\"folder\":\"IPA › VII › Bab 1\"%'"),
            1);
}

}  // namespace
}  // namespace tavi::question
