// The question bank of the guru area: questions, image uploads and the image route that students
// share, packages, categories and folders.
#include "auth/session.h"
#include "base/json_read.h"
#include "base/text.h"
#include "http/serve.h"
#include "question/media.h"
#include "question/package.h"
#include "question/question.h"
#include "server/codes.h"
#include "server/respond.h"
#include "server/context.h"
#include "server/questions/handlers.h"
#include "server/route.h"

namespace tavi::server::questions {

namespace {

// This 1 MiB cap is used both by parsePackage and by the two package routes in the table.
constexpr int64_t limitPackage = 1024 * 1024;

const std::string& caller(const http::Request& r) { return r.Value<auth::Staff>()->username; }
// Admin status lets a caller edit questions and packages made by others.
bool callerIsAdmin(const http::Request& r) { return auth::HasAnyRole(*r.Value<auth::Staff>(), {auth::RoleAdmin}); }

void writeQuestionNotFound(http::ResponseWriter& w) {
  writeError(w, 404, code::kSoalTidakDitemukan, "Soal tidak ditemukan. Mungkin sudah dihapus.");
}

// The errors of questions, folders and categories as the API shows them.
void writeQuestionError(http::ResponseWriter& w, const Error& err) {
  // The error's own text is shown to the user, so the question module's message reaches the API as
  // written.
  if (Is(err, question::ErrInvalid)) return writeError(w, 400, code::kSoalTidakValid, err.text());
  if (Is(err, question::ErrNotFound)) return writeQuestionNotFound(w);
  if (Is(err, question::ErrNotOwner)) {
    return writeError(w, 403, code::kBukanPembuat,
                      "Soal ini milik guru lain. Hanya pembuatnya (atau admin) yang boleh mengubah.");
  }
  serverError(w, err);
}

void writePackageNotFound(http::ResponseWriter& w) {
  writeError(w, 404, code::kPaketTidakDitemukan, "Paket soal tidak ditemukan.");
}

void writePackageError(http::ResponseWriter& w, const Error& err) {
  // Package-specific errors are checked first; anything else falls through to the question
  // mapping.
  if (Is(err, question::ErrPackageNotFound)) return writePackageNotFound(w);
  if (Is(err, question::ErrPackageLocked)) {
    return writeError(w, 409, code::kPaketTerkunci,
                      "Paket ini dipakai ujian yang sudah dimulai siswa, jadi tidak bisa diubah. Buat paket baru untuk "
                      "ujian berikutnya.");
  }
  writeQuestionError(w, err);
}

// The id of the path; a text that is no number reads as 0, which names nothing.
int64_t idParam(const http::Request& r) {
  long long id = 0;
  // For example, "12" gives 12 and "abc" gives 0. Update and save refuse ids of 0 or less, while
  // the get handlers pass the value through as it is.
  if (!text::ParseInt(r.PathParam("id"), id)) return 0;
  return id;
}

bool parseOptions(const boost::json::value* v, std::vector<question::EditOption>& out) {
  // A missing "options" field is accepted and leaves `out` empty.
  if (v == nullptr) return true;
  if (!v->is_array()) return false;
  for (const auto& e : v->as_array()) {
    // A null entry becomes a default EditOption, so later options keep their positions in the
    // list.
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_object()) return false;
    json::Fields f(e.as_object());
    question::EditOption o;
    // Every option needs an id, a body and a correct flag; one bad option refuses the whole
    // question.
    if (!f.Int("id", o.id) || !f.Str("body", o.body) || !f.Bool("correct", o.correct)) return false;
    out.push_back(std::move(o));
  }
  return true;
}


std::optional<question::QuestionInput> readQuestion(http::Request& r) {
  // A question body is read under the LimitQuestion cap.
  auto body = readJSONLimit(r, LimitQuestion);
  if (!body) return std::nullopt;
  return parseQuestion(*body);
}

void writeBrokenQuestion(http::ResponseWriter& w) {
  writeError(w, 400, code::kSoalTidakValid, "Data soal rusak. Muat ulang halaman.");
}

void writeBulk(http::ResponseWriter& w, const question::BulkResult& res) {
  JsonWriter j;
  question::WriteBulkResult(j, res);
  writeJSON(w, 200, j.str());
}

std::optional<question::FolderPath> parseFolder(const boost::json::object& o) {
  const auto* v = json::Fields(o).Get("path");
  question::FolderPath p;
  // An absent "path" gives a default FolderPath; one that is present but not an object is refused.
  if (v == nullptr) return p;
  if (!v->is_object()) return std::nullopt;
  json::Fields f(v->as_object());
  // All four parts of the path are required.
  if (!f.Str("level", p.level) || !f.Str("subject", p.subject) || !f.Str("class_name", p.className) ||
      !f.Str("category", p.category)) {
    return std::nullopt;
  }
  return p;
}

struct PackageRequest {
  std::string name, subject, className;
  std::vector<question::PackageInputItem> items;
};

std::optional<PackageRequest> parsePackage(http::Request& r) {
  auto body = readJSONLimit(r, limitPackage);
  if (!body || !body->is_object()) return std::nullopt;
  json::Fields f(body->as_object());
  PackageRequest p;
  if (!f.Str("name", p.name) || !f.Str("subject", p.subject) || !f.Str("class_name", p.className)) return std::nullopt;
  // A missing "items" field leaves the package with no items.
  if (const auto* items = f.Get("items")) {
    if (!items->is_array()) return std::nullopt;
    for (const auto& e : items->as_array()) {
      question::PackageInputItem item;
      // A null entry is kept as a default item, so the other entries keep their positions.
      if (e.is_object()) {
        json::Fields fi(e.as_object());
        // Each object needs an integer question_id and a numeric points value.
        if (!fi.Int("question_id", item.questionId) || !fi.Number("points", item.points)) return std::nullopt;
      } else if (!e.is_null()) {
        return std::nullopt;
      }
      p.items.push_back(item);
    }
  }
  return p;
}

}  // namespace

