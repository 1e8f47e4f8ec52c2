// The one answer for the failures of exam administration (exams, sessions, groups, make-ups and
// simulations): schedule conflicts with their record, validation messages, started exams and
// exams that do not exist; everything else is a server error.
#pragma once

#include "base/error.h"
#include "http/response.h"

namespace tavi::server {

// A conflict: 400 "ujian_tidak_valid" with its message and an extra "conflict" member; any other
// validation error: 400 "ujian_tidak_valid" with its message; a started exam: 409
// "ujian_sudah_dimulai"; a missing exam: 404 "ujian_tidak_ditemukan"; else 500.
void writeManageExamError(http::ResponseWriter& w, const Error& err);

}  // namespace tavi::server
