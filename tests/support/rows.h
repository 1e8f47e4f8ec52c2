// The rows a test arranges before the behaviour it is about: a school's rooms and students, a
// question bank, an exam with its sessions and questions, attempts with their answers. They go
// straight into the database, each in its own write transaction, with the values the schema needs
// and nothing else; a test names only the columns that matter to it:
//
//   testing::Rows rows(*db_);
//   const int64_t exam = rows.Exam({.title = "Fisika", .classes = {"X-1"}});
//   rows.Session(exam, 0, 3'600'000);
//   const int64_t budi = rows.Student({.participantNo = "1001"});
//   const int64_t attempt = rows.Attempt({.examId = exam, .studentId = budi});
//   rows.Answer(attempt, rows.Use(exam, rows.Question({}).id, 1), "\"x\"");
//
// A schema change touches this file, not every test. A test that shows a fault with one
// hand-made row keeps its own INSERT where that reads plainer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db.h"

namespace tavi::testing {

struct StudentRow {
  std::string participantNo;
  std::string name;  // empty: "Siswa " and the participant number
  std::string className = "X-1";
  int64_t roomId = 0;  // 0: no room
  bool active = true;
  bool simulation = false;
  std::string passwordHash = "x";
};

struct ExamRow {
  std::string title = "Ujian";
  std::string subject = "IPA";
  int minutes = 90;
  int64_t packageId = 0;  // 0: none
  int64_t createdAt = 0;
  std::vector<std::string> classes;  // none: every student takes part
  bool simulation = false;
  int64_t makeupOf = 0;  // 0: not a make-up
  int64_t groupId = 0;   // 0: no group
  bool instant = false;
  std::string token;
};

struct OptionRow {
  std::string body;
  bool correct = false;
};

struct QuestionRow {
  std::string type = "essay";
  std::string body = "Jelaskan.";
  std::vector<OptionRow> options;
  std::optional<std::string> answerKey;
};

// A question's id and its options' ids in position order.
struct AddedQuestion {
  int64_t id = 0;
  std::vector<int64_t> options;
};

struct AttemptRow {
  int64_t examId = 0;
  int64_t studentId = 0;
  int64_t sessionId = 0;  // 0: the exam's first session
  std::string status = "in_progress";
  int64_t seed = 1;
  int64_t startedAt = 0;
  int64_t endsAt = 0;
  int64_t roomId = 0;  // 0: none
};

class Rows {
 public:
  explicit Rows(db::DB& db) : db_(db) {}

  int64_t Room(const std::string& name) { return Exec("INSERT INTO rooms (name) VALUES (?)", name); }

  int64_t Package(const std::string& name = "Paket") {
    return Exec("INSERT INTO packages (name, created_by, created_at, updated_at) VALUES (?, 'guru', 0, 0)", name);
  }