// Any field that Fields refuses, or a bad options list, turns the whole input into nullopt; the
// batch import parses its entries through this too.
std::optional<question::QuestionInput> parseQuestion(const boost::json::value& v) {
  if (!v.is_object()) return std::nullopt;
  json::Fields f(v.as_object());
  question::QuestionInput in;
  if (!f.Str("type", in.type) || !f.Str("body", in.body) || !f.Str("subject", in.subject) ||
      !f.Str("class_name", in.className) || !f.Str("category", in.category) || !f.Str("format", in.format) ||
      !parseOptions(f.Get("options"), in.options) || !f.Str("image_hash", in.imageHash) ||
      !f.StrList("answers", in.answers) || !f.Bool("ignore_case", in.ignoreCase) ||
      !f.Bool("ignore_spaces", in.ignoreSpaces) || !f.Str("rubric", in.rubric) || !f.Number("max_score", in.maxScore)) {
    return std::nullopt;
  }
  return in;
}

// --- Questions ---

void handleQuestionList(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto items = question::ListBank(c.db);
  if (!items) return writeQuestionError(w, items.error());
  JsonWriter j;
  j.beginObject().key("questions");
  question::WriteBankItems(j, *items);
  // "me" and "can_edit_all" let the page work out which rows the caller may change.
  j.field("me", caller(r)).field("can_edit_all", callerIsAdmin(r)).endObject();
  writeJSON(w, 200, j.str());
}

void handleQuestionGet(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto q = question::GetForEdit(c.db, idParam(r));
  if (!q) return writeQuestionError(w, q.error());
  // For example, a question made by "budi" is editable by "budi" or by any admin, and read-only
  // for every other caller.
  q->canEdit = q->createdBy == caller(r) || callerIsAdmin(r);
  JsonWriter j;
  question::WriteEditQuestion(j, *q);
  writeJSON(w, 200, j.str());
}

