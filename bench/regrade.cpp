// regrade: a key change on a question used by many finished attempts, worked off by the regrade
// job as the server runs it (batches of 200, up to ten per five-second tick). Prints how long the
// whole queue took, how many ticks, and the longest single batch: that is the longest time the
// write lock is held away from the answer saves.
//
//   regrade [attempts=3000] [questions=40]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "grading/grading.h"
#include "question/question.h"

using namespace tavi;
using Clock = std::chrono::steady_clock;

namespace {

// A fixed reference instant in milliseconds; creation, update and queue times are small offsets
// from it.
constexpr int64_t T0 = 1'800'000'000'000;

// ignoreCase is set, so the stored answer "bandung" does not match the first key, Jakarta, but
// does match the new key, Bandung. Every queued regrade therefore changes a result.
question::QuestionInput shortAnswer(const std::string& key) {
  question::QuestionInput in;
  in.type = std::string(question::TypeShort);
  in.body = "Ibu kota?";
  in.subject = "IPS";
  in.answers = {key};
  in.ignoreCase = true;
  return in;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int attempts = argc > 1 ? std::atoi(argv[1]) : 3000;
  const int questions = argc > 2 ? std::atoi(argv[2]) : 40;
  // The directory name includes the process id, so concurrent runs do not share a database.
  const auto dir = std::filesystem::temp_directory_path() / ("tavi-regrade-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto opened = db::DB::Open((dir / "tavi.db").string());
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().text().c_str());
    return 1;
  }
  db::DB& db = **opened;

  std::vector<int64_t> ids;
  // The questions are created through the normal service, one call each, outside the big
  // transaction.
  for (int q = 0; q < questions; ++q) {
    auto id = question::CreateQuestion(db, "guru", T0, shortAnswer("Jakarta"));
    if (!id) return std::fprintf(stderr, "%s\n", id.error().text().c_str()), 1;
    ids.push_back(*id);
  }
  // One transaction holds the exam, its session, every student, attempt and answer, and the first
  // grading.
  auto built = db.Write([&](db::Conn& tx) -> Status {
    if (auto s = tx.Run("INSERT INTO exams (title, subject, duration_minutes, created_at) VALUES ('UAS', 'IPS', 90, 0)");
        !s) {
      return s;
    }
    const int64_t exam = tx.LastInsertId();
    if (auto s = tx.Run("INSERT INTO exam_sessions (exam_id, name, starts_at, ends_at) VALUES (?, 'S', 0, 1)", exam); !s) {
      return s;
    }
    const int64_t session = tx.LastInsertId();
    for (int q = 0; q < questions; ++q) {
      if (auto s = tx.Run("INSERT INTO exam_questions (exam_id, question_id, position, points) VALUES (?, ?, ?, 1)",
                          exam, ids[q], q + 1);
          !s) {
        return s;
      }
    }
    for (int i = 0; i < attempts; ++i) {
      if (auto s = tx.Run(R"(INSERT INTO students (participant_no, name, class_name, password_hash, created_at)
                             VALUES (?, 'Siswa', 'IX-1', 'x', 0))",
                          std::to_string(100000 + i));
          !s) {
        return s;
      }
      // LastInsertId is read as an argument, before this insert runs, so it is the student just
      // created.
      if (auto s = tx.Run(R"(INSERT INTO attempts (exam_id, session_id, student_id, status, seed, started_at, ends_at)
                             VALUES (?, ?, ?, 'finished', 1, 0, 1))",
                          exam, session, tx.LastInsertId());
          !s) {
        return s;
      }
      const int64_t attempt = tx.LastInsertId();
      for (int q = 0; q < questions; ++q) {
        if (auto s = tx.Run(R"(INSERT INTO answers (attempt_id, question_id, value, client_seq, server_seq, updated_at)
                               VALUES (?, ?, '"bandung"', ?, ?, 0))",
                            attempt, ids[q], q + 1, q + 1);
            !s) {
          return s;
        }
      }
      // Each attempt is graded right after its answers, so every attempt has a score before the
      // key change.
      if (auto g = grading::GradeAttempt(tx, attempt, T0); !g) return Fail(g.error());
    }
    return {};
  });
  if (!built) return std::fprintf(stderr, "%s\n", built.error().text().c_str()), 1;

  // Changing the key of ids[0], which every attempt answered, queues regrade work. The returned
  // count is printed as "queued".
  auto queued = question::UpdateQuestion(db, "guru", false, ids[0], T0 + 1000, shortAnswer("Bandung"));
  if (!queued) return std::fprintf(stderr, "%s\n", queued.error().text().c_str()), 1;

  // The job's own loop, with each batch timed: one batch is one write transaction.
  const auto start = Clock::now();
  double longest = 0;
  int ticks = 0, batches = 0;
  int64_t regraded = 0;
  // Each outer iteration stands for one tick of the job, with at most QueuePasses batches. No
  // five-second wait is simulated, so the total is pure work time. With 3,000 queued at 200 per
  // batch and 10 per tick, that is 15 batches: 10 in the first tick and 5 in the second, so ticks
  // ends at 2.
  for (bool more = true; more; ++ticks) {
    for (int64_t pass = 0; pass < grading::QueuePasses; ++pass) {
      const auto t = Clock::now();
      auto out = grading::ProcessQueue(db, T0 + 5000, grading::QueueBatch);
      // Each ProcessQueue call is one write transaction, so its time is how long the saves would
      // wait.
      longest = std::max(longest, ms(Clock::now() - t));
      if (!out) return std::fprintf(stderr, "%s\n", out.error().text().c_str()), 1;
      ++batches;
      regraded += out->regraded;
      // The loop also stops when a batch regrades nothing, so entries that cannot be processed end
      // it instead of looping forever.
      more = out->waiting > 0 && out->regraded > 0;
      if (!more) break;
    }
  }
  const double total = ms(Clock::now() - start);
  std::printf("attempts %d x questions %d: queued %lld, regraded %lld in %.0f ms (%d batches, %d ticks of the job); "
              "longest batch (write lock held) %.1f ms\n",
              attempts, questions, static_cast<long long>(*queued), static_cast<long long>(regraded), total, batches,
              ticks, longest);
  (void)db.Close();
  std::filesystem::remove_all(dir);
  return 0;
}
