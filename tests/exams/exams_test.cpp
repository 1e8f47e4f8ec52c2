// Exams: the form's checks, what freezes after the first attempt, deletion, the administrator's
// list with status, day and order, the manual order of a day, and groups in the list and the form.
#include <gtest/gtest.h>

#include <functional>

#include "fixture.h"

namespace tavi::exam {
namespace {

// Each case starts from a fresh form titled with the case name and applies one change. The form
// must then either be accepted, where failure() gives "", or be refused with exactly the wanted
// text. Refused forms must also carry ErrInvalidExam. The table probes both edges of each limit:
// durations 5 and 600 pass while 4 and 601 fail, titles over 100 fail, subjects of 61 fail, and
// lock limits 2 and 61 fail.
TEST_F(ExamTest, FormChecks) {
  // The case "lock off beats a bad limit" passes with a limit of 99, so the 3–60 second range is
  // only enforced while the lock is on.
  struct Case {
    const char* name;
    std::function<void(ExamInput&)> change;
    std::string want;  // "" = accepted
  } cases[] = {
      {"duration 5", [](ExamInput& in) { in.durationMinutes = 5; }, ""},
      {"duration 600", [](ExamInput& in) { in.durationMinutes = 600; }, ""},
      {"duration 4", [](ExamInput& in) { in.durationMinutes = 4; }, "Durasi harus 5–600 menit."},
      {"duration 601", [](ExamInput& in) { in.durationMinutes = 601; }, "Durasi harus 5–600 menit."},
      {"title blank", [](ExamInput& in) { in.title = "\u00a0 "; }, "Judul ujian harus diisi (maks. 100 karakter)."},
      {"title 101", [](ExamInput& in) { in.title = std::string(101, 'j'); },
       "Judul ujian harus diisi (maks. 100 karakter)."},
      {"title 100 letters of two bytes", [](ExamInput& in) {
         // Each "é" takes two bytes in UTF-8, so this title is 200 bytes but 100 characters. Its
         // acceptance, next to the refused 101 'j', shows the title limit counts characters, not
         // bytes.
         in.title.clear();
         for (int i = 0; i < 100; ++i) in.title += "é";
       },
       ""},
      {"no package", [](ExamInput& in) { in.packageId = 0; }, "Pilih paket soal."},
      {"package gone", [](ExamInput& in) { in.packageId = 999; }, "Paket soal tidak ditemukan."},
      {"subject 61", [](ExamInput& in) { in.subject = std::string(61, 'm'); }, "Mapel harus diisi (maks. 60 karakter)."},
      {"lock 2", [](ExamInput& in) { in.lock.afterSeconds = 2; }, "Batas keluar halaman harus 3–60 detik."},
      {"lock 61", [](ExamInput& in) { in.lock.afterSeconds = 61; }, "Batas keluar halaman harus 3–60 detik."},
      {"lock off beats a bad limit", [](ExamInput& in) { in.lock = {true, 99}; }, ""},
      {"start equals end", [](ExamInput& in) { in.endsAt = in.startsAt; },
       "Jadwal sesi tidak valid: jam selesai harus setelah jam mulai."},
      {"no start", [](ExamInput& in) { in.startsAt = 0; },
       "Jadwal sesi tidak valid: jam selesai harus setelah jam mulai."},
      {"14 days", [](ExamInput& in) { in.endsAt = in.startsAt + 14 * Day; }, ""},
      {"14 days and 1 ms", [](ExamInput& in) { in.endsAt = in.startsAt + 14 * Day + 1; }, "Satu sesi maksimal 14 hari."},
      {"unknown group", [](ExamInput& in) { in.groupId = 5; }, "Grup ujian tidak ditemukan."},
      {"unknown room", [](ExamInput& in) { in.rooms = {{77, "", ""}}; },
       "Ada ruang yang tidak ditemukan. Muat ulang halaman."},
  };
  // Counts successes. It sets how far each form is shifted and is the row count expected in exams
  // and audit_log at the end.
  int accepted = 0;
  for (auto& c : cases) {
    ExamInput in = form(c.name);
    // Every accepted exam gets a fortnight of its own, so that none collides with another.
    in.startsAt += accepted * 15 * Day;
    // For example, the third accepted case (accepted = 2) moves 30 days ahead. The 15-day step
    // exceeds the longest allowed session, 14 days, so the "14 days" case still ends before the
    // next window starts.
    in.endsAt += accepted * 15 * Day;
    // The change runs after the shift, so cases such as "no start" and "start equals end"
    // overwrite the shifted times instead of being moved.
    c.change(in);
    auto id = CreateExam(*db_, "admin", now, in);
    EXPECT_EQ(failure(id), c.want) << c.name;
    if (id) {
      ++accepted;
    } else {
      EXPECT_TRUE(Is(id.error(), ErrInvalidExam)) << c.name;
    }
  }
  // Only accepted forms leave an exam row and one 'ujian.tambah' audit entry; refused forms write
  // neither.
  EXPECT_EQ(count("SELECT COUNT(*) FROM exams"), accepted);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'ujian.tambah'"), accepted);

  // The lock column and its reading back.
  EXPECT_EQ(count("SELECT lock_after_seconds FROM exams WHERE title = 'duration 5'"), 5);
  // "duration 5" reads back 5, the form's default limit. A lock switched off is stored as 0 even
  // though the input carried 99.
  EXPECT_EQ(count("SELECT lock_after_seconds FROM exams WHERE title = 'lock off beats a bad limit'"), 0);
  auto list = ListExams(*db_, now, {});
  ASSERT_TRUE(list);
  for (const auto& e : *list) {
    if (e.input.title == "lock off beats a bad limit") {
      EXPECT_TRUE(e.input.lock.off);
      // Reading back, a stored 0 comes out as lock off with afterSeconds 5, so the invalid 99 is
      // never kept.
      EXPECT_EQ(e.input.lock.afterSeconds, 5);
    }
  }
  // The new exam holds the package's questions and its first session.
  EXPECT_EQ(count("SELECT COUNT(*) FROM exam_questions WHERE points = 10"), accepted);
  // Each accepted exam copies one 10-point question row from the default package and opens a
  // single session named 'Sesi 1'.
  EXPECT_EQ(count("SELECT COUNT(*) FROM exam_sessions WHERE name = 'Sesi 1'"), accepted);
}

// Before any attempt the package may be swapped. After student 1001 starts, the title and lock
// limit can still change, but duration, package, both shuffles and the simulation flag are refused
// with ErrExamStarted.
TEST_F(ExamTest, FrozenAfterTheFirstAttempt) {
  // Package B holds a single essay question worth 3 points, so its copy can be told apart from the
  // default package's 10-point question.
  const int64_t other = exec("INSERT INTO packages (name, created_by, created_at, updated_at) VALUES ('B', 'g', 0, 0)");
  const int64_t q = exec("INSERT INTO questions (type, body, created_at) VALUES ('essay', 'Dua?', 0)");
  exec("INSERT INTO package_questions (package_id, question_id, position, points) VALUES (?, ?, 1, 3)", other, q);
  const int64_t s = student("1001");
  ExamInput in = form("Fisika");
  const int64_t id = create(in);

  // Before anyone starts the exam follows another package.
  in.packageId = other;
  ASSERT_TRUE(UpdateExam(*db_, "admin", id, now, in));
  // Swapping the package before anyone starts replaces the copied questions, leaving only B's
  // 3-point row.
  EXPECT_EQ(count("SELECT points FROM exam_questions"), 3);

  attempt(id, s);
  ExamInput title = in;
  title.title = "Fisika Dasar";
  title.lock.afterSeconds = 30;
  // Title and lock limit remain editable after the first attempt.
  ASSERT_TRUE(UpdateExam(*db_, "admin", id, now, title));
  EXPECT_EQ(count("SELECT lock_after_seconds FROM exams"), 30);

  const std::string frozen = "ujian sudah dimulai siswa: paket soal, durasi, dan pengacakan tidak bisa diubah lagi";
  struct Case {
    const char* name;
    std::function<void(ExamInput&)> change;
    std::string want;
  } cases[] = {
      {"duration", [](ExamInput& e) { e.durationMinutes = 60; }, frozen},
      {"package", [&](ExamInput& e) { e.packageId = package; }, frozen},
      {"question shuffle", [](ExamInput& e) { e.shuffleQuestions = true; }, frozen},
      {"option shuffle", [](ExamInput& e) { e.shuffleOptions = true; }, frozen},
      {"simulation", [](ExamInput& e) { e.simulation = true; },
       "ujian sudah dimulai siswa: penanda ujian simulasi tidak bisa diubah lagi"},
  };
  for (const auto& c : cases) {
    // Each case starts from `title`, which matches what is now saved, so only the one field under
    // test differs.
    ExamInput changed = title;
    c.change(changed);
    auto r = UpdateExam(*db_, "admin", id, now, changed);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), ErrExamStarted)) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
    // ErrorDetail yields the message without the shared "ujian sudah dimulai siswa: " prefix.
    EXPECT_EQ(ErrorDetail(r.error(), ErrExamStarted), c.want.substr(std::string("ujian sudah dimulai siswa: ").size()));
  }
  // Every refused update leaves the stored exam untouched: duration stays 90 and the questions
  // stay at 3 points.
  EXPECT_EQ(count("SELECT duration_minutes FROM exams"), 90);
  EXPECT_EQ(count("SELECT points FROM exam_questions"), 3);

  // Who started stays in; the exam stays.
  title.excluded = {"1001"};
  // Excluding a student who has already started is refused, and the message names that student's
  // number.
  EXPECT_EQ(failure(UpdateExam(*db_, "admin", id, now, title)),
            "Siswa yang sudah mulai mengerjakan ujian ini tidak bisa dikeluarkan: 1001.");
  auto del = DeleteExam(*db_, "admin", id, now);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().text(), "ujian sudah dimulai siswa: ujian yang sudah dikerjakan tidak bisa dihapus");
  EXPECT_TRUE(Is(UpdateExam(*db_, "admin", 999, now, title).error(), ErrExamNotFound));
  // Only the two successful updates above are audited; none of the refused ones is.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'ujian.ubah'"), 2);
}

