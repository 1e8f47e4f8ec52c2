// Student accounts against a real database: cleaning, the changing operations with their audit
// rows, imports that mix real and simulation accounts, and the lists.
#include "auth/students.h"

#include <gtest/gtest.h>

#include "auth/password.h"
#include "auth/session.h"
#include "base/text.h"
#include "support/temp_dir.h"
#include "support/clock.h"

namespace tavi::auth {
namespace {

using testing::T0;

// Each test opens a fresh database file in its own temporary directory.
class StudentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::DB::Open((dir_ / "tavi.db").string());
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    db_ = std::move(*opened);
  }

  // Returns the row id of the last insert, or records a failure and returns 0 when the statement
  // fails.
  template <class... A>
  int64_t exec(std::string_view sql, A&&... args) {
    auto id = db_->Write([&](db::Conn& c) -> Result<int64_t> {
      if (auto s = c.Run(sql, std::forward<A>(args)...); !s) return Fail(s.error());
      return c.LastInsertId();
    });
    EXPECT_TRUE(id.has_value()) << id.error().text();
    return id.value_or(0);
  }
  // In the fresh database the first room gets id 1, which the import test expects to find in
  // room_id.
  int64_t addRoom(const std::string& name) { return exec("INSERT INTO rooms (name) VALUES (?)", name); }
  // A student in the middle of an exam.
  void startAttempt(const std::string& no) {
    // Each call makes its own exam and session, and the attempt ends at T0 * 2, after the T0 the
    // operations run at.
    const int64_t exam = exec("INSERT INTO exams (title, subject, duration_minutes, created_at) VALUES ('U', 'M', 60, 0)");
    const int64_t session = exec("INSERT INTO exam_sessions (exam_id, name, starts_at, ends_at) VALUES (?, 'S', 0, ?)",
                                 exam, T0 * 2);
    exec(R"(INSERT INTO attempts (exam_id, session_id, student_id, seed, started_at, ends_at)
            SELECT ?, ?, id, 1, 0, ? FROM students WHERE participant_no = ?)",
         exam, session, T0 * 2, no);
  }
  // Binds arg only when it is non-empty; returns -1 when the query fails or finds no row.
  int64_t count(std::string_view sql, const std::string& arg = "") {
    auto n = db_->Read([&](db::Conn& c) { return arg.empty() ? c.QueryInt(sql) : c.QueryInt(sql, arg); });
    EXPECT_TRUE(n.has_value());
    return n && *n ? **n : -1;
  }
  std::string text(std::string_view sql, const std::string& arg) {
    auto v = db_->Read([&](db::Conn& c) { return c.QueryText(sql, arg); });
    EXPECT_TRUE(v.has_value());
    return v && *v ? **v : "<none>";
  }
  int64_t auditRows(const std::string& action) {
    return count("SELECT COUNT(*) FROM audit_log WHERE action = ?", action);
  }
  // The newest row by id, since several rows may share an action.
  std::string lastDetail(const std::string& action) {
    return text("SELECT detail FROM audit_log WHERE action = ? ORDER BY id DESC LIMIT 1", action);
  }
  // Acts as "admin" at T0. An empty room means none, and an empty password asks for a generated
  // one.
  Result<std::string> create(std::string no, std::string name = "Ani", std::string cls = "IX-1",
                             std::string room = "", std::string password = "") {
    return CreateStudent(*db_, "admin", T0, StudentInput{no, name, cls, room, password});
  }

  testing::TempDir dir_;
  std::unique_ptr<db::DB> db_;
};

