// Exam groups, make-up exams with the absent list, simulation clean-up and grade locks, on a real
// database through the real operations.
#include <gtest/gtest.h>

#include "exam/grade_lock.h"
#include "exam/groups.h"
#include "exam/makeups.h"
#include "exam/simulation.h"
#include "fixture.h"

namespace tavi::exam {
namespace {

// Test helpers layered on the shared exam fixture. They insert rows directly and build make-up
// requests so each test can set up exactly the state it checks.
class AdminTest : public ExamTest {
 protected:
  // Counts audit rows whose action equals the given text exactly. Tests use it to check that an
  // operation wrote one row, or none at all.
  int64_t audits(const std::string& action) {
    return count("SELECT COUNT(*) FROM audit_log WHERE action = '" + action + "'");
  }
  // A make-up window: tomorrow 07:00-09:00.
  MakeupInput makeups(std::vector<MakeupItem> items) {
    // Example: with `day` at midnight, the window runs from day+24h+7h to day+24h+9h, two hours on
    // the next day.
    MakeupInput in;
    in.startsAt = day + Day + 7 * Hour;
    in.endsAt = day + Day + 9 * Hour;
    in.items = std::move(items);
    return in;
  }
  // The session is the exam's lowest-id session, picked by the subquery that reuses ?1. By default
  // the attempt is finished, ends at time 1, and has seed 1 and start 0.
  int64_t attemptOf(int64_t examId, int64_t studentId, const char* status = "finished", int64_t endsAt = 1) {
    return exec(R"(INSERT INTO attempts (exam_id, session_id, student_id, seed, started_at, ends_at, status)
                   VALUES (?1, (SELECT MIN(id) FROM exam_sessions WHERE exam_id = ?1), ?2, 1, 0, ?3, ?4))",
                examId, studentId, endsAt, status);
  }
};

TEST_F(AdminTest, GroupsNameRenameArchiveDelete) {
  // The raw name has outer spaces, a run of spaces and a no-break space. It is stored as "SAS
  // Ganjil 2026", so names are trimmed and inner whitespace runs become single spaces.
  auto pts = CreateGroup(*db_, "admin", "  SAS   Ganjil\u00a02026 ", now);
  ASSERT_TRUE(pts) << pts.error().text();
  auto groups = ListGroups(*db_);
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0].name, "SAS Ganjil 2026");

  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"sas ganjil 2026", "nama grup sudah dipakai"},
      {"   ", "Nama grup harus diisi (maks. 60 karakter)."},
      {std::string(61, 'g'), "Nama grup harus diisi (maks. 60 karakter)."},
      {std::string(60, 'g'), ""},
  };
  // failure() gives "" on success. The cases show that duplicates are caught regardless of case,
  // that a blank name is treated as empty after trimming, and that the length limit is 60
  // characters: 61 is refused and exactly 60 is accepted.
  for (const auto& c : cases) EXPECT_EQ(failure(CreateGroup(*db_, "admin", c.name, now)), c.want) << c.name;
  // Letter case beyond ASCII counts as the same name too.
  ASSERT_TRUE(CreateGroup(*db_, "admin", "Ujian Ölçü", now));
  EXPECT_TRUE(Is(CreateGroup(*db_, "admin", "UJIAN ÖLÇÜ", now).error(), ErrGroupNameTaken));

  // Renaming onto another group's name in different case is refused just as creating it would be,
  // and an unknown id is reported as not found.
  EXPECT_TRUE(Is(RenameGroup(*db_, "admin", *pts, "ujian ölçü", now).error(), ErrGroupNameTaken));
  EXPECT_TRUE(Is(RenameGroup(*db_, "admin", 999, "X", now).error(), ErrGroupNotFound));
  // The detail records the old name even though it equals the new one, so a no-op rename still
  // leaves one audit row.
  ASSERT_TRUE(RenameGroup(*db_, "admin", *pts, "SAS Ganjil 2026", now));  // unchanged, still recorded
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'grup_ujian.ubah' AND detail = '{\"nama_lama\":\"SAS Ganjil 2026\"}'"), 1);

  // A group with an exam cannot go; archived, its exam leaves the default list but not its own.
  ExamInput in = form("IPA");
  in.groupId = *pts;
  const int64_t exam = create(in);
  // Deleting is refused while an exam points at the group.
  EXPECT_TRUE(Is(DeleteGroup(*db_, "admin", *pts, now).error(), ErrGroupNotEmpty));
  ASSERT_TRUE(SetGroupArchived(*db_, "admin", *pts, true, now));
  ASSERT_TRUE(SetGroupArchived(*db_, "admin", *pts, true, now));  // nothing to change: no second row
  EXPECT_EQ(audits("grup_ujian.arsipkan"), 1);
  // The default filter hides exams of archived groups. Filtering by this group's id still lists
  // the exam.
  auto list = ListExams(*db_, now, GroupFilter{});
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  list = ListExams(*db_, now, GroupFilter{*pts, false});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, exam);
  groups = ListGroups(*db_);
  // Archived groups sort after active ones, and each group carries its exam count.
  EXPECT_TRUE(groups->back().archived);  // active ones first
  EXPECT_EQ(groups->back().exams, 1);

  ASSERT_TRUE(SetGroupArchived(*db_, "admin", *pts, false, now));
  EXPECT_EQ(audits("grup_ujian.aktifkan"), 1);
  // An empty group can be deleted. Deleting it again finds nothing, and only the successful delete
  // is audited.
  const int64_t empty = *CreateGroup(*db_, "admin", "Kosong", now);
  ASSERT_TRUE(DeleteGroup(*db_, "admin", empty, now));
  EXPECT_TRUE(Is(DeleteGroup(*db_, "admin", empty, now).error(), ErrGroupNotFound));
  EXPECT_EQ(audits("grup_ujian.hapus"), 1);
}