// An exam with a makeup cannot be deleted until the makeup is gone. Deleting it then clears its
// questions, classes, students, exclusions, sessions and session rooms.
TEST_F(ExamTest, DeletionTakesItsRowsAlongAndWaitsForMakeups) {
  student("1");
  const int64_t r = room("A");
  proctor("bu.ani");
  ExamInput in = form("Sejarah", {"X-1"});
  in.students = {"1"};
  in.excluded = {"1"};
  in.rooms = {{r, "", "bu.ani"}};
  const int64_t id = create(in);
  ExamInput makeup = form("Susulan — Sejarah");
  makeup.startsAt += Day;
  makeup.endsAt += Day;
  const int64_t m = create(makeup);
  // Links m as a makeup of id directly in the table, since the form has no field for it.
  exec("UPDATE exams SET makeup_of = ? WHERE id = ?", id, m);

  // The refusal names the blocking makeup by its title.
  EXPECT_EQ(failure(DeleteExam(*db_, "admin", id, now)),
            "Ujian ini masih punya ujian susulan (Susulan — Sejarah). Hapus ujian susulannya dulu.");
  ASSERT_TRUE(DeleteExam(*db_, "admin", m, now));
  ASSERT_TRUE(DeleteExam(*db_, "admin", id, now));
  for (const char* table : {"exams", "exam_questions", "exam_classes", "exam_students", "exam_excluded",
                            "exam_sessions", "session_rooms"}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  // The audit entry's target is the deleted exam's title.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'ujian.hapus' AND target = 'Sejarah'"), 1);
  // A second deletion of the same id reports the exam as not found.
  EXPECT_TRUE(Is(DeleteExam(*db_, "admin", id, now).error(), ErrExamNotFound));
}

TEST_F(ExamTest, ListStatusDayAndOrder) {
  // Monday 06:00. Each exam in a room of its own, so that none collides with another.
  auto at = [&](const std::string& title, int64_t from, int64_t to) {
    ExamInput in = form(title);
    in.startsAt = day + from;
    in.endsAt = day + to;
    in.rooms = {{room(title), "", ""}};
    return create(in);
  };
  // Runs from 05:00 to 08:00, enclosing now at 06:00, so its status is running.
  const int64_t running = at("Berjalan", 5 * Hour, 8 * Hour);
  const int64_t next = at("Besok", Day + 7 * Hour, Day + 9 * Hour);
  // Adds a closed session from yesterday. The list still files the exam under Tuesday with status
  // scheduled, yet its startsAt reports that earliest session.
  exec(R"(INSERT INTO exam_sessions (exam_id, name, starts_at, ends_at, status) VALUES (?, 'Kemarin', ?, ?, 'closed'))",
       next, day - Day + 7 * Hour, day - Day + 9 * Hour);
  const int64_t ordered = at("Besok diurutkan", Day + 10 * Hour, Day + 11 * Hour);
  // The manual day_order puts this 10:00 exam ahead of next (07:00) and later (12:00) within
  // Tuesday.
  exec("UPDATE exams SET day_order = 2 WHERE id = ?", ordered);
  const int64_t later = at("Besok siang", Day + 12 * Hour, Day + 13 * Hour);
  const int64_t locked = at("Dikunci", Day + 7 * Hour, Day + 8 * Hour);
  // Locked grades make this exam finished even though its session lies tomorrow.
  exec("UPDATE exams SET grades_locked_at = 1 WHERE id = ?", locked);
  const int64_t early = at("Selesai pagi", -Day + 8 * Hour, -Day + 10 * Hour);
  const int64_t noon = at("Selesai siang", -Day + 8 * Hour, -Day + 12 * Hour);

  auto list = ListExams(*db_, now, {});
  ASSERT_TRUE(list) << list.error().text();
  std::vector<int64_t> order;
  for (const auto& e : *list) order.push_back(e.id);
  // Running exams come first, then Tuesday's scheduled ones in manual order, then finished ones.
  // Among the finished, locked precedes noon, which ends at 12:00 and precedes early, which ends
  // at 10:00.
  EXPECT_EQ(order, (std::vector<int64_t>{running, ordered, next, later, locked, noon, early}));
  auto find = [&](int64_t id) {
    for (const auto& e : *list) {
      if (e.id == id) return e;
    }
    return ExamSummary{};
  };
  EXPECT_EQ(find(running).status, "berlangsung");
  EXPECT_EQ(find(running).day, "2027-01-04");
  // Yesterday's closed session no longer says when its students come.
  EXPECT_EQ(find(next).status, "terjadwal");
  EXPECT_EQ(find(next).day, "2027-01-05");
  EXPECT_EQ(find(next).input.startsAt, day - Day + 7 * Hour);
  EXPECT_EQ(find(next).sessions.size(), 2u);
  EXPECT_EQ(find(locked).status, "selesai");
  EXPECT_EQ(find(early).status, "selesai");
  // Its one session has a room with an empty proctor, so it counts one session without a proctor.
  EXPECT_EQ(find(running).noProctorSessions, 1);

  // The manual order of a day names every exam of that day and status, each once.
  EXPECT_TRUE(Is(ReorderDay(*db_, "admin", std::vector<int64_t>{later, next}, now).error(), ErrDayChanged));
  EXPECT_TRUE(Is(ReorderDay(*db_, "admin", std::vector<int64_t>{later, next, ordered, next}, now).error(), ErrDayChanged));
  // A list of the two finished Sunday exams is refused as well.
  EXPECT_TRUE(Is(ReorderDay(*db_, "admin", std::vector<int64_t>{noon, early}, now).error(), ErrDayChanged));
  // Exactly the three scheduled Tuesday exams in a new order are accepted. They fill places 1–3
  // after the running exam.
  ASSERT_TRUE(ReorderDay(*db_, "admin", std::vector<int64_t>{later, next, ordered}, now));
  list = ListExams(*db_, now, {});
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[1].id, later);
  EXPECT_EQ((*list)[3].id, ordered);
  // The audit target gives the day and the number of exams reordered.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'ujian.urutan' AND target = '2027-01-05 (3 ujian)'"), 1);

  // A new exam on that day makes an order sent from the old list stale.
  at("Besok sore", Day + 15 * Hour, Day + 16 * Hour);
  // The new Tuesday exam makes the previously accepted three-id order incomplete.
  EXPECT_TRUE(Is(ReorderDay(*db_, "admin", std::vector<int64_t>{later, next, ordered}, now).error(), ErrDayChanged));
}