TEST(CleanStudentTest, RulesInOrder) {
  // The room is looked up after trimming, and exactly: "lab 1" does not match "Lab 1".
  const RoomMap rooms{{"Lab 1", 1}};
  const std::string pwMsg = "Password harus 4–30 karakter tanpa spasi (atau kosongkan agar dibuat otomatis).";
  struct Case {
    StudentInput in;
    std::string message;
  } cases[] = {
      {{" ", "A", "X", "", ""}, "Nomor peserta belum diisi."},
      {{"12 34", "A", "X", "", ""},
       "Nomor peserta hanya boleh huruf, angka, titik, garis bawah, atau tanda minus (maks. 30, tanpa spasi)."},
      {{std::string(31, '1'), "A", "X", "", ""},
       "Nomor peserta hanya boleh huruf, angka, titik, garis bawah, atau tanda minus (maks. 30, tanpa spasi)."},
      {{"1", " \u00a0", "X", "", ""}, "Nama belum diisi."},
      {{"1", std::string(101, 'a'), "X", "", ""}, "Nama terlalu panjang (maks. 100 karakter)."},
      {{"1", "A", "", "", ""}, "Kelas belum diisi."},
      {{"1", "A", std::string(31, 'k'), "", ""}, "Kelas terlalu panjang (maks. 30 karakter)."},
      {{"1", "A", "X", "", "abc"}, pwMsg},
      {{"1", "A", "X", "", std::string(31, 'p')}, pwMsg},
      {{"1", "A", "X", "", "ab cd"}, pwMsg},
      {{"1", "A", "X", "", std::string("ab\0cd", 5)}, pwMsg},
      {{"1", "A", "X", "", "ab\x7f" "cd"}, pwMsg},
      {{"1", "A", "X", "lab 1", ""}, "Ruang \"lab 1\" belum ada. Buat ruangnya dulu atau kosongkan kolom Ruang."},
      // Valid: multibyte names count characters; a password keeps its inner case and loses its edges.
      {{"Sis.01_a-B", std::string(100, 'e') + "", "IX-1", " Lab 1 ", "  abcd  "}, ""},
      {{"1", "Ädä", std::string(30, 'k'), "", std::string(30, 'p')}, ""},
  };
  for (auto& c : cases) {
    StudentInput in = c.in;
    EXPECT_EQ(CleanStudent(rooms, in), c.message) << c.in.participantNo << " / " << c.in.password;
  }
  // CleanStudent rewrites its argument in place: every field is trimmed, and in the name the
  // no-break space and the trailing newline fold into single spaces or vanish.
  StudentInput in{" A1 ", "  Budi \u00a0 Santoso\n", " IX-2 ", " Lab 1 ", " kunci1 "};
  EXPECT_EQ(CleanStudent(rooms, in), "");
  EXPECT_EQ(in.participantNo, "A1");
  EXPECT_EQ(in.name, "Budi Santoso");
  EXPECT_EQ(in.className, "IX-2");
  EXPECT_EQ(in.room, "Lab 1");
  EXPECT_EQ(in.password, "kunci1");
}

// A pasted name may carry a control character or a direction override that nobody sees in the
// form; each field refuses it with its own message, after the edges were trimmed. Nothing is
// stored by the create that the form sends.
TEST_F(StudentsTest, ControlAndDirectionCharactersAreRefusedPerField) {
  using namespace std::string_literals;
  // A name or class holding a control or direction character is refused with the same message as
  // an empty one.
  const std::string number =
      "Nomor peserta hanya boleh huruf, angka, titik, garis bawah, atau tanda minus (maks. 30, tanpa spasi).";
  const std::string name = "Nama belum diisi.";
  const std::string cls = "Kelas belum diisi.";
  struct Case {
    StudentInput in;
    std::string message;  // "" = accepted
  } cases[] = {
      {{"A\0" "1"s, "Ani", "IX-1", "", ""}, number},
      {{"A1\r\nA2", "Ani", "IX-1", "", ""}, number},
      {{"A1\u202e", "Ani", "IX-1", "", ""}, number},
      {{"2", "Ani\0Budi"s, "IX-1", "", ""}, name},
      {{"3", "Ani\r\nBudi", "IX-1", "", ""}, name},
      {{"4", "Ani\tBudi", "IX-1", "", ""}, name},
      {{"5", "\u202einA", "IX-1", "", ""}, name},
      {{"6", "Ani \u2066Budi\u2069", "IX-1", "", ""}, name},
      {{"7", "Ani", "IX\0" "1"s, "", ""}, cls},
      {{"8", "Ani", "IX-1\r\nIX-2", "", ""}, cls},
      {{"9", "Ani", "\u202e1-XI", "", ""}, cls},
      {{"10", "Ani", "IX\u200f-1", "", ""}, cls},
      // Edges are trimmed before the check; accents and apostrophes are letters of real names.
      {{" 11\n", "\tNi Luh Putu Ayu\r\n", " IX-1\t", "", ""}, ""},
      {{"12", "Ma'ruf Ad\u00e9 Ni\u00f1o", "X MIPA 2", "", ""}, ""},
  };
  int created = 0;
  for (const auto& c : cases) {
    auto pw = CreateStudent(*db_, "admin", T0, c.in);
    if (c.message.empty()) {
      EXPECT_TRUE(pw.has_value()) << text::Quote(c.in.name) << ": " << pw.error().text();
      ++created;
    } else {
      ASSERT_FALSE(pw.has_value()) << text::Quote(c.in.participantNo) << " " << text::Quote(c.in.name);
      EXPECT_TRUE(Is(pw.error(), ErrInvalidStudent));
      EXPECT_EQ(InvalidStudentMessage(pw.error()), c.message)
          << text::Quote(c.in.participantNo) << " " << text::Quote(c.in.name) << " " << text::Quote(c.in.className);
    }
  }
  // Only accepted cases may leave a row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM students"), created);
  EXPECT_EQ(text("SELECT name || '/' || class_name FROM students WHERE participant_no = ?", "11"),
            "Ni Luh Putu Ayu/IX-1");

  // Moving to a class cleans the target the same way; an update goes through the create's rules.
  const std::vector<std::string> nos{"11"};
  // The direction override after IX-2 makes the target invalid.
  auto moved = MoveClass(*db_, "admin", nos, "IX-2\u202e", T0);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(InvalidStudentMessage(moved.error()), "Kelas tujuan harus diisi (maks. 30 karakter).");
  // The update is refused with the create's name message, so a line break inside a name cannot be
  // stored this way either.
  auto updated = UpdateStudent(*db_, "admin", "11", T0, {"", "Ni Luh\nPutu", "IX-1", "", ""});
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(InvalidStudentMessage(updated.error()), name);
}