void handleQuestionCreate(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto in = readQuestion(r);
  if (!in) return writeBrokenQuestion(w);
  auto id = question::CreateQuestion(c.db, caller(r), c.now(), std::move(*in));
  if (!id) return writeQuestionError(w, id.error());
  JsonWriter j;
  j.beginObject().field("id", *id).endObject();
  writeJSON(w, 200, j.str());
}

void handleQuestionUpdate(Context& c, http::Request& r, http::ResponseWriter& w) {
  // The body is parsed before the id, so a broken body answers 400 even when the path id is bad.
  auto in = readQuestion(r);
  if (!in) return writeBrokenQuestion(w);
  const int64_t id = idParam(r);
  if (id <= 0) return writeQuestionNotFound(w);
  // The result tells whether the change queued a regrade, which is sent back as "regrade_queued".
  auto queued = question::UpdateQuestion(c.db, caller(r), callerIsAdmin(r), id, c.now(), std::move(*in));
  if (!queued) return writeQuestionError(w, queued.error());
  JsonWriter j;
  j.beginObject().field("id", id).field("regrade_queued", *queued).endObject();
  writeJSON(w, 200, j.str());
}

void handleQuestionBatch(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto broken = [&] {
    writeError(w, 400, code::kSoalTidakValid, "Data soal rusak atau terlalu besar. Bagi menjadi beberapa file.");
  };
  // The batch cap is LimitQuestionBatch, and the 400 message suggests splitting the file when that
  // cap is exceeded.
  auto body = readJSONLimit(r, LimitQuestionBatch);
  if (!body || !body->is_object()) return broken();
  std::vector<question::QuestionInput> inputs;
  if (const auto* list = json::Fields(body->as_object()).Get("questions")) {
    if (!list->is_array()) return broken();
    for (const auto& e : list->as_array()) {
      // A null entry becomes an empty input, so each input's index still matches its position in
      // the uploaded list.
      auto in = e.is_null() ? std::optional<question::QuestionInput>(question::QuestionInput{}) : parseQuestion(e);
      if (!in) return broken();
      inputs.push_back(std::move(*in));
    }
  }
  auto ids = question::CreateQuestions(c.db, caller(r), std::move(inputs), c.now());
  if (!ids) {
    // The row index is zero-based: a failure at index 2 reads "Soal ke-3: …".
    const auto* row = ids.error().payload<question::RowError>();
    if (row != nullptr && Is(ids.error(), question::ErrInvalid)) {
      return writeError(w, 400, code::kSoalTidakValid, fmt::format("Soal ke-{}: {}", row->index + 1, ids.error().text()));
    }
    return writeQuestionError(w, ids.error());
  }
  JsonWriter j;
  j.beginObject().key("ids").beginArray();
  for (int64_t id : *ids) j.value(id);
  j.endArray().endObject();
  writeJSON(w, 200, j.str());
}

void handleQuestionDelete(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto body = readJSONLimit(r, LimitSingle);
  std::vector<int64_t> ids;
  // "ids" must be a list of integers; an empty list still goes on to DeleteQuestions.
  if (!body || !body->is_object() || !json::Fields(body->as_object()).IntList("ids", ids)) {
    return writeError(w, 400, code::kSoalTidakValid, "Pilih soal yang mau dihapus.");
  }
  auto res = question::DeleteQuestions(c.db, caller(r), callerIsAdmin(r), ids, c.now());
  if (!res) return writeQuestionError(w, res.error());
  writeBulk(w, *res);
}

// --- Images ---