TEST_F(AdminTest, MakeupsForTwoExamsInOneRequest) {
  // 1001 sits Matematika below, while 1002 and 1003 become make-up students. 1003 is in class X-2,
  // which is the class the Bahasa exam is for.
  const int64_t s1 = student("1001"), s2 = student("1002"), s3 = student("1003", "X-2");
  const int64_t group = exec("INSERT INTO exam_groups (name, created_at) VALUES ('PTS', 1)");
  ExamInput a = form("Matematika");
  a.groupId = group;
  a.shuffleQuestions = true;
  // The source's lock_after_seconds of 20 must be copied to the make-up; the query below checks
  // for it.
  a.lock = {false, 20};
  const int64_t math = create(a);
  ExamInput b = form("Bahasa", {"X-2"});
  // Bahasa is moved three hours later so the two source exams do not overlap each other.
  b.startsAt += 3 * Hour;
  b.endsAt += 3 * Hour;
  const int64_t lang = create(b);
  attemptOf(math, s1);
  const int64_t r = room("Lab 1");

  // One request holds two items, each a source exam with participant numbers. " 1003 " is trimmed
  // before lookup, and the ids come back in item order.
  auto in = makeups({{math, {"1002", " 1003 "}}, {lang, {"1003"}}});
  in.rooms = {{r, "", ""}};
  auto ids = CreateMakeups(*db_, "admin", now, in);
  ASSERT_TRUE(ids) << ids.error().text();
  ASSERT_EQ(ids->size(), 2u);
  // The whole request writes one audit row, whose target is the make-up titles joined with ", ".
  EXPECT_EQ(audits("ujian.susulan"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'ujian.susulan' AND target = "
                  "'Susulan — Matematika, Susulan — Bahasa'"),
            1);
  // A copy of the source exam for exactly the listed students, one session "Susulan" in the room.
  const std::string m = std::to_string((*ids)[0]);
  // The copy takes "Susulan — " plus the source title and points back through makeup_of. It also
  // keeps the group, the shuffle setting, the lock seconds and the package.
  EXPECT_EQ(count("SELECT COUNT(*) FROM exams WHERE id = " + m + " AND title = 'Susulan — Matematika' AND makeup_of = " +
                  std::to_string(math) + " AND group_id = " + std::to_string(group) +
                  " AND shuffle_questions = 1 AND lock_after_seconds = 20 AND package_id = " + std::to_string(package)),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM exam_questions WHERE exam_id = " + m), 1);
  // The make-up targets students only: no class rows, and exactly the two listed students.
  EXPECT_EQ(count("SELECT COUNT(*) FROM exam_classes WHERE exam_id = " + m), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM exam_students WHERE exam_id = " + m), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM exam_sessions s JOIN session_rooms r ON r.session_id = s.id WHERE s.exam_id = " +
                  m + " AND s.name = 'Susulan'"),
            1);
  EXPECT_TRUE(takesPart((*ids)[0], "1003"));
  EXPECT_FALSE(takesPart((*ids)[0], "1001"));
  (void)s2;
  (void)s3;

  // The absent list: who did not start, with the newest make-up that lists them.
  auto absent = AbsentStudents(*db_, math);
  ASSERT_TRUE(absent);
  ASSERT_EQ(absent->size(), 2u);
  EXPECT_EQ((*absent)[0].participantNo, "1002");
  EXPECT_EQ((*absent)[0].scheduled, "Susulan — Matematika");
  EXPECT_EQ((*absent)[1].participantNo, "1003");
  EXPECT_TRUE(Is(AbsentStudents(*db_, 999).error(), ErrExamNotFound));
}