TEST_F(StudentsTest, CreateLogsInWithGivenOrGeneratedPassword) {
  addRoom("Lab 1");
  // The given password loses its edge spaces and is returned as stored.
  auto given = create("A-01", "Ani", "IX-1", "Lab 1", " rahasia ");
  ASSERT_TRUE(given.has_value()) << given.error().text();
  EXPECT_EQ(*given, "rahasia");
  EXPECT_TRUE(LoginStudent(*db_, "A-01", "rahasia", T0).has_value());
  EXPECT_EQ(lastDetail("siswa.tambah"), R"({"kelas":"IX-1","nama":"Ani","ruang":"Lab 1"})");

  auto generated = create("a-01");  // numbers keep their case: another student
  ASSERT_TRUE(generated.has_value()) << generated.error().text();
  EXPECT_EQ(generated->size(), 6u);
  // Six characters, all from the set spelled out here.
  EXPECT_EQ(generated->find_first_not_of("abcdefghjkmnpqrstuvwxyz23456789"), std::string::npos);
  EXPECT_EQ(text("SELECT initial_password FROM students WHERE participant_no = ?", "a-01"), *generated);

  // Same number in the same case as the first student.
  auto taken = create("A-01");
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(Is(taken.error(), ErrParticipantTaken));
  auto bad = create("A-02", "Ani", "IX-1", "Lab 9");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(Is(bad.error(), ErrInvalidStudent));
  // The raw error text carries a row prefix, since a single create counts as row 1;
  // InvalidStudentMessage strips it.
  EXPECT_EQ(bad.error().text(), "siswa ke-1: Ruang \"Lab 9\" belum ada. Buat ruangnya dulu atau kosongkan kolom Ruang.");
  EXPECT_EQ(InvalidStudentMessage(bad.error()),
            "Ruang \"Lab 9\" belum ada. Buat ruangnya dulu atau kosongkan kolom Ruang.");
  // Only the two successful creates are audited.
  EXPECT_EQ(auditRows("siswa.tambah"), 2);
}

