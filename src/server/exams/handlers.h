// What the instant-exam area reaches of exam administration: a teacher locks the grades of her
// instant exam with the administrator's lock and its answers.
#pragma once

#include <cstdint>

#include "http/request.h"
#include "http/response.h"
#include "server/context.h"

namespace tavi::server::exams {

// Locks the exam's grades and answers {"rejected_late": n}, or the lock's refusal.
void lockGrades(Context& c, http::Request& r, http::ResponseWriter& w, int64_t examId);

}  // namespace tavi::server::exams
