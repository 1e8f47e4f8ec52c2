// Answers that reached the server without becoming official at once, and the proctor's decision
// on them. Late answers (after the deadline plus the tolerance, or after the attempt closed) wait
// in answer_log with late = 1; answers of a device whose login a proctor moved away wait in
// pending_merges (those that came late are listed with the late answers, under a negative id).
// Accepting or merging makes the answer official and regrades a closed attempt; refusing records
// the refusal. The evidence itself is never deleted, and nothing is decided once grades are locked.
//
// Of several waiting answers to one question of one attempt, the one shown and decided is the
// newest by (session version, client number, id): the device's own numbering decides, never the
// order of arrival, so an old device that delivers its backlog late cannot beat a newer answer.
// Listing and deciding use the same order, and deciding checks inside its transaction that the
// named row is still undecided and still that newest one: two proctors deciding at once apply an
// answer once, and nobody decides a row they never saw.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "db/db.h"
#include "grading/grading.h"
#include "question/paper.h"

namespace tavi::answer {

inline constexpr Sentinel ErrNoLatePending{"tidak ada jawaban terlambat yang menunggu"};
inline constexpr Sentinel ErrNoMergesPending{"tidak ada jawaban perangkat lama yang menunggu"};
// The exam's grades are final: no time, no finishing, no decision on answers.
inline constexpr const Sentinel& ErrGradesLocked = grading::ErrGradesLocked;

// The text shown where there is no answer.
inline constexpr std::string_view NoAnswer = "—";

// One waiting late answer as the proctor's list shows it.
struct LateItem {
  int64_t id = 0;  // answer_log id; negative: minus the pending_merges id (an old device's)
  std::string participantNo;
  std::string name;
  int64_t roomId = 0;  // the student's current room, 0 when none
  int64_t examId = 0;
  std::string roomName;
  int64_t number = 0;  // as the student saw it
  std::string lateValue;
  std::string current;
  int64_t receivedAt = 0;
  int64_t endsAt = 0;
  bool afterFinish = false;  // sent after the student pressed finish, before the deadline
  bool oldDevice = false;

  // {"id", "participant_no", "name", "room_id", "exam_id", "room_name", "number", "late_value",
  // "current", "received_at", "ends_at", "after_finish", "old_device"}.
  void WriteJSON(JsonWriter& w) const;
};

// Who a decision's id concerns, whether or not it still waits: a handler keeps each caller to
// their own students with it (the proctor by the student's room, the instant-exam monitor by the
// exam) before anything is decided.
struct LateOwner {
  int64_t id = 0;  // as named (LateItem.id)
  bool found = false;
  int64_t attemptId = 0;
  int64_t examId = 0;
  std::string participantNo;
  int64_t roomId = 0;  // the student's current room, 0 when none (the room the list shows)
};

// Memo of the attempts' orders (question numbers and option letters as each student saw them),
// each loaded once per listing or decision.
class attemptOrders {
 public:
  explicit attemptOrders(db::Conn& c) : c_(c) {}
  // The attempt's order; an attempt whose order cannot be built gives an empty one (its rows fall
  // back to stored positions) unless the database itself failed.
  Result<const question::AttemptOrder*> Get(int64_t attemptId);
  // Option id -> letter for one question of the attempt: the letter the student saw, else the
  // letter of the option's stored position.
  Result<std::map<int64_t, std::string>> Letters(int64_t attemptId, int64_t questionId);

 private:
  db::Conn& c_;
  std::unordered_map<int64_t, question::AttemptOrder> orders_;
  std::unordered_map<int64_t, std::vector<std::pair<int64_t, int64_t>>> positions_;  // question -> (option, position)
};

// The text an answer is shown as: a text answer quoted (cut to 80 characters with "…"), a choice
// as the letters the student saw in alphabetical order joined by ", "; "—" for nothing; " (ragu-
// ragu)" after a flagged answer.
std::string displayValue(std::string_view questionType, std::string_view value, bool flagged,
                         const std::map<int64_t, std::string>& letters);

// Every waiting late answer of exams whose grades are not locked, one per question of an attempt,
// ordered by room name, participant number and number (read pool).
Result<std::vector<LateItem>> ListLate(db::DB& db);

// The owners of the ids, in the order given (ids that name no row come back not found).
Result<std::vector<LateOwner>> ResolveLateIDs(db::DB& db, std::span<const int64_t> ids);

// Accepts or refuses the named late answers in one write transaction; each decision covers every
// waiting late answer of that question of the attempt. Ids no longer waiting, or overtaken by a
// newer answer, are skipped. Returns the number of questions decided. ErrNoLatePending when none
// was; ErrGradesLocked when any named answer belongs to a locked exam (nothing is decided).
Result<int64_t> DecideLate(db::DB& db, std::string_view actor, std::span<const int64_t> ids, bool accept,
                           int64_t now);

}  // namespace tavi::answer
