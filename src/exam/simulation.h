// Cleaning up a simulation (a rehearsal exam): the exam goes with every row its attempts left,
// together with the simulation accounts it used and nothing else needs. The administrator first
// reads the plan — how much goes, which accounts go, which stay and why — then confirms; the
// deletion recomputes the plan inside its own transaction, so it deletes what is true at that
// moment.
//
// Only accounts of this rehearsal go: those that started it, and those that were its participants
// before it ended. Accounts imported afterwards for the next rehearsal (even into a class this one
// named) stay, as does every account still in use: with an attempt of another exam, or listed for
// another simulation exam.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "db/db.h"
#include "exam/errors.h"

namespace tavi::exam {

inline constexpr std::string_view KeptOrdinaryAttempt = "Punya pengerjaan di ujian biasa";
inline constexpr std::string_view KeptOtherSimulation = "Masih dipakai ujian simulasi lain";

struct KeptAccount {
  std::string participantNo;
  std::string name;
  std::string reason;
};

struct SimulationPlan {
  std::string title;
  int64_t attempts = 0;
  int64_t answers = 0;    // official answers
  int64_t answerLog = 0;  // every answer ever received
  int64_t accounts = 0;   // simulation accounts that will be deleted
  std::vector<KeptAccount> kept;  // accounts of this rehearsal that stay, by participant number
  int64_t working = 0;            // attempts in progress
  std::vector<std::string> accountNumbers;  // participant numbers of the accounts that go
};

// The plan for deleting the exam. ErrExamNotFound; InvalidExamError for an exam that is no
// simulation.
Result<SimulationPlan> planSimulationDelete(db::Conn& c, int64_t examId);
Result<SimulationPlan> PlanSimulationDelete(db::DB& db, int64_t examId);

// Deletes the simulation exam, its attempts with all their rows, and the accounts the plan names;
// returns the plan as it stood. ErrExamNotFound; InvalidExamError for an ordinary exam, a make-up
// exam still referring to it, or a student still working.
Result<SimulationPlan> DeleteSimulation(db::DB& db, std::string_view actor, int64_t examId, int64_t now);

// {"title", "attempts", "answers", "answer_log", "accounts", "kept": [{"participant_no", "name",
// "reason"}...], "working", "account_numbers": [...]}.
void WriteSimulationPlan(JsonWriter& w, const SimulationPlan& p);

}  // namespace tavi::exam
