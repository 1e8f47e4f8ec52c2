// What late.cpp and merges.cpp share: a waiting answer as both listings read it, the order that
// picks the newest waiting answer of a question, and the audit rows of a decision.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value_from.hpp>

#include "answer/late.h"
#include "audit/audit.h"
#include "db/db.h"
#include "grading/grading.h"

namespace tavi::answer::detail {

// The newest waiting row of each (attempt, question): by session version, then the device's
// number, then id. Listing and deciding must agree on it, so both use these texts.
inline constexpr std::string_view NewestFirst = "session_version DESC, client_seq DESC, id DESC";

// A waiting answer with what the list shows about it, before numbers and texts are worked out.
struct Waiting {
  int64_t id = 0;
  int64_t attemptId = 0;
  int64_t questionId = 0;
  std::string value;
  bool flagged = false;
  int64_t receivedAt = 0;
  std::string participantNo;
  std::string name;
  int64_t roomId = 0;
  std::string roomName;
  int64_t examId = 0;
  int64_t endsAt = 0;
  std::string status;
  std::string type;
  int64_t position = 0;  // in the exam, 0 when no longer part of it
  std::optional<std::string> official;
  bool officialFlagged = false;
};

// The columns every listing of waiting answers reads, for a source aliased "w" that has the
// columns of answer_log or pending_merges.
inline constexpr std::string_view WaitingColumns = R"(w.id, w.attempt_id, w.question_id, w.value, w.flagged, w.received_at,
       s.participant_no, s.name, COALESCE(s.room_id, 0), COALESCE(r.name, ''), a.exam_id, a.ends_at, a.status,
       COALESCE(q.type, ''), COALESCE(eq.position, 0), o.value, COALESCE(o.flagged, 0))";
inline constexpr std::string_view WaitingJoins = R"(JOIN attempts a ON a.id = w.attempt_id
  JOIN exams e ON e.id = a.exam_id
  JOIN students s ON s.id = a.student_id
  LEFT JOIN rooms r ON r.id = s.room_id
  LEFT JOIN questions q ON q.id = w.question_id
  LEFT JOIN exam_questions eq ON eq.exam_id = a.exam_id AND eq.question_id = w.question_id
  LEFT JOIN answers o ON o.attempt_id = w.attempt_id AND o.question_id = w.question_id)";

inline Waiting readWaiting(const db::Stmt& r) {
  Waiting w;
  w.id = r.Int(0);
  w.attemptId = r.Int(1);
  w.questionId = r.Int(2);
  w.value = r.Text(3);
  w.flagged = r.Bool(4);
  w.receivedAt = r.Int(5);
  w.participantNo = r.Text(6);
  w.name = r.Text(7);
  w.roomId = r.Int(8);
  w.roomName = r.Text(9);
  w.examId = r.Int(10);
  w.endsAt = r.Int(11);
  w.status = r.Text(12);
  w.type = r.Text(13);
  w.position = r.Int(14);
  w.official = r.OptText(15);
  w.officialFlagged = r.Bool(16);
  return w;
}

inline Result<std::vector<Waiting>> readAllWaiting(db::Conn& c, const std::string& sql) {
  auto st = c.Prepare(sql);
  if (!st) return Fail(st.error());
  std::vector<Waiting> out;
  if (auto s = st->Each([&](const db::Stmt& r) { out.push_back(readWaiting(r)); }); !s) return Fail(s.error());
  return out;
}

// The number the student saw for the question; else `fallback`.
inline Result<int64_t> numberOf(attemptOrders& orders, int64_t attemptId, int64_t questionId, int64_t fallback) {
  auto order = orders.Get(attemptId);
  if (!order) return Fail(order.error());
  auto it = (*order)->numbers.find(questionId);
  return it != (*order)->numbers.end() ? it->second : fallback;
}

// What one decision concerned: the student and the question as the student saw it.
struct Decided {
  std::string participantNo;
  int64_t number = 0;
};

// Audit rows of a decision request: one per participant in the order first met, with the numbers
// of their decided questions in decision order.
inline Status auditDecisions(db::Conn& tx, std::string_view actor, std::string_view action,
                      const std::vector<Decided>& decided, int64_t now) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<int64_t>> numbers;
  for (const auto& d : decided) {
    auto [it, fresh] = numbers.try_emplace(d.participantNo);
    if (fresh) order.push_back(d.participantNo);
    it->second.push_back(d.number);
  }
  for (const auto& no : order) {
    audit::Details detail{{"soal", boost::json::value_from(numbers[no])}};
    if (auto s = audit::Log(tx, actor, action, no, detail, now); !s) return s;
  }
  return {};
}

inline Status regradeAll(db::Conn& tx, const std::set<int64_t>& attempts, int64_t now) {
  for (int64_t id : attempts) {
    if (auto s = grading::RegradeIfClosed(tx, id, now); !s) return s;
  }
  return {};
}

}  // namespace tavi::answer::detail