  int64_t Student(const StudentRow& s) {
    return Exec(R"(INSERT INTO students (participant_no, name, class_name, room_id, password_hash, active,
                                         is_simulation, created_at)
                   VALUES (?, ?, ?, ?, ?, ?, ?, 0))",
                s.participantNo, s.name.empty() ? "Siswa " + s.participantNo : s.name, s.className, orNull(s.roomId),
                s.passwordHash, s.active, s.simulation);
  }

  int64_t Exam(const ExamRow& e) {
    const int64_t id = Exec(R"(INSERT INTO exams (title, subject, duration_minutes, package_id, created_at, is_simulation,
                                                  makeup_of, group_id, instant, token)
                               VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?))",
                            e.title, e.subject, e.minutes, orNull(e.packageId), e.createdAt, e.simulation,
                            orNull(e.makeupOf), orNull(e.groupId), e.instant, e.token);
    for (const std::string& c : e.classes) Exec("INSERT INTO exam_classes (exam_id, class_name) VALUES (?, ?)", id, c);
    return id;
  }

  int64_t Staff(const std::string& username, const std::string& roles = "proktor", bool active = true) {
    return Exec("INSERT INTO staff (username, name, roles, password_hash, active, created_at) VALUES (?, ?, ?, 'x', ?, 0)",
                username, "Bu " + username, roles, active);
  }

  int64_t Session(int64_t examId, int64_t startsAt, int64_t endsAt, const std::string& name = "Sesi 1",
                  const std::string& status = "scheduled") {
    return Exec("INSERT INTO exam_sessions (exam_id, name, starts_at, ends_at, status) VALUES (?, ?, ?, ?, ?)", examId,
                name, startsAt, endsAt, status);
  }

  // The room in the session, watched by `proctor`; a session with no rooms admits every room.
  void SessionRoom(int64_t sessionId, int64_t roomId, const std::string& proctor = "bu.rina") {
    Exec("INSERT INTO session_rooms (session_id, room_id, proctor) VALUES (?, ?, ?)", sessionId, roomId, proctor);
  }

  AddedQuestion Question(const QuestionRow& q) {
    AddedQuestion out;
    out.id = Exec("INSERT INTO questions (type, body, answer_key, created_at) VALUES (?, ?, ?, 0)", q.type, q.body,
                  q.answerKey);
    for (size_t i = 0; i < q.options.size(); ++i) {
      out.options.push_back(Exec("INSERT INTO options (question_id, position, body, is_correct) VALUES (?, ?, ?, ?)",
                                 out.id, static_cast<int64_t>(i) + 1, q.options[i].body, q.options[i].correct));
    }
    return out;
  }

  // The question as the exam's `position`-th, worth `points`; answers the question's id.
  int64_t Use(int64_t examId, int64_t questionId, int position, double points = 1) {
    Exec("INSERT INTO exam_questions (exam_id, question_id, position, points) VALUES (?, ?, ?, ?)", examId, questionId,
         position, points);
    return questionId;
  }

  // The question in a package, at `position`, worth `points`.
  void Pack(int64_t packageId, int64_t questionId, int position, double points = 1) {
    Exec("INSERT INTO package_questions (package_id, question_id, position, points) VALUES (?, ?, ?, ?)", packageId,
         questionId, position, points);
  }

  int64_t Attempt(const AttemptRow& a) {
    return Exec(R"(INSERT INTO attempts (exam_id, session_id, student_id, status, seed, started_at, ends_at, room_id)
                   VALUES (?1, CASE WHEN ?2 = 0 THEN (SELECT MIN(id) FROM exam_sessions WHERE exam_id = ?1) ELSE ?2 END,
                           ?3, ?4, ?5, ?6, ?7, ?8))",
                a.examId, a.sessionId, a.studentId, a.status, a.seed, a.startedAt, a.endsAt, orNull(a.roomId));
  }

  // An official answer (the value as its JSON text), as a device's acknowledged item leaves it.
  void Answer(int64_t attemptId, int64_t questionId, const std::string& value, int64_t clientSeq = 1,
              int64_t serverSeq = 1, bool flagged = false) {
    Exec(R"(INSERT OR REPLACE INTO answers (attempt_id, question_id, value, flagged, client_seq, server_seq, updated_at)
            VALUES (?, ?, ?, ?, ?, ?, 0))",
         attemptId, questionId, value, flagged, clientSeq, serverSeq);
  }

  // Any other statement, in its own write transaction; answers the last inserted row id.
  template <class... A>
  int64_t Exec(std::string_view sql, A&&... args) {
    auto id = db_.Write([&](db::Conn& c) -> Result<int64_t> {
      if (auto s = c.Run(sql, std::forward<A>(args)...); !s) return Fail(s.error());
      return c.LastInsertId();
    });
    EXPECT_TRUE(id.has_value()) << sql << ": " << id.error().text();
    return id.value_or(0);
  }

 private:
  static std::optional<int64_t> orNull(int64_t id) { return id == 0 ? std::nullopt : std::optional<int64_t>(id); }

  db::DB& db_;
};

}  // namespace tavi::testing
