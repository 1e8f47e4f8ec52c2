// Answers shared by the proctor's handlers (interventions, late answers, unlocking).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "http/response.h"

namespace tavi::server {

// 409 "nilai_dikunci": the exam's grades are final.
void writeGradesLocked(http::ResponseWriter& w);

// 403 "bukan_ruangmu" for a bulk action that names students outside the caller's rooms:
// "<prefix>: <n> siswa tidak berada di ruang tugasmu hari ini (<first five>)."
void writeOutOfScope(http::ResponseWriter& w, std::string_view prefix, std::span<const std::string> numbers);

}  // namespace tavi::server
