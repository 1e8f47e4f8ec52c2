// How an area answers the errors of its operations: one table per area, each row a sentinel of
// the domain and the status, code and message the API shows for it. An error no row names is an
// internal one: logged and answered with the one 500.
#pragma once

#include <span>
#include <string_view>

#include "base/error.h"
#include "http/response.h"
#include "server/codes.h"

namespace tavi::server {

struct ErrorAnswer {
  const Sentinel* sentinel;
  int status;
  std::string_view code;
  // Empty: the error's own text, for validation errors whose message is made for the user.
  std::string_view message;
};

using ErrorTable = std::span<const ErrorAnswer>;

// The row of `table` that names the error's sentinel; nullptr when none does.
const ErrorAnswer* findError(const Error& err, ErrorTable table);
// Answers `err` with its row of `table`; an error no row names is logged and answered 500.
void writeMapped(http::ResponseWriter& w, const Error& err, ErrorTable table);
// Writes one row (its own message, or the error's text when the row has none).
void writeAnswer(http::ResponseWriter& w, const ErrorAnswer& answer, const Error* err = nullptr);

// `answer` as the row of `sentinel`: on(exam::ErrAttemptNotFound, AttemptNotFound).
constexpr ErrorAnswer on(const Sentinel& sentinel, const ErrorAnswer& answer) {
  return {&sentinel, answer.status, answer.code, answer.message};
}

// Answers shared by several areas.
// A student asking about an attempt that is not theirs learns no more than for one that does not
// exist: 404 "ujian_tidak_ditemukan".
inline constexpr ErrorAnswer AttemptNotFound{nullptr, 404, code::kUjianTidakDitemukan,
                                             "Data ujianmu tidak ditemukan. Muat ulang halaman."};
// 409 "nilai_dikunci": the exam's grades are final.
inline constexpr ErrorAnswer GradesLocked{
    nullptr, 409, code::kNilaiDikunci,
    "Nilai ujian ini sudah dikunci (final). Minta admin membuka kunci jika memang harus diubah."};

}  // namespace tavi::server
