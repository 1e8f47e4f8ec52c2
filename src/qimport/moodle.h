// Moodle XML: a question bank exported from a learning management system. The document is read
// as a stream (expat): one question is held at a time, a document type declaration is refused
// (so no entity is ever declared, let alone expanded or fetched), and the size, the nesting and
// the number of questions are capped while reading. Each question's HTML becomes the bank's rich
// markup; its pictures come back as data URIs for the panel to shrink and upload, with
// placeholders "![alt](gambar:@N)" in the text where they go.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "qimport/qimport.h"

namespace tavi::qimport {

// A whole document may be 30 MB; the reader takes one byte more to tell a longer one.
inline constexpr size_t MaxMoodleBytes = 30 * 1024 * 1024;

struct MoodleItem {
  Item item;
  std::vector<std::string> images;  // data URIs in placeholder order
};

// A file embedded in a text block: its name and base64 content.
struct MoodleFile {
  std::string name;
  std::string content;
};

// The questions of a Moodle XML document (not yet checked: that follows once the pictures are
// stored). A non-empty `category` replaces every question's own. ErrFormat when the document is
// not readable, too large, declares a document type, holds more than MaxQuestions questions or
// none.
Result<std::vector<MoodleItem>> ParseMoodle(std::string_view data, std::string_view subject,
                                            std::string_view className, std::string_view category);

// The text in the bank's rich markup; pictures found are appended to `images`, and what went
// wrong with them to `errors`.
std::string MoodleToRich(std::string_view text, std::string_view format, const std::vector<MoodleFile>& files,
                         std::vector<std::string>& images, std::vector<std::string>& errors);
// Plain text (short answers, true/false answers, rubrics).
std::string MoodleToText(std::string_view text, std::string_view format);
// A formula body with its dollar signs escaped.
std::string MoodleFormula(std::string_view formula, bool isHtml);
// The bank category of a category path ("$course$/top/Matematika/Bab 1" → "Matematika/Bab 1").
std::string MoodleCategory(std::string_view path);

// {"items": [...]} with each item's row, question, errors and images.
void WriteMoodleItems(JsonWriter& w, const std::vector<MoodleItem>& items);

}  // namespace tavi::qimport
