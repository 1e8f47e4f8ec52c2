// The student list of an instant exam's monitor: the teacher sees the students of her exam only —
// those with an attempt of it and, while it runs, its participants who have not started it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "db/db.h"
#include "proctor/monitor.h"

namespace tavi::proctor {

// Rows of the active students of the exams (`examIds`, as InstantScope gives them), each with
// their attempt of those exams; participants without one are listed for the exams in `runningIds`.
// Empty when `examIds` is.
Result<std::vector<StudentRow>> ListInstantStudents(db::DB& db, const Beats& beats, int64_t now,
                                                    std::span<const int64_t> examIds,
                                                    std::span<const int64_t> runningIds);

}  // namespace tavi::proctor
