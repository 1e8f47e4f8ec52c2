// The JSON conventions of the API: every response is one JSON document and a newline, every error
// has the shape {"error":{"code":...,"message":...}}, and every unexpected failure is logged and
// answered with the same 500 so that internal texts never reach a browser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "base/json.h"
#include "http/request.h"
#include "http/response.h"

namespace tavi::server {

// Body limits of the routes that read JSON.
inline constexpr int64_t LimitSingle = 64 * 1024;                 // one item: logins, settings, ...
inline constexpr int64_t LimitBulk = 1024 * 1024;                 // answer batches and bulk lists
inline constexpr int64_t LimitQuestion = 256 * 1024;              // one question
inline constexpr int64_t LimitStudentImport = 5 * 1024 * 1024;    // student import
inline constexpr int64_t LimitQuestionBatch = 20 * 1024 * 1024;   // question batches and checks

// Sends `json` (one encoded document) with "application/json; charset=utf-8" and a newline.
void writeJSON(http::ResponseWriter& w, int status, std::string_view json);
// {"error":{"code":code,"message":message}}.
void writeError(http::ResponseWriter& w, int status, std::string_view code, std::string_view message);
// Logs "error: <text>" and answers 500 "server_error".
void serverError(http::ResponseWriter& w, const Error& err);
// 404 "tidak_ditemukan" "Alamat API tidak dikenal.": unknown API paths and routes not built yet.
void notFoundAPI(http::Request& r, http::ResponseWriter& w);
// A workbook download: 200 with the .xlsx content type and "attachment; filename=\"<name>\"" (the
// name made of safe characters by sheet::FileName).
void writeXLSX(http::ResponseWriter& w, std::string_view fileName, std::string_view bytes);
// {"status":"ok"}.
void writeOK(http::ResponseWriter& w);

// The request body, at most `limit` bytes (a body over the limit is an error, and the connection
// closes after the response). Callers answer a failure with their route's own 400.
Result<std::string> readBodyLimit(http::Request& r, int64_t limit);
// The body's first JSON value, read with `limit`. Callers answer a failure with their own 400.
Result<boost::json::value> readJSONLimit(http::Request& r, int64_t limit);

// A "{name}" path value that is a positive number; nullopt for anything else, which names no
// record (a malformed id must never read as 0 and create one).
std::optional<int64_t> positiveParam(const http::Request& r, std::string_view name = "id");

// The "Authorization" header without a leading "Bearer " (exactly that); "" when absent.
std::string bearerToken(const http::Request& r);

}  // namespace tavi::server
