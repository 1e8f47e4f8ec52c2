// A student's evidence, for a disputed result: every attempt the student ever made and, question
// by question, every answer that ever reached the server (when it arrived, its sequence numbers,
// the device session it came from and what became of it), with every audit entry about the
// student. It is read from the append-only records (the answer log, the audit log) and the
// old-device answers, so it shows what the server received, not what anyone remembers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "db/db.h"

namespace tavi::report {

// No student has exactly that participant number.
inline constexpr Sentinel ErrEvidenceStudentNotFound{"siswa tidak ditemukan"};

// Question bodies in the evidence are cut to this many characters (then "…").
inline constexpr size_t EvidenceBodyRunes = 120;

// One answer as the server received it.
struct Submission {
  int64_t receivedAt = 0;
  std::string answer;  // answerText
  bool flagged = false;
  int64_t clientSeq = 0;
  int64_t serverSeq = 0;  // 0 for an old-device answer that was not merged
  int64_t sessionVersion = 0;
  bool official = false;  // the log entry that is the current official answer
  std::string status;     // what became of it, "RESMI · " first for the official one
};

struct EvidenceQuestion {
  int64_t number = 0;      // the number the student saw
  int64_t bankNumber = 0;  // the position in the exam
  std::string type;
  std::string body;      // cut to EvidenceBodyRunes and "…"
  std::string official;  // answerText of the official answer; "—" without one
  std::vector<Submission> entries;  // in receive order
};

struct EvidenceAttempt {
  int64_t id = 0;
  std::string examTitle;
  std::string status;  // in_progress, finished or timed_out
  int64_t startedAt = 0;
  int64_t endsAt = 0;
  std::optional<int64_t> finishedAt;
  std::string receiptCode;  // "" without a receipt
  std::optional<int64_t> receiptAnswered;
  std::optional<int64_t> receiptServerSeq;
  std::vector<EvidenceQuestion> questions;  // by displayed number
};

struct EvidenceActivity {
  int64_t id = 0;
  std::string actor;
  std::string action;
  std::string target;
  std::string detail;  // the stored JSON text
  int64_t createdAt = 0;
};

struct Evidence {
  std::string participantNo;
  std::string name;
  std::string className;
  std::string roomName;  // the student's current room; "" without one
  std::vector<EvidenceAttempt> attempts;  // by start time, then id
  std::vector<EvidenceActivity> activity;  // audit entries about the student, by time, then id
  // {"participant_no", "name", "class_name", "room_name", "attempts": [{"id", "exam_title",
  // "status", "started_at", "ends_at", "finished_at", "receipt_code", "receipt_answered",
  // "receipt_server_seq", "questions": [{"number", "bank_number", "type", "body", "official",
  // "entries": [{"received_at", "answer", "flagged", "client_seq", "server_seq", "session_version",
  // "official", "status"}]}]}], "activity": [{"id", "actor", "action", "target", "detail",
  // "created_at"}]}.
  void WriteJSON(JsonWriter& w) const;
};

// The evidence of the student with exactly this participant number (simulation exams included),
// on one snapshot. ErrEvidenceStudentNotFound.
Result<Evidence> StudentEvidence(db::DB& db, std::string_view participantNo);

// The questions of one attempt with everything the server received for each, by displayed number.
Result<std::vector<EvidenceQuestion>> attemptHistory(db::Conn& c, int64_t attemptId);

}  // namespace tavi::report
