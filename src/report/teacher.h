// What a teacher may read of the results: the scheduled exams built from her own packages (not
// instant exams, which have pages of their own).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "db/db.h"

namespace tavi::report {

struct TeacherExam {
  int64_t id = 0;
  std::string title;
  std::string subject;
  std::string packageName;
  int64_t startsAt = 0;  // the first session's start; 0 without sessions
  int64_t attempts = 0;
};

// The scheduled exams built from packages `username` made, latest first.
Result<std::vector<TeacherExam>> TeacherExams(db::DB& db, std::string_view username);
// Whether the exam, or the attempt's exam, is a scheduled exam built from a package of `username`.
Result<bool> ExamFromPackageOf(db::DB& db, int64_t examId, std::string_view username);
Result<bool> AttemptFromPackageOf(db::DB& db, int64_t attemptId, std::string_view username);

// {"exams": [{"id", "title", "subject", "package_name", "starts_at", "attempts"}]}.
void WriteTeacherExams(JsonWriter& w, const std::vector<TeacherExam>& exams);

}  // namespace tavi::report
