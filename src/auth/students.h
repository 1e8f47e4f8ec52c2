// Student accounts: the register administrators keep. Participant numbers are the login names;
// each student has a name, a class (rombel, such as IX-1), optionally the room where they sit
// exams, an initial password kept in plain text so that login cards can be printed again, and an
// active flag. Accounts imported as simulation accounts stay apart from real ones for good.
//
// Two rules run through everything here: a student in the middle of an exam is never
// deactivated, and every change is written together with its audit row in one transaction.
// Passwords are hashed before that transaction opens.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "db/db.h"

namespace tavi::auth {

// A row of input failed validation. The error's text is "siswa ke-<row>: <message>" (row counted
// from 1); the payload (InvalidStudent) holds the row index and the message for the user.
inline constexpr Sentinel ErrInvalidStudent{"data siswa tidak valid"};
inline constexpr Sentinel ErrStudentNotFound{"siswa tidak ditemukan"};
inline constexpr Sentinel ErrParticipantTaken{"nomor peserta sudah dipakai"};
inline constexpr Sentinel ErrStudentWorking{"siswa sedang mengerjakan ujian"};

// The most rows one import takes.
inline constexpr size_t MaxImportStudents = 5000;
// A student's name and class, in characters.
inline constexpr size_t MaxStudentNameRunes = 100;
inline constexpr size_t MaxClassRunes = 30;

// The payload of an ErrInvalidStudent error.
struct InvalidStudent {
  size_t index = 0;  // zero-based row
  std::string message;
};

// ErrInvalidStudent for row `index` with the message shown to the user.
Error InvalidStudentError(size_t index, std::string message);
// The user's message of an ErrInvalidStudent error (without the row prefix); its text otherwise.
std::string InvalidStudentMessage(const Error& err);

// One student as a form or an import row gives it. An empty room means no room; an empty
// password means "generate one".
struct StudentInput {
  std::string participantNo;
  std::string name;
  std::string className;
  std::string room;
  std::string password;
};

// A row of the administrator's student list.
struct AdminStudent {
  std::string participantNo;
  std::string name;
  std::string className;
  std::string room;  // "" without a room
  bool active = false;
  bool hasPassword = false;  // the initial password is known
  bool simulation = false;
};

// The counts of one class.
struct ClassSummary {
  std::string className;
  int64_t students = 0;         // active students
  int64_t withoutPassword = 0;  // active students whose initial password is unknown
  int64_t simulation = 0;       // active simulation accounts
  int64_t inactive = 0;         // inactive students
};

// One login card.
struct Card {
  std::string participantNo;
  std::string name;
  std::string className;
  std::string room;
  std::string password;  // the initial password
  bool simulation = false;
};

// A row of the student register workbook: a card plus the active flag.
struct ExportStudent {
  Card card;
  bool active = false;
  // "nonaktif" when inactive, else "simulasi" for a simulation account, else "aktif".
  std::string Status() const;
};

struct ImportResult {
  int64_t created = 0;
  int64_t updated = 0;
};

// Room names and their ids.
using RoomMap = std::map<std::string, int64_t, std::less<>>;

// --- Cleaning and passwords ---

// Cleans `in` in place (trimmed number, class, room and password; the name's white space
// collapsed) and checks it against the rules in their order; returns the first failure's message,
// "" when the student is valid. `rooms` are the existing rooms by exact name.
std::string CleanStudent(const RoomMap& rooms, StudentInput& in);

// A bcrypt hash at the students' cost (8).
Result<std::string> HashStudentPassword(std::string_view password);

// --- Operations ---

// Adds an active real student and returns the plain password (the given one or a generated one).
// ErrInvalidStudent (row 0), ErrParticipantTaken.
Result<std::string> CreateStudent(db::DB& db, std::string_view actor, int64_t now, const StudentInput& input);

// Changes name, class and room of the student `participantNo` (the number in `input` is
// ignored; its password is checked but never stored). Nothing changed: no write, no audit row.
// ErrInvalidStudent, ErrStudentNotFound.
Status UpdateStudent(db::DB& db, std::string_view actor, std::string_view participantNo, int64_t now,
                     const StudentInput& input);

// Puts the given students into `className`; returns how many actually changed class. Unknown
// numbers are ignored. ErrInvalidStudent for an empty list or class.
Result<int64_t> MoveClass(db::DB& db, std::string_view actor, std::span<const std::string> participantNos,
                          std::string_view className, int64_t now);

// Switches an account on or off; switching off ends its login sessions. The state it already has
// is no change. ErrStudentNotFound, ErrStudentWorking (deactivating a student in an exam).
Status SetStudentActive(db::DB& db, std::string_view actor, std::string_view participantNo, bool active,
                        int64_t now);

// Gives the student a new generated password (kept as the initial password too) and returns it.
// Login sessions stay as they are. ErrStudentNotFound.
Result<std::string> ResetStudentPassword(db::DB& db, std::string_view actor, std::string_view participantNo,
                                         int64_t now);

// Stores the rows of a student import: new numbers become accounts (simulation accounts when
// `simulation`), existing ones get name, class and (when given) room. All rows or none.
// ErrInvalidStudent with the failing row.
Result<ImportResult> ImportStudents(db::DB& db, std::string_view actor, std::span<const StudentInput> inputs,
                                    bool simulation, int64_t now);

// --- Reads ---

Result<RoomMap> RoomIDs(db::DB& db);
Result<std::set<std::string, std::less<>>> ExistingParticipants(db::DB& db);
// Participant number -> class of every student.
Result<std::map<std::string, std::string, std::less<>>> StudentClasses(db::DB& db);
// The numbers an import of the given kind may not use, with the refusal: importing simulation
// accounts, every real account's number; importing real accounts, every simulation account's.
Result<std::map<std::string, std::string, std::less<>>> ImportConflicts(db::DB& db, bool simulation);

// Per class, ordered by class name; classes without active students only when `includeEmpty`.
Result<std::vector<ClassSummary>> ListClasses(db::DB& db, bool includeEmpty);
// The active students of one class, by participant number.
Result<std::vector<Card>> ListCards(db::DB& db, std::string_view className);
// Every student whose class is among `classes` and whose status word among `statuses`, ordered by
// class, then participant number.
Result<std::vector<ExportStudent>> ListStudentsExport(db::DB& db, std::span<const std::string> classes,
                                                      std::span<const std::string> statuses);
// For each number in order, the name of the student if they exist and have an attempt in progress.
Result<std::vector<std::string>> WorkingStudents(db::DB& db, std::span<const std::string> participantNos);
// All students ("" class) or one class's, ordered by class, then participant number.
Result<std::vector<AdminStudent>> ListStudentsAdmin(db::DB& db, std::string_view className);

// --- Request and response shapes ---

// {"participant_no", "name", "class_name", "room", "password"}; nullopt when the body is no JSON
// object or a member has another type.
std::optional<StudentInput> ParseStudentInput(std::string_view body);
struct MoveRequest {
  std::vector<std::string> participantNos;
  std::string className;
};
// {"participant_nos": [..], "class_name"}; nullopt as above.
std::optional<MoveRequest> ParseMoveRequest(std::string_view body);

// {"classes": [{"class_name", "students", "without_password", "simulation", "inactive"}...]}.
void WriteClasses(JsonWriter& w, std::span<const ClassSummary> classes);
// {"students": [{"participant_no", "name", "class_name", "room", "active", "has_password",
// "simulation"}...]}.
void WriteAdminStudents(JsonWriter& w, std::span<const AdminStudent> students);
// {"cards": [{"participant_no", "name", "class_name", "room", "password", "simulation"}...],
// "server_url"}.
void WriteCards(JsonWriter& w, std::span<const Card> cards, std::string_view serverUrl);

}  // namespace tavi::auth
