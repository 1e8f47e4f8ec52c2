// Who takes part in an exam. An exam names whole classes, individual students and excluded
// students; with neither classes nor individual students it is for everybody. Simulation
// (rehearsal) accounts live apart: they never sit an ordinary exam, and ordinary accounts sit a
// simulation exam only when listed one by one.
//
// The rule is one SQL condition (participantCondition) so that every question "does this student
// take part" — the student's exam, monitoring, results, the conflict check — is answered the same
// way, inside the query that needs it.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/db.h"
#include "exam/errors.h"

namespace tavi::exam {

// The most students an exam lists one by one (and excludes).
inline constexpr size_t MaxListedStudents = 3000;

// The condition under which the student row `student` (a table alias) takes part in the exam
// `exam` (an SQL expression: a column such as "e.id" or a numbered parameter such as "?1"; the
// expression is repeated, so a bare "?" would not do). Both are fixed texts of our own code, never
// request text. A student takes part when
//   1. they have the exam's simulation flag, the exam is for everybody or names their class, and
//      they are not excluded; or
//   2. they are listed individually, and they are no simulation account unless the exam is a
//      simulation.
// Callers add "active = 1" where they need it.
std::string participantCondition(std::string_view exam, std::string_view student);

// Participant numbers trimmed, without empties and repeats, sorted; more than 3,000 is an
// InvalidExamError.
Result<std::vector<std::string>> cleanStudents(std::span<const std::string> numbers);

// At most five texts, the rest as one "… (+n lagi)" entry.
std::vector<std::string> shown(std::span<const std::string> texts);
// shown() joined by ", ".
std::string shownList(std::span<const std::string> texts);

// --- Inside the caller's write transaction ---

// Replaces the exam's classes.
Status setClasses(db::Conn& tx, int64_t examId, std::span<const std::string> classes);
// Replaces the exam's individually listed students. Unknown numbers, and simulation accounts for
// an exam that is no simulation, are InvalidExamErrors naming them.
Status setStudents(db::Conn& tx, int64_t examId, std::span<const std::string> numbers, bool simulation);
// Replaces the exam's exclusions. Unknown numbers, and students who already started the exam, are
// InvalidExamErrors naming them.
Status setExcluded(db::Conn& tx, int64_t examId, std::span<const std::string> numbers);
// Whether any attempt of the exam exists.
Result<bool> examStarted(db::Conn& tx, int64_t examId);
// The participant numbers of the exam's exclusions, in number order.
Result<std::vector<std::string>> examStudentNumbersTx(db::Conn& tx, int64_t examId);

// Whether two exams can share a student, which is what makes overlapping sessions collide. Two
// make-up exams never do (each lists exactly the students it makes up for). Otherwise: with the
// same simulation flag, an exam for everybody overlaps with anything and two exams naming a common
// class overlap (exclusions aside); in any case an active student taking part in both makes them
// overlap. ErrExamNotFound when either exam is missing.
Result<bool> participantsOverlap(db::Conn& tx, int64_t examA, int64_t examB);

// Fills in who makes the conflict between `examId` and c.otherExamId: the active students taking
// part in both (the first 50 by class and name, and the total), and — for at most 50 of them —
// whether excluding them from the other exam, or from this one, would end the overlap. Each of
// those is tried for real inside a savepoint that is rolled back, so the answer is the rule's own.
Status explainConflict(db::Conn& tx, int64_t examId, Conflict& c);

// --- Reads ---

// table is "exam_students" or "exam_excluded": exam id -> participant numbers in number order.
Result<std::map<int64_t, std::vector<std::string>>> examStudentNumbers(db::Conn& c, std::string_view table);

// Participant number -> titles of the other scheduled exams (not `ignoreExamId`, not instant) that
// have a session not closed overlapping [start, end) and that the active student takes part in;
// titles in title order.
Result<std::map<std::string, std::vector<std::string>>> BusyStudents(db::DB& db, int64_t ignoreExamId, int64_t start,
                                                                     int64_t end);

}  // namespace tavi::exam
