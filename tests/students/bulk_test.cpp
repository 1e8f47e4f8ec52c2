// Bulk student actions and class promotion against a real database: the choice of students, the
// working students that are skipped or block a promotion, sessions ended, audit rows.
#include "auth/bulk_students.h"

#include <gtest/gtest.h>

#include "auth/password.h"
#include "auth/students.h"
#include "support/db_test.h"
#include "support/clock.h"

namespace tavi::auth {
namespace {

using testing::T0;

// Builds on the shared DbTest fixture, whose exec and count helpers these methods use. Rows are
// inserted directly, so each test controls class, name and active flag exactly.
class BulkTest : public testing::DbTest {
 protected:
  // Every student starts with initial_password 'lama' and a placeholder hash, so a student whose
  // initial_password is no longer 'lama' has been reset.
  void add(const std::string& no, const std::string& cls, const std::string& name = "", bool active = true) {
    exec(R"(INSERT INTO students (participant_no, name, class_name, password_hash, initial_password, active, created_at)
            VALUES (?, ?, ?, 'x', 'lama', ?, 0))",
         no, name.empty() ? "Siswa " + no : name, cls, active);
  }
  // Each call creates its own exam and session and an attempt that ends at T0 * 2, after the T0
  // the operations run at, so the student counts as working.
  void startAttempt(const std::string& no) {
    const int64_t exam = exec("INSERT INTO exams (title, subject, duration_minutes, created_at) VALUES ('U', 'M', 60, 0)");
    const int64_t session =
        exec("INSERT INTO exam_sessions (exam_id, name, starts_at, ends_at) VALUES (?, 'S', 0, ?)", exam, T0 * 2);
    exec(R"(INSERT INTO attempts (exam_id, session_id, student_id, seed, started_at, ends_at)
            SELECT ?, ?, id, 1, 0, ? FROM students WHERE participant_no = ?)",
         exam, session, T0 * 2, no);
  }
  // A session expiring at T0 * 2 with no revocation time, so the revoked_at IS NULL counts see it
  // as live until an operation ends it.
  void login(const std::string& no) {
    exec(R"(INSERT INTO student_sessions (token_hash, student_id, created_at, expires_at)
            SELECT 'h' || id, id, 0, ? FROM students WHERE participant_no = ?)", T0 * 2,
         no);
  }
  std::string str(std::string_view sql) {
    auto v = db_->Read([&](db::Conn& c) { return c.QueryText(sql); });
    return v && *v ? **v : "<none>";
  }
};

TEST(SplitNumbersTest, SeparatorsRepeatsAndOrder) {
  // Commas, semicolons, newlines and spaces all separate. Repeats are dropped and first-seen order
  // is kept: "b a b" gives b, a.
  EXPECT_EQ(splitNumbers("A1, A2;A2\nA3"), (std::vector<std::string>{"A1", "A2", "A3"}));
  EXPECT_EQ(splitNumbers(" \t\r\n,;"), std::vector<std::string>{});
  EXPECT_EQ(splitNumbers("b a b"), (std::vector<std::string>{"b", "a"}));
  // The class name is trimmed and wins when given; with only a list the label says "daftar". The
  // count is put in brackets.
  EXPECT_EQ(bulkTargetLabel(" IX-1 ", "", 3), "kelas IX-1 (3 siswa)");
  EXPECT_EQ(bulkTargetLabel("", "A1", 1), "daftar (1 siswa)");
}

TEST_F(BulkTest, TheChoiceIsRefusedWithItsMessage) {
  add("A1", "IX-1");
  std::string many;
  // 5001 numbers, one over the 5,000 limit in the expected message.
  for (int i = 0; i < 5001; ++i) many += "N" + std::to_string(i) + " ";
  struct C {
    std::string cls, numbers, message;
  } cases[] = {
      {" ", " \n", "Pilih kelas, atau tempel daftar nomor peserta."},
      {"IX-1", "A1", "Pilih salah satu: kelas, atau daftar nomor peserta."},
      {"", many, "Daftar terlalu panjang (maks. 5.000 nomor peserta sekaligus)."},
      {"IX-9", "", "Tidak ada siswa di kelas IX-9."},
  };
  for (const auto& c : cases) {
    auto r = SetStudentsActive(*db_, "admin", c.cls, c.numbers, false, T0);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_TRUE(Is(r.error(), ErrInvalidBulk));
    EXPECT_EQ(r.error().text(), c.message);
  }
  // Every refusal happens before anything is written.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);
}