TEST_F(AdminTest, MakeupRefusals) {
  student("1001");
  student("2001", "SIM", true);
  // Sources for the refusals: a normal exam; one moved five hours later and stripped of its
  // package; and an instant exam with a token.
  const int64_t math = create(form("Matematika"));
  ExamInput noPackage = form("Tanpa paket");
  noPackage.startsAt += 5 * Hour;
  noPackage.endsAt += 5 * Hour;
  const int64_t bare = create(noPackage);
  exec("UPDATE exams SET package_id = NULL WHERE id = ?", bare);
  const int64_t instant = exec(R"(INSERT INTO exams (title, subject, duration_minutes, created_at, instant, token,
                                                     package_id) VALUES ('Kuis', 'IPA', 30, 0, 1, 'ABCDEF', ?))",
                               package);
  // A valid make-up, kept so it can serve as a source the rules must reject. It also accounts for
  // the single audit row checked at the end.
  auto made = CreateMakeups(*db_, "admin", now, makeups({{math, {"1001"}}}));
  ASSERT_TRUE(made);
  const int64_t makeup = (*made)[0];

  struct Case {
    const char* name;
    MakeupInput in;
    std::string want;
  } cases[] = {
      {"no items", makeups({}), "Pilih minimal satu ujian asal."},
      {"end before start",
       [&] {
         auto in = makeups({{math, {"1001"}}});
         // A window whose end equals its start is refused, so zero-length windows count as
         // invalid.
         in.endsAt = in.startsAt;
         return in;
       }(),
       "Jadwal susulan tidak valid: jam selesai harus setelah jam mulai."},
      {"15 days",
       [&] {
         auto in = makeups({{math, {"1001"}}});
         // Fifteen days is one more than the fourteen-day limit in the message.
         in.endsAt = in.startsAt + 15 * Day;
         return in;
       }(),
       "Satu sesi maksimal 14 hari."},
      {"same source twice", makeups({{math, {"1001"}}, {math, {"1001"}}}), "Ujian asal yang sama dipilih dua kali."},
      {"make-up of a make-up", makeups({{makeup, {"1001"}}}),
       "Susulan — Matematika sudah ujian susulan; pilih ujian aslinya."},
      {"instant", makeups({{instant, {"1001"}}}), "Kuis ujian instan; susulannya dibuat guru lewat Ujian instan."},
      {"no package", makeups({{bare, {"1001"}}}), "Tanpa paket tidak punya paket soal."},
      {"nobody", makeups({{math, {" "}}}), "Pilih siswa susulan untuk Matematika."},
      {"unknown student", makeups({{math, {"9999"}}}), "Nomor peserta tidak ditemukan: 9999."},
      {"simulation account", makeups({{math, {"2001"}}}),
       "Akun simulasi hanya bisa ikut ujian simulasi: 2001. Hapus dari Siswa tertentu, atau centang \"Ujian simulasi "
       "(gladi)\"."},
      {"unknown exam", makeups({{999, {"1001"}}}), "ujian tidak ditemukan"},
      // The second item fails: the first one is not kept either.
      {"second item bad", makeups({{math, {"1001"}}, {makeup, {"1001"}}}),
       "Susulan — Matematika sudah ujian susulan; pilih ujian aslinya."},
  };
  // Every refusal must leave the exams count unchanged. For "second item bad" this shows the
  // first, valid item is not kept either.
  for (auto& c : cases) {
    const int64_t before = count("SELECT COUNT(*) FROM exams");
    EXPECT_EQ(failure(CreateMakeups(*db_, "admin", now, c.in)), c.want) << c.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM exams"), before) << c.name;
  }
  EXPECT_EQ(audits("ujian.susulan"), 1);
}