TEST_F(StudentsTest, UpdateRecordsOnlyWhatChanged) {
  addRoom("Lab 1");
  ASSERT_TRUE(create("1", "Ani", "IX-1", "Lab 1", "kunci1").has_value());
  const std::string hash = text("SELECT password_hash FROM students WHERE participant_no = ?", "1");

  // Same values (the body's number and password are ignored): no write, no audit row.
  ASSERT_TRUE(UpdateStudent(*db_, "admin", "1", T0, {"other", " Ani ", "IX-1", "Lab 1", "lainnya"}).has_value());
  EXPECT_EQ(auditRows("siswa.ubah"), 0);

  // An empty room clears room_id, unlike the import, where an empty room keeps the current room.
  ASSERT_TRUE(UpdateStudent(*db_, "admin", "1", T0, {"", "Ani", "IX-2", "", ""}).has_value());
  EXPECT_EQ(lastDetail("siswa.ubah"), R"({"kelas":["IX-1","IX-2"],"ruang":["Lab 1",""]})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM students WHERE room_id IS NULL AND class_name = 'IX-2'"), 1);
  // An empty password in an update keeps the stored hash.
  EXPECT_EQ(text("SELECT password_hash FROM students WHERE participant_no = ?", "1"), hash);

  auto missing = UpdateStudent(*db_, "admin", "9", T0, {"", "Ani", "IX-2", "", ""});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrStudentNotFound));
  // The body's password is not stored, but it is still checked and can refuse the update.
  auto badPw = UpdateStudent(*db_, "admin", "1", T0, {"", "Ani", "IX-2", "", "a b c d"});
  ASSERT_FALSE(badPw.has_value());
  EXPECT_TRUE(Is(badPw.error(), ErrInvalidStudent));
}

TEST_F(StudentsTest, MoveClassCountsOnlyRealMoves) {
  for (const char* no : {"1", "2", "3"}) ASSERT_TRUE(create(no).has_value());
  ASSERT_TRUE(create("4", "Ani", "X-1").has_value());
  // "4" is already in X-1 and "ghost" does not exist, so only 1 and 2 count as moved; 3 is not
  // listed.
  const std::vector<std::string> nos{"4", "1", "ghost", "2"};
  auto moved = MoveClass(*db_, "admin", nos, " X-1 ", T0);
  ASSERT_TRUE(moved.has_value()) << moved.error().text();
  EXPECT_EQ(*moved, 2);
  // The detail lists the moved numbers sorted, and the target is the trimmed class.
  EXPECT_EQ(lastDetail("siswa.pindah_kelas"), R"({"siswa":["1","2"]})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'siswa.pindah_kelas' AND target = 'X-1'"), 1);

  // Nothing changes the second time: the count is 0 and no audit row is added.
  auto again = MoveClass(*db_, "admin", nos, "X-1", T0);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(auditRows("siswa.pindah_kelas"), 1);

  auto noClass = MoveClass(*db_, "admin", nos, " ", T0);
  ASSERT_FALSE(noClass.has_value());
  EXPECT_EQ(InvalidStudentMessage(noClass.error()), "Kelas tujuan harus diisi (maks. 30 karakter).");
  // An empty selection is refused before the class is used.
  auto none = MoveClass(*db_, "admin", {}, "X-1", T0);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(InvalidStudentMessage(none.error()), "Pilih siswa yang dipindahkan.");
}

TEST_F(StudentsTest, DeactivationEndsSessionsButNeverInTheMiddleOfAnExam) {
  ASSERT_TRUE(create("1", "Ani", "IX-1", "", "kunci1").has_value());
  ASSERT_TRUE(create("2", "Budi", "IX-1", "", "kunci2").has_value());
  auto login = LoginStudent(*db_, "1", "kunci1", T0);
  ASSERT_TRUE(login.has_value());

  // Turning on an active student succeeds without an audit row.
  ASSERT_TRUE(SetStudentActive(*db_, "admin", "1", true, T0).has_value());  // already active
  EXPECT_EQ(auditRows("siswa.aktifkan"), 0);
  ASSERT_TRUE(SetStudentActive(*db_, "admin", "1", false, T0).has_value());
  EXPECT_FALSE(StudentFromToken(*db_, login->token, T0).has_value());
  ASSERT_TRUE(SetStudentActive(*db_, "admin", "1", true, T0).has_value());
  EXPECT_EQ(auditRows("siswa.nonaktifkan"), 1);
  EXPECT_EQ(auditRows("siswa.aktifkan"), 1);
  EXPECT_FALSE(StudentFromToken(*db_, login->token, T0).has_value());  // the ended session stays ended

  // Student 2 is now working; deactivation is refused and the student stays active.
  startAttempt("2");
  auto working = SetStudentActive(*db_, "admin", "2", false, T0);
  ASSERT_FALSE(working.has_value());
  EXPECT_TRUE(Is(working.error(), ErrStudentWorking));
  EXPECT_EQ(count("SELECT active FROM students WHERE participant_no = ?", "2"), 1);
  const std::vector<std::string> nos{"1", "2", "ghost"};
  // Only working students among the given numbers are named, and the unknown "ghost" is ignored.
  auto names = WorkingStudents(*db_, nos);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, std::vector<std::string>{"Budi"});

  auto missing = SetStudentActive(*db_, "admin", "ghost", false, T0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrStudentNotFound));
}