TEST_F(BulkTest, ResetGivesNewPasswordsEndsSessionsAndSkipsWorkingStudents) {
  add("B2", "IX-1");
  add("A1", "IX-2");
  add("C3", "IX-1", "Citra");
  add("D4", "IX-1", "", false);
  login("A1");
  startAttempt("C3");
  // A quoted number reaches SQL only as a bound value.
  auto r = ResetStudentPasswords(*db_, "admin", "", "B2 A1\nC3 D4 X9 ' OR 1=1 --", T0);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // A1, B2 and the inactive D4 are reset, so inactive students are included; the working C3 is
  // skipped and listed.
  EXPECT_EQ(r->done, 3);
  // Unknown tokens come back in input order; the quoted text was split on spaces into separate
  // numbers.
  EXPECT_EQ(r->unknown, (std::vector<std::string>{"X9", "'", "OR", "1=1", "--"}));
  EXPECT_EQ(r->classes, (std::vector<std::string>{"IX-2", "IX-1"}));
  ASSERT_EQ(r->skipped.size(), 1u);
  EXPECT_EQ(r->skipped[0].participantNo, "C3");
  EXPECT_EQ(r->skipped[0].name, "Citra");
  EXPECT_EQ(r->skipped[0].reason, "sedang mengerjakan ujian; ulangi setelah ujiannya selesai");

  EXPECT_EQ(count("SELECT COUNT(*) FROM students WHERE initial_password = 'lama'"), 1);  // C3
  const std::string password = str("SELECT initial_password FROM students WHERE participant_no = 'A1'");
  EXPECT_EQ(password.size(), 6u);
  EXPECT_TRUE(CheckPassword(str("SELECT password_hash FROM students WHERE participant_no = 'A1'"), password));
  // A1's session is the only one and must be revoked.
  EXPECT_EQ(count("SELECT COUNT(*) FROM student_sessions WHERE revoked_at IS NULL"), 0);
  EXPECT_EQ(str("SELECT target FROM audit_log WHERE action = 'siswa.reset_password_massal'"), "daftar (3 siswa)");
  // The detail lists the reset numbers sorted, with the count of skipped students.
  EXPECT_EQ(str("SELECT detail FROM audit_log WHERE action = 'siswa.reset_password_massal'"),
            R"({"dilewati":1,"siswa":["A1","B2","D4"]})");
}

TEST_F(BulkTest, DeactivatingAClassSkipsTheWorkingStudentAndCountsUnchangedOnesAsDone) {
  add("A1", "IX-1");
  add("A2", "IX-1", "Budi");
  add("A3", "IX-1", "", false);
  add("B1", "IX-2");
  startAttempt("A2");
  login("A1");
  auto r = SetStudentsActive(*db_, "admin", "IX-1", "", false, T0);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->done, 2);  // A1 and the already inactive A3
  ASSERT_EQ(r->skipped.size(), 1u);
  EXPECT_EQ(r->skipped[0].reason, "sedang mengerjakan ujian; nonaktifkan setelah ujiannya selesai");
  EXPECT_EQ(count("SELECT COUNT(*) FROM students WHERE active = 1"), 2);  // A2, B1
  EXPECT_EQ(count("SELECT COUNT(*) FROM student_sessions WHERE revoked_at IS NULL"), 0);
  // The label counts 1 student, only A1, which actually changed, while done is 2 because it
  // includes the already inactive A3.
  EXPECT_EQ(str("SELECT target || ' ' || detail FROM audit_log WHERE action = 'siswa.nonaktifkan_massal'"),
            R"x(kelas IX-1 (1 siswa) {"dilewati":1,"siswa":["A1"]})x");

  // Nothing changes the second time: no audit row.
  auto again = SetStudentsActive(*db_, "admin", "IX-1", "", false, T0);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 1);
  auto on = SetStudentsActive(*db_, "admin", "IX-1", "", true, T0);
  ASSERT_TRUE(on.has_value());
  // All three IX-1 students end up active, and B1 makes four.
  EXPECT_EQ(on->done, 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM students WHERE active = 1"), 4);
}