void handleMediaUpload(Context& c, http::Request& r, http::ResponseWriter& w) {
  // The cap is set one byte above MaxImageBytes, the same value as the route's body cap.
  auto body = readBodyLimit(r, question::MaxImageBytes + 1);
  if (!body) {
    if (Is(body.error(), http::ErrBodyTooLarge)) {
      return writeError(w, 413, code::kGambarTerlaluBesar,
                        fmt::format("Ukuran gambar maksimal {} KB setelah dikompres.", question::MaxImageBytes / 1024));
    }
    return writeError(w, 400, code::kSoalTidakValid, "Gambar gagal diterima. Coba unggah lagi.");
  }
  auto dimension = [&](std::string_view key) {
    long long v = 0;
    // A missing or unreadable width or height is passed on as 0.
    return text::ParseInt(r.Query(key), v) ? static_cast<int64_t>(v) : int64_t{0};
  };
  auto img = question::SaveImage(c.db, c.mediaDir, *body, dimension("width"), dimension("height"), c.now());
  if (!img) return writeQuestionError(w, img.error());
  JsonWriter j;
  question::WriteUploadedImage(j, *img);
  writeJSON(w, 200, j.str());
}

void handleMedia(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto notFound = [&] { writeError(w, 404, code::kGambarTidakAda, "Gambar tidak ditemukan."); };
  const std::string hash = r.PathParam("hash");
  // The hash becomes a file name under mediaDir below, so only text that IsMediaHash accepts
  // reaches that path and the database lookup.
  if (!question::IsMediaHash(hash)) return notFound();
  auto media = question::FindMedia(c.db, hash);
  if (!media) {
    if (Is(media.error(), question::ErrMediaNotFound)) return notFound();
    return serverError(w, media.error());
  }
  w.Header().Set("Content-Type", media->mime);
  // The content is named by its hash, so a hash never serves different bytes and can be cached for
  // a year.
  w.Header().Set("Cache-Control", "private, max-age=31536000, immutable");
  w.Header().Set("ETag", "\"" + hash + "\"");
  // The engine sends the file from its I/O side: a room of phones fetching the same pictures
  // costs no copy of them in memory.
  if (auto served = http::ServeFileAs(r, w, hash, c.mediaDir + "/" + hash); !served) {
    // The caching headers are removed so the error response is not stored as if it were the image.
    w.Header().Del("Cache-Control");
    w.Header().Del("ETag");
    return serverError(w, Errorf("gambar {}: {}", hash, served.error().text()));
  }
}

// --- Packages ---

void handlePackageList(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto list = question::ListPackages(c.db);
  if (!list) return writePackageError(w, list.error());
  JsonWriter j;
  j.beginObject().key("packages");
  question::WritePackageSummaries(j, *list);
  j.field("me", caller(r)).field("can_edit_all", callerIsAdmin(r)).endObject();
  writeJSON(w, 200, j.str());
}

void handlePackageGet(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto p = question::GetPackage(c.db, idParam(r));
  if (!p) return writePackageError(w, p.error());
  // A locked package is read-only even for its creator or an admin.
  p->canEdit = !p->summary.locked && (p->summary.createdBy == caller(r) || callerIsAdmin(r));
  JsonWriter j;
  question::WritePackage(j, *p);
  writeJSON(w, 200, j.str());
}

void handlePackageSave(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto in = parsePackage(r);
  if (!in) return writeError(w, 400, code::kPaketTidakValid, "Data paket rusak. Muat ulang halaman.");
  int64_t id = 0;
  // POST keeps id 0, which SavePackage receives for a new package; PUT needs a positive path id.
  if (r.Method() == "PUT") {
    // Saving onto a path that names no package must never create one.
    id = idParam(r);
    if (id <= 0) return writePackageNotFound(w);
  }
  auto saved = question::SavePackage(c.db, caller(r), callerIsAdmin(r), id, c.now(), in->name, in->subject, in->className,
                                     in->items);
  if (!saved) return writePackageError(w, saved.error());
  JsonWriter j;
  j.beginObject().field("id", *saved).endObject();
  writeJSON(w, 200, j.str());
}

// --- Categories and folders ---

