// Questions from files (guru area): the template workbook, the preview of an uploaded workbook or
// of an Aiken or GIFT file, the items of a Moodle XML export with their pictures, and the check of
// items the panel assembled. Nothing is stored here;
// the panel saves the ready rows through the bank's batch create.
#include <fmt/core.h>

#include "base/json_read.h"
#include "qimport/moodle.h"
#include "qimport/qimport.h"
#include "question/question.h"
#include "sheet/write.h"
#include "server/codes.h"
#include "server/context.h"
#include "server/questions/handlers.h"
#include "server/respond.h"
#include "server/route.h"

namespace tavi::server::imports {

namespace {

// One byte over each file limit is read, so the area tells a file at the limit from a longer one.
constexpr int64_t limitText = qimport::MaxTextBytes + 1;
constexpr int64_t limitMoodle = qimport::MaxMoodleBytes + 1;
// A workbook is read whole up to the limit; a longer upload is refused as too large.
constexpr int64_t limitWorkbook = qimport::MaxTextBytes;

constexpr std::string_view tooLargeText = "Ukuran file maksimal 5 MB.";

// The errors of imports as the API shows them.
void writeImportError(http::ResponseWriter& w, const Error& err) {
  if (Is(err, qimport::ErrFormat)) return writeError(w, 400, code::kFormatTidakSesuai, err.text());
  serverError(w, err);
}

// The category given for the whole file; on failure the answer is written and nullopt returned.
std::optional<std::string> importCategory(const http::Request& r, http::ResponseWriter& w) {
  auto cat = qimport::ImportCategory(r.Query("category"));
  if (cat) return std::move(*cat);
  if (Is(cat.error(), question::ErrInvalid)) {
    writeError(w, 400, code::kKategoriTidakValid, cat.error().text());
  } else {
    serverError(w, cat.error());
  }
  return std::nullopt;
}

void writePreview(http::ResponseWriter& w, const qimport::Preview& p) {
  JsonWriter j;
  qimport::WritePreview(j, p);
  writeJSON(w, 200, j.str());
}

// POST /api/panel/guru/import/aiken and /gift: the path's end picks the format.
void handleImportText(Context&, http::Request& r, http::ResponseWriter& w) {
  auto category = importCategory(r, w);
  if (!category) return;
  auto body = readBodyLimit(r, limitText);
  if (!body) {
    // A file over the limit gets the same answer whether the engine or the reader noticed.
    if (Is(body.error(), http::ErrBodyTooLarge)) return writeError(w, 400, code::kFormatTidakSesuai, tooLargeText);
    return writeError(w, 400, code::kFormatTidakSesuai, "File tidak bisa dibaca. Ukuran maksimal 5 MB.");
  }
  const bool gift = r.Path().ends_with("/gift");
  auto p = gift ? qimport::ParseGIFT(*body, r.Query("subject"), r.Query("class"), *category)
                : qimport::ParseAiken(*body, r.Query("subject"), r.Query("class"), *category);
  if (!p) return writeImportError(w, p.error());
  writePreview(w, *p);
}

// POST /api/panel/guru/import/moodle: the items with their pictures, not yet checked.
void handleImportMoodle(Context&, http::Request& r, http::ResponseWriter& w) {
  auto category = importCategory(r, w);
  if (!category) return;
  auto body = readBodyLimit(r, limitMoodle);
  if (!body) {
    return writeError(w, 400, code::kFormatTidakSesuai,
                      "File ini bukan Moodle XML yang valid. Ekspor ulang dari Moodle: Bank soal → Ekspor → format "
                      "Moodle XML.");
  }
  auto items = qimport::ParseMoodle(*body, r.Query("subject"), r.Query("class"), *category);
  body->clear();
  body->shrink_to_fit();
  if (!items) return writeImportError(w, items.error());
  JsonWriter j;
  qimport::WriteMoodleItems(j, *items);
  items->clear();
  writeJSON(w, 200, j.str());
}

// The items of a check: {"items": [{"row", "question", "errors"}, ...]}; nullopt when malformed.
std::optional<std::vector<qimport::Item>> parseItems(const boost::json::value& v) {
  if (!v.is_object()) return std::nullopt;
  std::vector<qimport::Item> out;
  const auto* list = json::Fields(v.as_object()).Get("items");
  if (list == nullptr) return out;
  if (!list->is_array()) return std::nullopt;
  for (const auto& e : list->as_array()) {
    qimport::Item it;
    if (!e.is_null()) {
      if (!e.is_object()) return std::nullopt;
      json::Fields f(e.as_object());
      if (!f.Int("row", it.row) || !f.StrList("errors", it.errors)) return std::nullopt;
      if (const auto* q = f.Get("question")) {
        auto in = questions::parseQuestion(*q);
        if (!in) return std::nullopt;
        it.question = std::move(*in);
      }
    }
    out.push_back(std::move(it));
  }
  return out;
}

// POST /api/panel/guru/import/check
void handleImportCheck(Context&, http::Request& r, http::ResponseWriter& w) {
  auto broken = [&] {
    writeError(w, 400, code::kFormatTidakSesuai, "Data soal rusak atau terlalu besar. Bagi menjadi beberapa file.");
  };
  auto body = readJSONLimit(r, LimitQuestionBatch);
  if (!body) return broken();
  auto items = parseItems(*body);
  if (!items) return broken();
  auto p = qimport::CheckItems(std::move(*items));
  if (!p) return writeImportError(w, p.error());
  writePreview(w, *p);
}

// GET /api/panel/guru/import/template.xlsx
void handleTemplate(Context& c, http::Request&, http::ResponseWriter& w) {
  auto bytes = qimport::Template(c.now());
  if (!bytes) return serverError(w, bytes.error());
  w.Header().Set("Content-Type", std::string(sheet::ContentType));
  w.Header().Set("Content-Disposition", "attachment; filename=\"template-soal-tavi.xlsx\"");
  w.WriteHeader(200);
  w.Write(*bytes);
}

// POST /api/panel/guru/import/excel: the raw workbook.
void handleImportExcel(Context&, http::Request& r, http::ResponseWriter& w) {
  auto body = readBodyLimit(r, limitWorkbook);
  if (!body) {
    if (Is(body.error(), http::ErrBodyTooLarge)) {
      return writeError(w, 413, code::kFileTerlaluBesar, "Ukuran file maksimal 5 MB.");
    }
    return writeError(w, 400, code::kFormatTidakSesuai, "File tidak bisa dibaca. Ukuran maksimal 5 MB.");
  }
  auto p = qimport::ParseExcel(*body);
  if (!p) return writeImportError(w, p.error());
  writePreview(w, *p);
}

constexpr Route kRows[] = {
    {"GET", "/api/panel/guru/import/template.xlsx", Access::Staff, 0, false, &handleTemplate},
    {"POST", "/api/panel/guru/import/excel", Access::Staff, limitWorkbook, true, &handleImportExcel},
    {"POST", "/api/panel/guru/import/check", Access::Staff, LimitQuestionBatch, true, &handleImportCheck},
    {"POST", "/api/panel/guru/import/aiken", Access::Staff, limitText, true, &handleImportText},
    {"POST", "/api/panel/guru/import/gift", Access::Staff, limitText, true, &handleImportText},
    {"POST", "/api/panel/guru/import/moodle", Access::Staff, limitMoodle, true, &handleImportMoodle},
};

}  // namespace

Area Rows() { return {"imports", kRows}; }

}  // namespace tavi::server::imports