TEST_F(ExamTest, GroupsInTheListAndTheForm) {
  struct Case {
    const char* text;
    int64_t id;
    bool none;
    bool ok;
  } filters[] = {{"", 0, false, true}, {" none ", 0, true, true}, {" 7", 7, false, true},
                 {"0", 0, false, false}, {"-3", 0, false, false}, {"None", 0, false, false}, {"7a", 0, false, false}};
  for (const auto& f : filters) {
    auto r = ParseGroupFilter(f.text);
    ASSERT_EQ(r.has_value(), f.ok) << f.text;
    if (r) {
      EXPECT_EQ(r->groupId, f.id) << f.text;
      EXPECT_EQ(r->noGroupOnly, f.none) << f.text;
    } else {
      EXPECT_EQ(r.error().text(), "Pilihan grup tidak valid.");
    }
  }

  const int64_t open = exec("INSERT INTO exam_groups (name, created_at) VALUES ('PTS', 1)");
  const int64_t archived = exec("INSERT INTO exam_groups (name, archived, created_at) VALUES ('PAS Lama', 1, 2)");
  ExamInput in = form("Bergrup");
  in.groupId = open;
  const int64_t grouped = create(in);
  in.groupId = archived;
  in.title = "Diarsipkan";
  // A new exam cannot join an archived group.
  EXPECT_EQ(failure(CreateExam(*db_, "admin", now, in)),
            "Grup ini sudah diarsipkan. Aktifkan lagi grupnya, atau pilih grup lain.");
  in.groupId = 0;
  // Moved a day ahead so that its schedule does not collide with the grouped exam.
  in.startsAt += Day;
  in.endsAt += Day;
  const int64_t loose = create(in);
  // An exam already in an archived group can still be saved there, but none moves in.
  exec("UPDATE exams SET group_id = ? WHERE id = ?", archived, loose);
  in.groupId = archived;
  EXPECT_TRUE(UpdateExam(*db_, "admin", loose, now, in));
  ExamInput moving = form("Bergrup");
  moving.groupId = archived;
  // Moving an exam from an active group into the archived one is refused.
  EXPECT_EQ(failure(UpdateExam(*db_, "admin", grouped, now, moving)),
            "Grup ini sudah diarsipkan. Aktifkan lagi grupnya, atau pilih grup lain.");

  auto titles = [&](GroupFilter f) {
    std::vector<std::string> out;
    auto list = ListExams(*db_, now, f);
    EXPECT_TRUE(list);
    // value_or lets the lambda return an empty list on failure, which EXPECT_TRUE above has
    // already reported.
    for (const auto& e : list.value_or(std::vector<ExamSummary>{})) out.push_back(e.input.title + "/" + e.groupName);
    return out;
  };
  // The default filter hides exams of archived groups, so only the exam in PTS appears.
  EXPECT_EQ(titles({}), std::vector<std::string>{"Bergrup/PTS"});
  EXPECT_EQ(titles({archived, false}), std::vector<std::string>{"Diarsipkan/PAS Lama"});
  // Both exams belong to a group, so the no-group filter finds none.
  EXPECT_EQ(titles({0, true}), std::vector<std::string>{});

  auto groups = ListGroups(*db_);
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0].name, "PTS");  // active groups first
  // Each group reports how many exams it holds.
  EXPECT_EQ((*groups)[0].exams, 1);
  EXPECT_TRUE((*groups)[1].archived);
}

}  // namespace
}  // namespace tavi::exam