void handleQuestionCategory(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto body = readJSONLimit(r, LimitSingle);
  std::vector<int64_t> ids;
  std::string category;
  // Both "ids" and "category" must read for the move to go ahead.
  if (!body || !body->is_object() || !json::Fields(body->as_object()).IntList("ids", ids) ||
      !json::Fields(body->as_object()).Str("category", category)) {
    return writeError(w, 400, code::kSoalTidakValid, "Pilih soal yang mau dipindahkan.");
  }
  auto res = question::SetCategory(c.db, caller(r), callerIsAdmin(r), ids, category, c.now());
  if (!res) return writeQuestionError(w, res.error());
  writeBulk(w, *res);
}

void handleFolderRename(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto body = readJSONLimit(r, LimitSingle);
  std::optional<question::FolderPath> path;
  std::string name;
  if (body && body->is_object()) path = parseFolder(body->as_object());
  // `!path` is tested first, so `body` is dereferenced only when it was read as an object.
  if (!path || !json::Fields(body->as_object()).Str("name", name)) {
    return writeError(w, 400, code::kSoalTidakValid, "Data folder rusak. Muat ulang halaman.");
  }
  auto res = question::RenameFolder(c.db, caller(r), callerIsAdmin(r), name, c.now(), *path);
  if (!res) return writeQuestionError(w, res.error());
  writeBulk(w, *res);
}

void handleFolderDelete(Context& c, http::Request& r, http::ResponseWriter& w) {
  auto body = readJSONLimit(r, LimitSingle);
  std::optional<question::FolderPath> path;
  // A body that is not an object leaves `path` empty and gets the same 400 as a malformed path.
  if (body && body->is_object()) path = parseFolder(body->as_object());
  if (!path) return writeError(w, 400, code::kSoalTidakValid, "Data folder rusak. Muat ulang halaman.");
  auto res = question::DeleteFolder(c.db, caller(r), callerIsAdmin(r), c.now(), *path);
  if (!res) return writeQuestionError(w, res.error());
  writeBulk(w, *res);
}

Area Rows() {
  // The media handler is listed twice, once for staff and once for students; the upload's body cap
  // matches the one readBodyLimit uses in handleMediaUpload.
  static const Route rows[] = {
    {"GET", "/api/panel/guru/questions", Access::Staff, 0, true, &handleQuestionList},
    {"GET", "/api/panel/guru/questions/{id}", Access::Staff, 0, false, &handleQuestionGet},
    {"POST", "/api/panel/guru/questions", Access::Staff, LimitQuestion, false, &handleQuestionCreate},
    {"PUT", "/api/panel/guru/questions/{id}", Access::Staff, LimitQuestion, false, &handleQuestionUpdate},
    {"POST", "/api/panel/guru/questions/batch", Access::Staff, LimitQuestionBatch, false, &handleQuestionBatch},
    {"POST", "/api/panel/guru/questions/delete", Access::Staff, LimitSingle, false, &handleQuestionDelete},
    {"POST", "/api/panel/guru/questions/category", Access::Staff, LimitSingle, false, &handleQuestionCategory},
    {"POST", "/api/panel/guru/questions/folder/rename", Access::Staff, LimitSingle, false, &handleFolderRename},
    {"POST", "/api/panel/guru/questions/folder/delete", Access::Staff, LimitSingle, false, &handleFolderDelete},
    {"POST", "/api/panel/guru/media", Access::Staff, question::MaxImageBytes + 1, false, &handleMediaUpload},
    {"GET", "/api/panel/guru/media/{hash}", Access::Staff, 0, false, &handleMedia},
    {"GET", "/api/student/media/{hash}", Access::Student, 0, false, &handleMedia},
    {"GET", "/api/panel/guru/packages", Access::Staff, 0, false, &handlePackageList},
    {"GET", "/api/panel/guru/packages/{id}", Access::Staff, 0, false, &handlePackageGet},
    {"POST", "/api/panel/guru/packages", Access::Staff, limitPackage, false, &handlePackageSave},
    {"PUT", "/api/panel/guru/packages/{id}", Access::Staff, limitPackage, false, &handlePackageSave},
  };
  return {"questions", rows, {}};
}

}  // namespace tavi::server::questions
