// admin_ops: the administrator's heavy operations on a school-sized database.
//   1. Deleting a simulation of 1,000 attempts × 40 answers (each answer also in the log) while
//      200 devices of another exam keep saving answers: the time of the deletion (one write
//      transaction, so also the longest hold of the write lock) and the save latencies meanwhile.
//   2. Make-ups for 4 exams × 300 absent students in one request.
//   3. An instant exam for 10 classes while 2,000 students are scheduled at the same time: the
//      creation with its conflict check against every overlapping session.
//
//   admin_ops [attempts=1000] [answers=40] [devices=200]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "answer/answers.h"
#include "exam/instant.h"
#include "exam/makeups.h"
#include "exam/simulation.h"

using namespace tavi;
using Clock = std::chrono::steady_clock;

namespace {

// A fixed reference instant in milliseconds; every session window and attempt time below is an
// offset from it, so results do not depend on the wall clock.
constexpr int64_t T0 = 1'800'000'000'000;
constexpr int64_t Hour = 3'600'000;

// Turns a steady_clock duration into fractional milliseconds for the printed timings.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Evaluates the expression once and, on failure, prints its source text with the error and ends
// the process with status 1. Inside the Write lambdas this exits instead of returning, so a failed
// insert never reaches the transaction's own error path. The do/while(0) makes the macro one
// statement after an unbraced if.
#define CHECK(expr)                                                              \
  do {                                                                           \
    auto r_ = (expr);                                                            \
    if (!r_) {                                                                   \
      std::fprintf(stderr, "%s: %s\n", #expr, r_.error().text().c_str());        \
      std::exit(1);                                                              \
    }                                                                            \
  } while (0)

// Setup helper shared by all three parts. The package and question ids are filled by part 1's
// setup transaction and must be set before exam() is called, because every exam copies the
// package's questions.
struct School {
  db::DB& db;
  int64_t package = 0;
  std::vector<int64_t> questions;

  // An exam with the package's questions and one session [start, end).
  int64_t exam(db::Conn& tx, const std::string& title, bool simulation, int64_t start, int64_t end) {
    // Subject, duration and created_at are fixed; only the title, the simulation flag and the
    // package vary.
    CHECK(tx.Run(R"(INSERT INTO exams (title, subject, duration_minutes, created_at, is_simulation, package_id)
                    VALUES (?, 'IPA', 90, 0, ?, ?))",
                 title, simulation, package));
    // Read immediately after the exams insert, before the exam_questions inserts replace the last
    // insert id.
    const int64_t id = tx.LastInsertId();
    // Positions are 1-based and follow the order of the questions vector, which is the package's
    // order.
    for (size_t q = 0; q < questions.size(); ++q) {
      CHECK(tx.Run("INSERT INTO exam_questions (exam_id, question_id, position) VALUES (?, ?, ?)", id, questions[q],
                   q + 1));
    }
    // Exactly one session per exam, which attempt() depends on because its subquery selects the
    // exam's session by exam id alone.
    CHECK(tx.Run("INSERT INTO exam_sessions (exam_id, name, starts_at, ends_at) VALUES (?, 'Sesi 1', ?, ?)", id, start,
                 end));
    return id;
  }
  // Returns the new student's row id. Each caller draws participant numbers from its own range:
  // S100000+, 200000+, 300000+, 400000+ and 500000+.
  int64_t student(db::Conn& tx, const std::string& no, const std::string& cls, bool simulation) {
    CHECK(tx.Run(R"(INSERT INTO students (participant_no, name, class_name, password_hash, is_simulation, created_at)
                    VALUES (?, 'Siswa', ?, 'x', ?, 0))",
                 no, cls, simulation));
    return tx.LastInsertId();
  }
  // ?1 is bound once and used both for exam_id and for the subquery that finds the session. Every
  // attempt gets seed 1 and the window T0 to T0+10 h, whatever the session's own times are.
  int64_t attempt(db::Conn& tx, int64_t exam, int64_t student, const char* status) {
    CHECK(tx.Run(R"(INSERT INTO attempts (exam_id, session_id, student_id, status, seed, started_at, ends_at)
                    VALUES (?1, (SELECT id FROM exam_sessions WHERE exam_id = ?1), ?2, ?3, 1, ?4, ?5))",
                 exam, student, status, T0, T0 + 10 * Hour));
    return tx.LastInsertId();
  }
};

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 on non-numeric input, and the arguments are not checked further.
  const int attempts = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int answers = argc > 2 ? std::atoi(argv[2]) : 40;
  const int devices = argc > 3 ? std::atoi(argv[3]) : 200;
  // The directory name includes the process id, so concurrent runs use separate databases. It is
  // removed at the end.
  const auto dir = std::filesystem::temp_directory_path() / ("tavi-admin-ops-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto opened = db::DB::Open((dir / "tavi.db").string());
  // The comma operator prints the error and then makes main return 1.
  if (!opened) return std::fprintf(stderr, "%s\n", opened.error().text().c_str()), 1;
  db::DB& db = **opened;
  School school{db};

  // --- 1. the simulation and the devices of another exam ---
  int64_t simulation = 0, ordinary = 0;
  // Index d belongs to device thread d, so this vector must end up with exactly `devices` entries.
  std::vector<std::pair<int64_t, int64_t>> live;  // (student, attempt) saving meanwhile
  auto t = Clock::now();
  // All of part 1's data is built in one write transaction, so setup commits once rather than per
  // row.
  CHECK(db.Write([&](db::Conn& tx) -> Status {
    CHECK(tx.Run("INSERT INTO packages (name, created_by, created_at, updated_at) VALUES ('Paket', 'guru', 0, 0)"));
    school.package = tx.LastInsertId();
    for (int q = 0; q < answers; ++q) {
      CHECK(tx.Run("INSERT INTO questions (type, body, created_at) VALUES ('short_answer', 'Apa?', 0)"));
      school.questions.push_back(tx.LastInsertId());
      CHECK(tx.Run("INSERT INTO package_questions (package_id, question_id, position) VALUES (?, ?, ?)", school.package,
                   school.questions.back(), q + 1));
    }
    // The simulation's session runs from 24 h to 20 h before T0, so it is already over. The
    // ordinary exam runs from T0−1 h to T0+3 h, so saves stamped at T0 fall inside it.
    simulation = school.exam(tx, "Gladi", true, T0 - 24 * Hour, T0 - 20 * Hour);
    CHECK(tx.Run("INSERT INTO exam_classes (exam_id, class_name) VALUES (?, 'SIM')", simulation));
    for (int i = 0; i < attempts; ++i) {
      const int64_t s = school.student(tx, "S" + std::to_string(100000 + i), "SIM", true);
      const int64_t a = school.attempt(tx, simulation, s, "finished");
      // Each answer is written twice, to answers and to answer_log. With the defaults that is
      // 1,000 × 40 = 40,000 rows in each table for the deletion to remove.
      for (int q = 0; q < answers; ++q) {
        CHECK(tx.Run(R"(INSERT INTO answers (attempt_id, question_id, value, client_seq, server_seq, updated_at)
                        VALUES (?, ?, '"x"', ?, ?, 0))",
                     a, school.questions[q], q + 1, q + 1));
        CHECK(tx.Run(R"(INSERT INTO answer_log (attempt_id, question_id, value, client_seq, server_seq,
                                                session_version, received_at)
                        VALUES (?, ?, '"x"', ?, ?, 1, 0))",
                     a, school.questions[q], q + 1, q + 1));
      }
      // Each simulated attempt also gets a score row, so the deletion has graded attempts to
      // clear.
      CHECK(tx.Run(R"(INSERT INTO attempt_scores (attempt_id, earned, max_points, score, correct_count,
                                                  pending_essays, graded_at) VALUES (?, 0, 40, 0, 0, 0, 0))",
                   a));
    }
    ordinary = school.exam(tx, "UAS", false, T0 - Hour, T0 + 3 * Hour);
    CHECK(tx.Run("INSERT INTO exam_classes (exam_id, class_name) VALUES (?, 'IX')", ordinary));
    for (int i = 0; i < devices; ++i) {
      const int64_t s = school.student(tx, std::to_string(200000 + i), "IX", false);
      // Ordinary attempts stay in_progress so the device saves are accepted during the deletion.
      live.emplace_back(s, school.attempt(tx, ordinary, s, "in_progress"));
    }
    return {};
  }));
  std::printf("setup: %d simulation attempts x %d answers, %d devices (%.0f ms)\n", attempts, answers, devices,
              ms(Clock::now() - t));

  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<double> before, during;
  // Read by each device just before a save, so a save is classed by the phase in which it began.
  std::atomic<int> phase{0};  // 0 warming up, 1 deleting, 2 done
  // Stored as raw tick counts because atomics of time_point are not used here. Compared with each
  // save's start tick in the same units.
  std::atomic<int64_t> deleteStart{0}, deleteEnd{0};  // steady clock ticks
  std::vector<std::thread> threads;
  for (int d = 0; d < devices; ++d) {
    // d is captured by value; everything else, including the shared vectors and atomics, is
    // captured by reference.
    threads.emplace_back([&, d] {
      int64_t seq = 0;
      std::vector<double> mine0, mine1;
      std::vector<std::pair<int64_t, double>> after;  // saves begun once the deletion began
      while (!stop) {
        // Cycles through the package's questions with a rising per-device sequence, starting at 1.
        answer::Item item{school.questions[seq % answers], "\"jawab\"", false, seq + 1};
        ++seq;
        const int p = phase.load();
        const auto s = Clock::now();
        auto r = answer::Save(db, live[d].first, 1, live[d].second, std::span(&item, 1), T0);
        const double took = ms(Clock::now() - s);
        if (!r) std::fprintf(stderr, "save: %s\n", r.error().text().c_str());
        // Warm-up saves can be classed at once. Later ones are kept with their start tick, because
        // deleteEnd is not known until the deletion returns.
        if (p == 0) mine0.push_back(took);
        if (p >= 1) after.emplace_back(s.time_since_epoch().count(), took);
        // Pauses of 200 to 249 ms, offset by d % 50, so the 200 devices do not fire in lockstep.
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + d % 50));  // a device every ~0.2 s
      }
      // A save counts as "during" when it began while the deletion held the write lock.
      for (auto [begun, took] : after) {
        // This runs only after stop, when deleteEnd holds its final value, so no save is
        // misclassed by the INT64_MAX placeholder.
        if (begun >= deleteStart.load() && begun < deleteEnd.load()) mine1.push_back(took);
      }
      // Each thread merges its own samples once under the mutex, so the loop itself takes no lock.
      std::lock_guard lock(mu);
      before.insert(before.end(), mine0.begin(), mine0.end());
      during.insert(during.end(), mine1.begin(), mine1.end());
    });
  }
  // Two seconds of warm-up give each device about 8 to 10 saves at the 200–249 ms pace.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  phase = 1;
  t = Clock::now();
  deleteStart = t.time_since_epoch().count();
  // Open-ended until the deletion returns.
  deleteEnd = INT64_MAX;
  // The counts in the result (attempts, answers, log rows, accounts) are printed below.
  auto plan = exam::DeleteSimulation(db, "admin", simulation, T0);
  deleteEnd = Clock::now().time_since_epoch().count();
  const double deleteMs = ms(Clock::now() - t);
  phase = 2;
  // Half a second more lets saves that were queued behind the deletion finish and get timed.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  for (auto& th : threads) th.join();
  // Checked only after the join, so the device threads are stopped before a failure exits.
  CHECK(plan);
  // Takes the vector by value so sorting leaves the caller's copy intact. The index is n·95/100,
  // clamped to n−1: for n = 20 it is 19, the maximum; for n = 200 it is 190. An empty set reports
  // 0.
  auto p95 = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * 95 / 100)];
  };
  auto maxOf = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); };
  std::printf("simulation delete: %.0f ms in one transaction (%lld attempts, %lld answers, %lld log rows, %lld accounts)\n",
              deleteMs, (long long)plan->attempts, (long long)plan->answers, (long long)plan->answerLog,
              (long long)plan->accounts);
  std::printf("answer saves before: n=%zu p95 %.1f ms; during the deletion: n=%zu p95 %.1f ms, max %.1f ms\n",
              before.size(), p95(before), during.size(), p95(during), maxOf(during));

  // --- 2. make-ups for 4 exams x 300 absent ---
  std::vector<exam::MakeupItem> items;
  // Four past exams, M0 to M3, whose session ended 46 h before T0. Each has 300 students in its
  // class and no attempts are created for them.
  CHECK(db.Write([&](db::Conn& tx) -> Status {
    for (int e = 0; e < 4; ++e) {
      const std::string cls = "M" + std::to_string(e);
      const int64_t id = school.exam(tx, "Ujian " + cls, false, T0 - 48 * Hour, T0 - 46 * Hour);
      CHECK(tx.Run("INSERT INTO exam_classes (exam_id, class_name) VALUES (?, ?)", id, cls));
      exam::MakeupItem item{id, {}};
      for (int i = 0; i < 300; ++i) {
        const std::string no = std::to_string(300000 + e * 1000 + i);
        school.student(tx, no, cls, false);
        item.students.push_back(no);
      }
      items.push_back(std::move(item));
    }
    return {};
  }));
  // The absent lists are timed separately from the make-up creation, with one query per exam.
  t = Clock::now();
  std::vector<std::vector<exam::AbsentStudent>> absent;
  for (const auto& item : items) {
    auto list = exam::AbsentStudents(db, item.examId);
    CHECK(list);
    absent.push_back(std::move(*list));
  }
  const double absentMs = ms(Clock::now() - t);
  // The make-up session runs from T0+24 h to T0+26 h for every listed exam; the third field is
  // left empty.
  exam::MakeupInput in{T0 + 24 * Hour, T0 + 26 * Hour, {}, items};
  t = Clock::now();
  auto made = exam::CreateMakeups(db, "admin", T0, in);
  CHECK(made);
  // Only the first exam's absent count is printed, as a stand for all four.
  std::printf("make-ups: absent lists of 4 x %zu in %.0f ms; 4 make-up exams for 4 x 300 students in %.0f ms\n",
              absent[0].size(), absentMs, ms(Clock::now() - t));

  // --- 3. an instant exam for 10 classes while 2,000 students are scheduled ---
  CHECK(db.Write([&](db::Conn& tx) -> Status {
    // 50 classes of 40 students, 2,000 in all, each class with its own exam from T0+48 h to T0+52
    // h.
    for (int e = 0; e < 50; ++e) {
      const std::string cls = "XII-" + std::to_string(e);
      const int64_t id = school.exam(tx, "Terjadwal " + cls, false, T0 + 48 * Hour, T0 + 52 * Hour);
      CHECK(tx.Run("INSERT INTO exam_classes (exam_id, class_name) VALUES (?, ?)", id, cls));
      for (int i = 0; i < 40; ++i) school.student(tx, std::to_string(400000 + e * 100 + i), cls, false);
    }
    // The ten classes that get the instant exam, with 36 students each, 360 in all. They are not
    // in any scheduled exam.
    for (int c = 0; c < 10; ++c) {
      for (int i = 0; i < 36; ++i) school.student(tx, std::to_string(500000 + c * 100 + i), "VII-" + std::to_string(c), false);
    }
    return {};
  }));
  exam::InstantInput quiz;
  quiz.packageId = school.package;
  quiz.durationMinutes = 90;
  for (int c = 0; c < 10; ++c) quiz.classes.push_back("VII-" + std::to_string(c));
  t = Clock::now();
  // It starts at T0+49 h, inside the scheduled window, so its time range overlaps all 50 scheduled
  // sessions.
  auto instant = exam::CreateInstant(db, "guru", T0 + 49 * Hour, quiz);
  CHECK(instant);
  std::printf("instant exam for 10 classes beside 50 scheduled exams of 2,000 students: %.0f ms\n",
              ms(Clock::now() - t));

  // The database is closed before its directory is removed.
  CHECK(db.Close());
  std::filesystem::remove_all(dir);
  return 0;
}
