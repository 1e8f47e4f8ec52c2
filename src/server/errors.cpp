/*
 * Maps a domain error to an API answer. It scans an area's table for the first row whose sentinel
 * the error matches and writes that row's status, code and message. Errors no row matches go to
 * serverError.
 */
#include "server/errors.h"

#include "server/respond.h"

namespace tavi::server {

const ErrorAnswer* findError(const Error& err, ErrorTable table) {
  for (const ErrorAnswer& row : table) {
    // The first matching row wins. Rows with a null sentinel, such as AttemptNotFound, never match
    // unless wrapped with on().
    if (row.sentinel != nullptr && Is(err, *row.sentinel)) return &row;
  }
  return nullptr;
}

void writeAnswer(http::ResponseWriter& w, const ErrorAnswer& answer, const Error* err) {
  std::string_view message = answer.message;
  // Empty row message and no error: the empty message is written as is.
  if (message.empty() && err != nullptr) message = err->text();
  writeError(w, answer.status, answer.code, message);
}

void writeMapped(http::ResponseWriter& w, const Error& err, ErrorTable table) {
  if (const ErrorAnswer* row = findError(err, table)) return writeAnswer(w, *row, &err);
  serverError(w, err);
}

}  // namespace tavi::server
