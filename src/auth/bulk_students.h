// Actions on many student accounts at once: new passwords for a whole class or a pasted list of
// participant numbers, switching such a group on or off, and the promotion of classes at the end
// of the school year. A student in the middle of an exam is never deactivated, promoted or given
// a new password here; every change is written with its audit row in one transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "db/db.h"

namespace tavi::auth {

// The choice of students is unusable; the error's text is the message for the user.
inline constexpr Sentinel ErrInvalidBulk{"pilihan siswa tidak valid"};
// Some students of the promotion are in an exam; the payload (PromoteWorking) names them.
inline constexpr Sentinel ErrPromoteWorking{"siswa sedang mengerjakan ujian"};

// The most participant numbers one pasted list takes.
inline constexpr size_t MaxBulkNumbers = 5000;

struct PromoteWorking {
  std::vector<std::string> names;  // "name (class)" per working student
};

struct BulkSkip {
  std::string participantNo;
  std::string name;
  std::string reason;
};

struct BulkStudentResult {
  int64_t done = 0;
  std::vector<BulkSkip> skipped;
  std::vector<std::string> unknown;  // numbers that match no student, in input order
  std::vector<std::string> classes;  // classes of the handled students, in order of first appearance
};

struct PromoteStep {
  std::string from;
  std::string to;
  bool graduate = false;
};

struct PromoteResult {
  int64_t moved = 0;
  int64_t graduated = 0;
};

// The participant numbers of a pasted text: split at blanks, tabs, line breaks, "," and ";",
// empty pieces and repeats dropped, first order kept.
std::vector<std::string> splitNumbers(std::string_view text);

// "kelas <class> (<n> siswa)" with a class, else "daftar (<n> siswa)".
std::string bulkTargetLabel(std::string_view className, std::string_view numbers, int64_t n);

// New generated passwords (kept as initial passwords, shown on the cards) for the students of
// one class or of a pasted list; their login sessions end. Working students are skipped. The
// passwords are hashed at a lower priority before the transaction. ErrInvalidBulk.
Result<BulkStudentResult> ResetStudentPasswords(db::DB& db, std::string_view actor, std::string_view className,
                                                std::string_view numbers, int64_t now);

// Switches the students of a class or a pasted list on or off; switching off ends their
// sessions and skips working students. ErrInvalidBulk.
Result<BulkStudentResult> SetStudentsActive(db::DB& db, std::string_view actor, std::string_view className,
                                            std::string_view numbers, bool active, int64_t now);

// Moves every active student of each step's class to the step's target (graduating steps to
// `graduateClass`, deactivated). All steps read their students before anything changes, so a
// chain X->XI, XI->XII moves everybody once. ErrInvalidStudent (the steps), ErrPromoteWorking.
Result<PromoteResult> PromoteClasses(db::DB& db, std::string_view actor, std::span<const PromoteStep> steps,
                                     std::string_view graduateClass, int64_t now);

// "Belum ada yang diubah: ..." for an ErrPromoteWorking error.
std::string PromoteWorkingMessage(const Error& err);

// --- Request and response shapes ---

struct BulkRequest {
  std::string className;
  std::string numbers;
  std::optional<bool> active;
};
// {"class", "numbers", "active"}; nullopt when the body is no JSON object or a member has another type.
std::optional<BulkRequest> ParseBulkRequest(std::string_view body);
struct PromoteRequest {
  std::vector<PromoteStep> steps;
  std::string graduateClass;
};
// {"steps": [{"from", "to", "graduate"}], "graduate_class"}; nullopt as above.
std::optional<PromoteRequest> ParsePromoteRequest(std::string_view body);

// {"done", "skipped": [{"participant_no", "name", "reason"}], "unknown": [..], "classes": [..]}.
void WriteBulkResult(JsonWriter& w, const BulkStudentResult& r);

}  // namespace tavi::auth