// The make-up of an exam in an archived group gets group 0, so it shows in the default list while
// its source stays hidden.
TEST_F(AdminTest, MakeupOfAnExamInAnArchivedGroupHasNoGroup) {
  student("1001");
  const int64_t group = exec("INSERT INTO exam_groups (name, created_at) VALUES ('PAS', 1)");
  ExamInput in = form("Fisika");
  in.groupId = group;
  const int64_t exam = create(in);
  ASSERT_TRUE(SetGroupArchived(*db_, "admin", group, true, now));
  auto ids = CreateMakeups(*db_, "admin", now, makeups({{exam, {"1001"}}}));
  ASSERT_TRUE(ids) << ids.error().text();
  auto list = ListExams(*db_, now, GroupFilter{});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, (*ids)[0]);
  EXPECT_EQ((*list)[0].input.groupId, 0);
}

TEST_F(AdminTest, MakeupsMeetTheScheduleButNotEachOther) {
  student("1001");
  student("1002");
  const int64_t a = create(form("A"));
  ExamInput later = form("B");
  later.startsAt += 4 * Hour;
  later.endsAt += 4 * Hour;
  const int64_t b = create(later);
  // Two make-ups in the same window do not collide with each other.
  ASSERT_TRUE(CreateMakeups(*db_, "admin", now, makeups({{a, {"1001"}}, {b, {"1001"}}})));
  // A make-up placed on top of a scheduled exam its student sits is refused.
  auto clash = makeups({{a, {"1002"}}});
  // Unlike the helper's next-day window, this one is 07:00 to 08:00 on `day` itself, which is when
  // source exam A is scheduled.
  clash.startsAt = day + 7 * Hour;
  clash.endsAt = day + 8 * Hour;
  auto r = CreateMakeups(*db_, "admin", now, clash);
  ASSERT_FALSE(r);
  // The refusal carries the details of the clash, which ConflictOf extracts.
  EXPECT_NE(ConflictOf(r.error()), nullptr);
}

// --- simulations ---

class SimulationTest : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    // The lowest question id, used as question_id in every row fullAttempt writes.
    question = count("SELECT MIN(id) FROM questions");
  }
  int64_t simulation(const std::string& title, std::vector<std::string> classes, int64_t shift = 0) {
    ExamInput in = form(title, std::move(classes));
    in.simulation = true;
    // The shift moves both start and end, so the rehearsal keeps its length.
    in.startsAt += shift;
    in.endsAt += shift;
    return create(in);
  }
  // An attempt with a row in every table that refers to attempts.
  int64_t fullAttempt(int64_t examId, int64_t studentId) {
    // Per attempt this writes one answers row and two answer_log rows. One of the log rows is late
    // and carries a 'tolak' decision. Three attempts therefore give the 3 answers and 6 log rows
    // the plan expects.
    const int64_t a = attemptOf(examId, studentId);
    exec("INSERT INTO answers (attempt_id, question_id, value, client_seq, server_seq, updated_at) VALUES (?, ?, '1', 1, 1, 0)",
         a, question);
    const int64_t log = exec(R"(INSERT INTO answer_log (attempt_id, question_id, value, client_seq, server_seq,
                                                        session_version, late, received_at)
                                VALUES (?, ?, '1', 2, 2, 1, 1, 0))",
                             a, question);
    exec("INSERT INTO answer_log (attempt_id, question_id, value, client_seq, server_seq, session_version, received_at) "
         "VALUES (?, ?, '1', 1, 1, 1, 0)",
         a, question);
    exec("INSERT INTO late_decisions (log_id, decision, decided_by, decided_at) VALUES (?, 'tolak', 'p', 0)", log);
    exec("INSERT INTO answer_scores (attempt_id, question_id, points, graded_at) VALUES (?, ?, 1, 0)", a, question);
    exec(R"(INSERT INTO attempt_scores (attempt_id, earned, max_points, score, correct_count, pending_essays, graded_at)
            VALUES (?, 0, 1, 0, 0, 0, 0))",
         a);
    exec("INSERT INTO regrade_queue (attempt_id, queued_at) VALUES (?, 0)", a);
    exec(R"(INSERT INTO pending_merges (attempt_id, question_id, value, client_seq, session_version, received_at)
            VALUES (?, ?, '1', 3, 1, 0))",
         a, question);
    exec("INSERT INTO violations (attempt_id, kind, duration_ms, created_at) VALUES (?, 'blur', 10, 0)", a);
    return a;
  }
  int64_t question = 0;
};