TEST_F(StudentsTest, PasswordResetKeepsSessionsAndPrintsOnTheCard) {
  ASSERT_TRUE(create("1", "Ani", "IX-1", "", "kunci1").has_value());
  auto login = LoginStudent(*db_, "1", "kunci1", T0);
  ASSERT_TRUE(login.has_value());
  // Unlike a deactivation, the reset keeps the existing session working.
  auto pw = ResetStudentPassword(*db_, "admin", "1", T0);
  ASSERT_TRUE(pw.has_value());
  EXPECT_EQ(pw->size(), 6u);
  EXPECT_TRUE(StudentFromToken(*db_, login->token, T0).has_value());
  auto cards = ListCards(*db_, "IX-1");
  ASSERT_TRUE(cards.has_value());
  ASSERT_EQ(cards->size(), 1u);
  // The new password is kept in plain form so that the card can print it.
  EXPECT_EQ((*cards)[0].password, *pw);
  EXPECT_EQ(auditRows("siswa.reset_password"), 1);
  auto missing = ResetStudentPassword(*db_, "admin", "ghost", T0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrStudentNotFound));
}

TEST_F(StudentsTest, ImportKeepsRealAndSimulationAccountsApart) {
  addRoom("Lab 1");
  ASSERT_TRUE(create("R1", "Ani", "IX-1", "Lab 1", "kunci1").has_value());
  const std::string hash = text("SELECT password_hash FROM students WHERE participant_no = ?", "R1");

  // An existing student: name and class change, an empty room keeps the room, the row's password
  // is ignored. A new one is created with the row's password.
  std::vector<StudentInput> rows{{"R1", "Ani Baru", "IX-2", "", "lainnya"}, {"R2", "Budi", "IX-2", "", "kunci2"}};
  auto r = ImportStudents(*db_, "admin", rows, false, T0);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->created, 1);
  EXPECT_EQ(r->updated, 1);
  // The empty room kept room_id 1 from the earlier create.
  EXPECT_EQ(text("SELECT name || '|' || class_name || '|' || room_id FROM students WHERE participant_no = ?", "R1"),
            "Ani Baru|IX-2|1");
  EXPECT_EQ(text("SELECT password_hash FROM students WHERE participant_no = ?", "R1"), hash);
  EXPECT_TRUE(LoginStudent(*db_, "R2", "kunci2", T0).has_value());
  // The detail counts created and updated rows and records whether this was a simulation import.
  EXPECT_EQ(lastDetail("siswa.import"), R"({"baru":1,"diperbarui":1,"simulasi":false})");

  std::vector<StudentInput> sims{{"SIM1", "Sim", "IX-2", "", ""}};
  // Simulation rows are marked with is_simulation = 1.
  ASSERT_TRUE(ImportStudents(*db_, "admin", sims, true, T0).has_value());
  EXPECT_EQ(count("SELECT is_simulation FROM students WHERE participant_no = ?", "SIM1"), 1);

  struct Case {
    std::vector<StudentInput> rows;
    bool simulation;
    std::string text;
  } refused[] = {
      {{{"N1", "A", "X", "", ""}, {"SIM1", "B", "X", "", ""}}, false,
       "siswa ke-2: Nomor peserta ini akun simulasi. Hapus dulu data simulasi, atau import dengan centang "
       "\"Akun simulasi\"."},
      {{{"R2", "B", "X", "", ""}}, true,
       "siswa ke-1: Nomor peserta ini milik siswa sungguhan. Akun simulasi harus memakai nomor lain (mis. diawali "
       "SIM)."},
      {{{"N1", "A", "X", "", ""}, {"N2", "B", "X", "", ""}, {"N1", "C", "X", "", ""}}, false,
       "siswa ke-3: Nomor peserta sama dengan siswa ke-1."},
      {{{"N1", "A", "X", "", ""}, {"N2", "", "X", "", ""}}, false, "siswa ke-2: Nama belum diisi."},
      {{{"R1", "A", "X", "", "x"}}, false,
       "siswa ke-1: Password harus 4–30 karakter tanpa spasi (atau kosongkan agar dibuat otomatis)."},
      {{}, false, "siswa ke-1: Jumlah siswa harus 1–5000."},
  };
  for (const auto& c : refused) {
    auto res = ImportStudents(*db_, "admin", c.rows, c.simulation, T0);
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(Is(res.error(), ErrInvalidStudent));
    EXPECT_EQ(res.error().text(), c.text);
  }
  // Only R1, R2 and SIM1 exist, so no refused import left any row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM students"), 3);  // nothing of the refused imports
  EXPECT_EQ(auditRows("siswa.import"), 2);
}

