// What the question area's own files share: the limits of a package's and a question's labels,
// the validation error, a body shortened for a list, and an image as the client reads it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "question/clean.h"

namespace tavi::question {

inline constexpr size_t MaxPackageNameRunes = 100;
inline constexpr size_t MaxSubjectRunes = 60;
inline constexpr size_t MaxClassRunes = 30;
inline constexpr size_t MaxCategoryRunes = 100;

// A validation failure with its teacher-facing message.
Error Invalid(std::string msg);
// The first n characters of s, with "…" when something was cut.
std::string CutBody(std::string_view s, size_t n);
// {"hash","width","height"}.
void WriteImage(JsonWriter& w, const ImageRef& img);

}  // namespace tavi::question