TEST_F(SimulationTest, DeletesEveryRowAndOnlyThisRehearsalsAccounts) {
  const int64_t took = student("S01", "SIM-A", true);        // sat it: goes
  const int64_t absent = student("S02", "SIM-A", true);      // participant who never came: goes
  const int64_t twice = student("S03", "SIM-A", true);       // also sat another rehearsal: stays
  const int64_t listed = student("S04", "SIM-A", true);      // listed for next week's rehearsal: stays
  const int64_t other = student("S05", "SIM-B", true);       // never a participant: untouched
  const int64_t real = student("1001", "X-1");               // ordinary account listed individually
  // Only Gladi 1 is deleted. Gladi 0, three days earlier, and Gladi 2, a week later, are what keep
  // S03 and S04.
  const int64_t last = simulation("Gladi 1", {"SIM-A"});
  exec("INSERT INTO exam_students (exam_id, student_id) VALUES (?, ?)", last, real);
  const int64_t earlier = simulation("Gladi 0", {"SIM-C"}, -3 * Day);
  exec("INSERT INTO exam_students (exam_id, student_id) VALUES (?, ?)", earlier, twice);
  const int64_t next = simulation("Gladi 2", {"SIM-C"}, 7 * Day);
  exec("INSERT INTO exam_students (exam_id, student_id) VALUES (?, ?)", next, listed);
  fullAttempt(last, took);
  fullAttempt(last, twice);
  fullAttempt(last, real);
  fullAttempt(earlier, twice);
  // Accounts imported after the rehearsal ended into its class, for the next one.
  exec(R"(INSERT INTO students (participant_no, name, class_name, password_hash, is_simulation, created_at)
          VALUES ('S06', 'Baru', 'SIM-A', 'x', 1, ?))",
       day + 10 * Hour);
  exec("INSERT INTO student_sessions (token_hash, student_id, created_at, expires_at) VALUES ('h1', ?, 0, 1)", took);
  exec("INSERT INTO exam_excluded (exam_id, student_id) VALUES (?, ?)", next, absent);

  auto plan = PlanSimulationDelete(*db_, last);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->title, "Gladi 1");
  // Three attempts on Gladi 1: S01, S03 and the ordinary 1001. working is 0 because attemptOf
  // marks them finished.
  EXPECT_EQ(plan->attempts, 3);
  EXPECT_EQ(plan->answers, 3);
  EXPECT_EQ(plan->answerLog, 6);
  EXPECT_EQ(plan->accounts, 2);
  EXPECT_EQ(plan->accountNumbers, (std::vector<std::string>{"S01", "S02"}));
  ASSERT_EQ(plan->kept.size(), 2u);
  EXPECT_EQ(plan->kept[0].participantNo, "S03");
  EXPECT_EQ(plan->kept[0].reason, KeptOtherSimulation);
  EXPECT_EQ(plan->kept[1].participantNo, "S04");
  EXPECT_EQ(plan->working, 0);

  auto done = DeleteSimulation(*db_, "admin", last, now);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->accounts, 2);
  // Only Gladi 0's attempt survives, with its two log rows and one row in each of the other
  // attempt tables.
  EXPECT_EQ(count("SELECT COUNT(*) FROM answer_log"), 2);  // the earlier rehearsal's
  for (const char* table : {"answers", "answer_scores", "attempt_scores", "regrade_queue",
                            "pending_merges", "violations"}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 1) << table;  // the earlier rehearsal's
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM late_decisions"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attempts"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM exams WHERE id = " + std::to_string(last)), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM exam_sessions WHERE exam_id = " + std::to_string(last)), 0);
  auto left = db_->Read([](db::Conn& c) {
    return c.QueryText("SELECT group_concat(participant_no, ',') FROM (SELECT participant_no FROM students ORDER BY 1)");
  });
  ASSERT_TRUE(left);
  // S01 and S02 are gone. 1001 is an ordinary account, S05 was never a participant and S06 was
  // created after the rehearsal, so all three stay, along with the kept S03 and S04.
  EXPECT_EQ(left->value_or(""), "1001,S03,S04,S05,S06");
  // S01's login session and S02's exclusion from Gladi 2 go with their accounts.
  EXPECT_EQ(count("SELECT COUNT(*) FROM student_sessions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM exam_excluded"), 0);
  // The detail lists two deleted accounts, the kept numbers, 3 answers, 6 log rows and 3 attempts,
  // matching the plan above.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'simulasi.hapus' AND detail = "
                  "'{\"akun_simulasi_dihapus\":2,\"akun_simulasi_disimpan\":[\"S03\",\"S04\"],\"jawaban\":3,"
                  "\"log_jawaban\":6,\"pengerjaan\":3}'"),
            1);
  (void)other;
}