TEST_F(StudentsTest, ListsAndClassSummaries) {
  addRoom("Lab 1");
  ASSERT_TRUE(create("2", "Budi", "IX-1", "Lab 1").has_value());
  ASSERT_TRUE(create("1", "Ani", "IX-1").has_value());
  ASSERT_TRUE(create("3", "Cici", "VIII-1").has_value());
  std::vector<StudentInput> sims{{"S1", "Sim", "IX-1", "", ""}};
  ASSERT_TRUE(ImportStudents(*db_, "admin", sims, true, T0).has_value());
  // An empty initial_password is what withoutPassword counts.
  exec("UPDATE students SET initial_password = '' WHERE participant_no = '1'");
  ASSERT_TRUE(SetStudentActive(*db_, "admin", "3", false, T0).has_value());

  auto classes = ListClasses(*db_, false);
  ASSERT_TRUE(classes.has_value());
  // VIII-1 holds only the now inactive Cici and is left out when inactive classes are not asked
  // for. IX-1 counts its three students, including the simulation one.
  ASSERT_EQ(classes->size(), 1u);
  const ClassSummary& ix = (*classes)[0];
  EXPECT_EQ(ix.className, "IX-1");
  EXPECT_EQ(ix.students, 3);
  EXPECT_EQ(ix.withoutPassword, 1);
  EXPECT_EQ(ix.simulation, 1);
  EXPECT_EQ(ix.inactive, 0);
  auto all = ListClasses(*db_, true);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].className, "VIII-1");
  EXPECT_EQ((*all)[1].inactive, 1);

  auto cards = ListCards(*db_, "IX-1");
  ASSERT_TRUE(cards.has_value());
  // The cards come in number order, 1, 2 then S1, and carry the room name and the simulation flag.
  ASSERT_EQ(cards->size(), 3u);
  EXPECT_EQ((*cards)[0].participantNo, "1");
  EXPECT_EQ((*cards)[1].room, "Lab 1");
  EXPECT_TRUE((*cards)[2].simulation);

  auto admin = ListStudentsAdmin(*db_, "");
  ASSERT_TRUE(admin.has_value());
  ASSERT_EQ(admin->size(), 4u);
  EXPECT_EQ((*admin)[0].participantNo, "1");
  EXPECT_FALSE((*admin)[0].hasPassword);
  // The expected order puts the IX-1 students before Cici, who is in VIII-1 and inactive.
  EXPECT_EQ((*admin)[3].className, "VIII-1");
  EXPECT_FALSE((*admin)[3].active);

  // The status filter keeps students matching either status, so the inactive Cici and the
  // simulation S1 both come back.
  const std::vector<std::string> cls{"IX-1", "VIII-1"}, st{"nonaktif", "simulasi"};
  auto exported = ListStudentsExport(*db_, cls, st);
  ASSERT_TRUE(exported.has_value());
  ASSERT_EQ(exported->size(), 2u);
  EXPECT_EQ((*exported)[0].card.participantNo, "S1");
  EXPECT_EQ((*exported)[1].Status(), "nonaktif");
}

}  // namespace
}  // namespace tavi::auth
