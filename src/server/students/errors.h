// The error mapping of student accounts, shared with the student workbooks and bulk actions.
#pragma once

#include "base/error.h"
#include "http/response.h"

namespace tavi::server::students {

// InvalidStudent 400, ParticipantTaken 409, StudentNotFound 404, StudentWorking 409, else 500.
void writeStudentError(http::ResponseWriter& w, const Error& err);

}  // namespace tavi::server::students