TEST_F(BulkTest, PromotionMovesEachStudentOnceAndGraduatesTheLastYear) {
  add("X1", "X");
  add("X2", "X");
  add("Y1", "XI");
  add("Z1", "XII");
  add("Z2", "XII", "", false);  // inactive students stay where they are
  login("Z1");
  const std::vector<PromoteStep> steps = {
      {" XII ", "", true}, {"XI", "XII", false}, {"X", "XI", false}, {"IX", "IX", false}, {"", "A", false}};
  // The graduation class name is trimmed before it is stored.
  auto r = PromoteClasses(*db_, "admin", steps, " Lulus 2026 ", T0);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // X1, X2 and Y1 move; Z1 graduates, moves to the graduation class and is switched off. Y1 moves
  // from XI to XII but is not graduated afterwards, and the inactive Z2 stays in XII.
  EXPECT_EQ(r->moved, 3);
  EXPECT_EQ(r->graduated, 1);
  EXPECT_EQ(str("SELECT group_concat(participant_no || ':' || class_name || ':' || active, ' ') FROM (SELECT * FROM students ORDER BY participant_no)"),
            "X1:XI:1 X2:XI:1 Y1:XII:1 Z1:Lulus 2026:0 Z2:XII:0");
  EXPECT_EQ(count("SELECT COUNT(*) FROM student_sessions WHERE revoked_at IS NULL"), 0);
  // The target counts the three changed classes; the detail is keyed by source class with the
  // student count for each.
  EXPECT_EQ(str("SELECT target || ' ' || detail FROM audit_log WHERE action = 'siswa.kenaikan_kelas'"),
            R"x(3 kelas {"X":"→ XI (2 siswa)","XI":"→ XII (1 siswa)","XII":"lulus → Lulus 2026 (1 siswa, dinonaktifkan)"})x");
}

TEST_F(BulkTest, OneWorkingStudentBlocksTheWholePromotion) {
  // Twelve students named Siswa10 to Siswa21, all in class X.
  for (int i = 0; i < 12; ++i) add("W" + std::to_string(10 + i), "X", "Siswa" + std::to_string(10 + i));
  add("Y1", "XI");
  for (int i = 0; i < 12; ++i) startAttempt("W" + std::to_string(10 + i));
  const std::vector<PromoteStep> steps = {{"X", "XI", false}, {"XI", "XII", false}};
  auto r = PromoteClasses(*db_, "admin", steps, "", T0);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrPromoteWorking));
  EXPECT_EQ(r.error().text(), "12 siswa sedang mengerjakan ujian");
  // The full message names only the first ten working students with their class and shows the
  // remaining two as "(+2)".
  EXPECT_EQ(PromoteWorkingMessage(r.error()),
            "Belum ada yang diubah: 12 siswa sedang mengerjakan ujian (Siswa10 (X), Siswa11 (X), Siswa12 (X), "
            "Siswa13 (X), Siswa14 (X), Siswa15 (X), Siswa16 (X), Siswa17 (X), Siswa18 (X), Siswa19 (X), … (+2)). "
            "Jalankan kenaikan kelas setelah ujiannya selesai.");
  // Nothing moved: class X still has all twelve and XI still has Y1.
  EXPECT_EQ(count("SELECT COUNT(*) FROM students WHERE class_name = 'X'"), 12);
  EXPECT_EQ(count("SELECT COUNT(*) FROM students WHERE class_name = 'XI'"), 1);
}

TEST_F(BulkTest, PromotionStepsAreRefusedWithTheirMessages) {
  struct C {
    std::vector<PromoteStep> steps;
    std::string grad, message;
  } cases[] = {
      {{{"X", "XI", false}, {" X", "XII", false}}, "", "Kelas X muncul dua kali."},
      {{{"XII", "", true}}, " ", "Kelas tujuan untuk XII harus diisi (maks. 30 karakter)."},
      {{{"X", std::string(31, 'k'), false}}, "", "Kelas tujuan untuk X harus diisi (maks. 30 karakter)."},
      {{{"X", "X", false}, {"", "XI", false}}, "", "Belum ada kelas yang diubah. Pilih tujuan minimal satu kelas."},
  };
  for (const auto& c : cases) {
    auto r = PromoteClasses(*db_, "admin", c.steps, c.grad, T0);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_TRUE(Is(r.error(), ErrInvalidStudent));
    EXPECT_EQ(InvalidStudentMessage(r.error()), c.message);
  }
}

}  // namespace
}  // namespace tavi::auth