TEST_F(SimulationTest, Refusals) {
  const int64_t sim = student("S01", "SIM-A", true);
  student("1001");
  const int64_t ordinary = create(form("Biasa", {"X-1"}));
  const int64_t gladi = simulation("Gladi", {"SIM-A"}, 4 * Hour);

  // Only simulation exams can be deleted this way, and an unknown id is reported as not found.
  EXPECT_EQ(failure(PlanSimulationDelete(*db_, ordinary)),
            "Hanya ujian simulasi yang bisa dihapus bersama datanya. Ujian biasa yang sudah dikerjakan tidak bisa "
            "dihapus.");
  EXPECT_TRUE(Is(PlanSimulationDelete(*db_, 999).error(), ErrExamNotFound));

  // An attempt still in progress, ending at day+20h, counts as working and blocks the delete until
  // it is finished.
  const int64_t a = attemptOf(gladi, sim, "in_progress", day + 20 * Hour);
  auto plan = PlanSimulationDelete(*db_, gladi);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->working, 1);
  EXPECT_EQ(failure(DeleteSimulation(*db_, "admin", gladi, now)),
            "Masih ada siswa yang mengerjakan ujian ini. Tunggu sampai semua selesai (atau kumpulkan paksa), lalu "
            "hapus.");
  exec("UPDATE attempts SET status = 'finished' WHERE id = ?", a);

  // Once no one is working, an existing make-up of the rehearsal still blocks the delete, and the
  // error names it by title.
  auto made = CreateMakeups(*db_, "admin", now, makeups({{gladi, {"S01"}}}));
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(failure(DeleteSimulation(*db_, "admin", gladi, now)),
            "Ujian ini masih punya ujian susulan (Susulan — Gladi). Hapus ujian susulannya dulu.");
  // Neither refused delete removed anything.
  EXPECT_EQ(count("SELECT COUNT(*) FROM students"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attempts"), 1);
}

// --- grade locks ---

TEST_F(AdminTest, LockRefusedWhileAnyoneWorksEvenPastTheDeadline) {
  const int64_t s1 = student("1001"), s2 = student("1002");
  const int64_t exam = create(form("IPA"));
  // Both deadlines have passed; the background job has not closed the attempts yet.
  const int64_t a1 = attemptOf(exam, s1, "in_progress", now - Minute);
  attemptOf(exam, s2, "in_progress", now - Minute);
  auto r = LockExamGrades(*db_, "admin", exam, now);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrStillWorking));
  EXPECT_EQ(StillWorkingCount(r.error()), 2);
  EXPECT_EQ(r.error().text(), "masih ada 2 siswa yang sedang mengerjakan");
  EXPECT_EQ(count("SELECT COUNT(*) FROM exams WHERE grades_locked_at IS NOT NULL"), 0);
  // After the attempts are timed out the lock succeeds. A second lock reports ErrAlreadyLocked,
  // and an unknown exam is not found for both lock and unlock.
  exec("UPDATE attempts SET status = 'timed_out' WHERE exam_id = ?", exam);
  ASSERT_TRUE(LockExamGrades(*db_, "admin", exam, now));
  EXPECT_TRUE(Is(LockExamGrades(*db_, "admin", exam, now).error(), ErrAlreadyLocked));
  EXPECT_TRUE(Is(LockExamGrades(*db_, "admin", 999, now).error(), ErrExamNotFound));
  EXPECT_TRUE(Is(UnlockGrades(*db_, "admin", 999, now).error(), ErrExamNotFound));
  (void)a1;
}

