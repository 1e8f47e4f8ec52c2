// The shared question bank. Every teacher sees every question; only its creator or an admin may
// change or delete it. Input is cleaned and checked before anything is written, questions keep
// their options in position order (1 = A), and once students have answered a question its set of
// options is frozen (texts, order and key may still change). A key change queues the finished
// attempts of the exams using the question for regrading.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "db/db.h"
#include "question/clean.h"

namespace tavi::question {

inline constexpr Sentinel ErrNotFound{"soal tidak ditemukan"};
inline constexpr Sentinel ErrNotOwner{"hanya pembuat soal (atau admin) yang boleh mengubah"};

// A failure of one input of a batch: Index is 0-based, the error keeps the cause's identity and
// text; this payload tells which row it was.
struct RowError {
  int64_t index = 0;
};

inline constexpr int MaxBatch = 2000;
inline constexpr int MaxBulkIds = 500;

// One question as the editor loads it.
struct EditQuestion {
  int64_t id = 0;
  std::string type;
  std::string body;
  std::string format;
  std::string subject;
  std::string className;
  std::string category;
  std::optional<ImageRef> image;
  std::vector<ImageRef> images;
  std::vector<EditOption> options;
  std::vector<std::string> answers;
  bool ignoreCase = true;
  bool ignoreSpaces = true;
  std::string rubric;
  double maxScore = 1;
  std::string createdBy;
  int64_t usedIn = 0;
  bool answered = false;
  bool canEdit = false;  // set by the caller
  std::string deleteBlocked;
  int64_t regradeAttempts = 0;
  int64_t regradeExams = 0;
  int64_t regradeLocked = 0;
};

// One row of the bank list.
struct BankItem {
  int64_t id = 0;
  std::string type;
  std::string body;  // at most 200 characters, then "…"
  std::string subject;
  std::string className;
  std::string category;
  std::string createdBy;
  bool hasImage = false;
  int64_t options = 0;
  int64_t usedIn = 0;
  int64_t updatedAt = 0;
  double maxScore = 1;
  // "plain" or "rich": lists read the body as the question is shown, so "2*3*4" stays itself.
  std::string format = "plain";
};

struct Skipped {
  int64_t id = 0;
  std::string reason;
};

struct BulkResult {
  int64_t done = 0;
  std::vector<Skipped> skipped;
};

// The size of each image among `hashes` that has a media row, in the given order; unknown hashes
// are left out.
Result<std::vector<ImageRef>> InlineSizes(db::Conn& c, std::span<const std::string> hashes);

// Cleans and stores one question; returns its id.
Result<int64_t> CreateQuestion(db::DB& db, std::string_view creator, int64_t now, QuestionInput in);
// All or nothing: the new ids in input order. Failures of one input carry a RowError payload.
Result<std::vector<int64_t>> CreateQuestions(db::DB& db, std::string_view creator, std::vector<QuestionInput> in,
                                             int64_t now);
// Changes a question; returns the number of attempts queued for regrading.
Result<int64_t> UpdateQuestion(db::DB& db, std::string_view username, bool isAdmin, int64_t id, int64_t now,
                               QuestionInput in);
// The editor's view; ErrNotFound.
Result<EditQuestion> GetForEdit(db::DB& db, int64_t id);
// Every question, newest change first.
Result<std::vector<BankItem>> ListBank(db::DB& db);
// Why the question may not be deleted, "" when it may.
Result<std::string> DeleteBlocker(db::Conn& c, int64_t id);
// Deletes what may be deleted; the rest is skipped with its reason.
Result<BulkResult> DeleteQuestions(db::DB& db, std::string_view username, bool isAdmin, std::span<const int64_t> ids,
                                   int64_t now);
// The deletion loop inside the caller's transaction; `folder` (when not empty) goes to the audit row.
Result<BulkResult> DeleteInTx(db::Conn& tx, std::string_view username, bool isAdmin, std::span<const int64_t> ids,
                              std::string_view folder, int64_t now);
// Ids of a bulk request: positive, distinct, 1-500.
Result<std::vector<int64_t>> BulkIds(std::span<const int64_t> ids);
// "" when the caller may change question `id`; else the reason it is skipped.
Result<std::string> OwnerReason(db::Conn& c, std::string_view username, bool isAdmin, int64_t id);

// --- Response shapes ---
void WriteEditQuestion(JsonWriter& w, const EditQuestion& q);
void WriteBankItems(JsonWriter& w, std::span<const BankItem> items);
void WriteBulkResult(JsonWriter& w, const BulkResult& r);

}  // namespace tavi::question
