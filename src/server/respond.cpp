/*
 * Turns handler outcomes into HTTP answers: JSON bodies ending in a newline, error objects, a
 * logged 500, workbook downloads, and reading of a request body within a size limit. writeError
 * and writeOK go through writeJSON, so the content type and the newline are set in one place, and
 * readJSONLimit reads through readBodyLimit.
 */
#include "server/codes.h"
#include "server/respond.h"

#include "base/json_read.h"
#include "base/log.h"
#include "base/text.h"

namespace tavi::server {

void writeJSON(http::ResponseWriter& w, int status, std::string_view json) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  std::string body;
  // The one extra byte leaves room for the newline, so appending it needs no further growth.
  body.reserve(json.size() + 1);
  body.append(json).push_back('\n');
  w.Write(body);
}

void writeError(http::ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  JsonWriter j;
  j.beginObject().key("error").beginObject().field("code", code).field("message", message).endObject().endObject();
  writeJSON(w, status, j.str());
}

void serverError(http::ResponseWriter& w, const Error& err) {
  log::Printf("error: {}", err.text());
  writeError(w, 500, code::kServerError, "Server sedang bermasalah. Coba lagi sebentar.");
}

void notFoundAPI(http::Request&, http::ResponseWriter& w) {
  writeError(w, 404, code::kTidakDitemukan, "Alamat API tidak dikenal.");
}

void writeOK(http::ResponseWriter& w) { writeJSON(w, 200, R"({"status":"ok"})"); }

// A negative limit is passed on as 0.
Result<std::string> readBodyLimit(http::Request& r, int64_t limit) { return r.ReadBody(limit < 0 ? 0 : limit); }

Result<boost::json::value> readJSONLimit(http::Request& r, int64_t limit) {
  auto body = readBodyLimit(r, limit);
  if (!body) return Fail(body.error());
  return json::Parse(*body);
}

std::string bearerToken(const http::Request& r) {
  std::string h = r.Header().Get("Authorization");
  // Only the exact prefix "Bearer " (7 characters) is cut; any other scheme or casing comes back
  // unchanged.
  if (text::HasPrefix(h, "Bearer ")) h.erase(0, 7);
  return h;
}

std::optional<int64_t> positiveParam(const http::Request& r, std::string_view name) {
  long long id = 0;
  // A failed parse and a value of 0 or below both give nullopt, e.g. "abc", "0" and "-3".
  if (!text::ParseInt(r.PathParam(name), id) || id <= 0) return std::nullopt;
  return id;
}

void writeXLSX(http::ResponseWriter& w, std::string_view fileName, std::string_view bytes) {
  w.Header().Set("Content-Type", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + std::string(fileName) + "\"");
  w.WriteHeader(200);
  w.Write(bytes);
}

}  // namespace tavi::server