TEST_F(AdminTest, LockDecidesWhatWaitsAndUnlockReopensOnlyItsSessions) {
  const int64_t s1 = student("1001");
  const int64_t exam = create(form("IPA"));
  const int64_t q = count("SELECT MIN(id) FROM questions");
  // A second session that was closed before the lock, a third that the lock closes.
  const int64_t closedEarlier = exec(R"(INSERT INTO exam_sessions (exam_id, name, starts_at, ends_at, status)
                                        VALUES (?, 'Sesi 2', ?, ?, 'closed'))",
                                     exam, day + 10 * Hour, day + 11 * Hour);
  const int64_t a = attemptOf(exam, s1);
  // A late log row with no decision yet. The lock must reject it, and the returned count of 1
  // refers to it.
  const int64_t undecided = exec(R"(INSERT INTO answer_log (attempt_id, question_id, value, client_seq, server_seq,
                                                            session_version, late, received_at)
                                    VALUES (?, ?, '2', 5, 5, 1, 1, 0))",
                                 a, q);
  // This late row already has a 'terima' decision, so the lock leaves it alone.
  const int64_t decided = exec(R"(INSERT INTO answer_log (attempt_id, question_id, value, client_seq, server_seq,
                                                          session_version, late, received_at)
                                  VALUES (?, ?, '3', 4, 4, 1, 1, 0))",
                               a, q);
  exec("INSERT INTO late_decisions (log_id, decision, decided_by, decided_at) VALUES (?, 'terima', 'p', 0)", decided);
  // Two pending merges, one of them late. The lock marks both 'abaikan', decided by the admin.
  exec(R"(INSERT INTO pending_merges (attempt_id, question_id, value, client_seq, session_version, received_at)
          VALUES (?, ?, '1', 3, 1, 0))",
       a, q);
  exec(R"(INSERT INTO pending_merges (attempt_id, question_id, value, client_seq, session_version, received_at, late)
          VALUES (?, ?, '1', 4, 1, 0, 1))",
       a, q);
  exec("INSERT INTO regrade_queue (attempt_id, queued_at) VALUES (?, 0)", a);

  auto rejected = LockExamGrades(*db_, "admin", exam, now);
  ASSERT_TRUE(rejected) << rejected.error().text();
  EXPECT_EQ(*rejected, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM late_decisions WHERE decision = 'tolak' AND log_id = " +
                  std::to_string(undecided)),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_merges WHERE decision = 'abaikan' AND decided_by = 'admin'"), 2);
  // Only the fixture's own open session is closed by the lock and flagged closed_by_lock.
  EXPECT_EQ(count("SELECT COUNT(*) FROM exam_sessions WHERE status = 'closed' AND closed_by_lock = 1"), 1);
  auto list = ListExams(*db_, now, GroupFilter{});
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].status, StatusFinished);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'nilai.kunci' AND detail = "
                  "'{\"jawaban_hp_lama_diabaikan\":2,\"jawaban_terlambat_ditolak\":1,\"ujian\":" +
                  std::to_string(exam) + "}'"),
            1);

  // The unlock is one minute after the lock. Unlocking again fails, because the exam is no longer
  // grade-locked.
  ASSERT_TRUE(UnlockGrades(*db_, "admin", exam, now + Minute));
  EXPECT_TRUE(Is(UnlockGrades(*db_, "admin", exam, now).error(), ErrNotGradesLocked));
  // The session the lock closed goes back to 'scheduled' with its flag cleared, while the
  // earlier-closed session stays closed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM exam_sessions WHERE status = 'scheduled' AND closed_by_lock = 0"), 1);
  EXPECT_EQ(count("SELECT status = 'closed' FROM exam_sessions WHERE id = " + std::to_string(closedEarlier)), 1);
  // What the lock decided stays decided.
  EXPECT_EQ(count("SELECT COUNT(*) FROM late_decisions"), 2);
  // dikunci_pada is `now`, the lock's time. The detail also records the counts 1 and 1 for the
  // pending recalculation and the reopened session.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'nilai.buka_kunci' AND detail = "
                  "'{\"dikunci_pada\":" + std::to_string(now) +
                  ",\"hitung_ulang_tertunda\":1,\"sesi_dibuka_lagi\":1,\"ujian\":" + std::to_string(exam) + "}'"),
            1);
}

}  // namespace
}  // namespace tavi::exam
