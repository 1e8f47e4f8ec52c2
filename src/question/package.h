// Packages, categories and folders: two ways of organising the shared bank. A package is a
// teacher's ordered selection of bank questions with a weight for each; exams built from it copy
// its content into their own question list, and follow its changes until a student starts one of
// them, after which the package is locked. Folders (subject › class › category) are the bank's
// browsing tree, formed by the three text columns of each question.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "db/db.h"
#include "question/question.h"

namespace tavi::question {

inline constexpr Sentinel ErrPackageNotFound{"paket soal tidak ditemukan"};
inline constexpr Sentinel ErrPackageLocked{"paket sudah dipakai ujian yang dimulai siswa"};

inline constexpr int MaxPackageItems = 500;
inline constexpr double MaxPoints = 100;

struct PackageSummary {
  int64_t id = 0;
  std::string name;
  std::string subject;
  std::string className;
  std::string createdBy;
  int64_t questions = 0;
  double totalPoints = 0;
  std::vector<std::string> exams;  // titles of the exams using it
  bool locked = false;
  int64_t updatedAt = 0;
};

struct PackageItem {
  int64_t questionId = 0;
  double points = 0;
  std::string type;
  std::string body;  // at most 200 characters, then "…"
  std::string subject;
  std::string className;
  bool hasImage = false;
  std::string format = "plain";  // of the body, as on the bank list
};

struct Package {
  PackageSummary summary;
  std::vector<PackageItem> items;
  bool canEdit = false;  // set by the caller
};

struct PackageInputItem {
  int64_t questionId = 0;
  double points = 0;
};

struct FolderPath {
  std::string level;  // "subject", "class_name" or "category"
  std::string subject;
  std::string className;
  std::string category;
  // "subject › class › category" down to the folder's level.
  std::string String() const;
};

// Every package, newest change first.
Result<std::vector<PackageSummary>> ListPackages(db::DB& db);
// One package with its items in position order; ErrPackageNotFound.
Result<Package> GetPackage(db::DB& db, int64_t id);
// Creates (id 0) or replaces a package; returns its id. ErrInvalid, ErrPackageNotFound,
// ErrNotOwner, ErrPackageLocked.
Result<int64_t> SavePackage(db::DB& db, std::string_view username, bool isAdmin, int64_t id, int64_t now,
                            std::string_view name, std::string_view subject, std::string_view className,
                            std::span<const PackageInputItem> items);
// Copies the package into every exam that uses it and has no attempt yet.
Status SyncExams(db::Conn& tx, int64_t packageId);
// Makes an exam without attempts use the package (and copies it in).
Status UseInExam(db::Conn& tx, int64_t examId, int64_t packageId);

// Collapsed white space, at most 100 characters; empty is valid (no category).
Result<std::string> CleanCategory(std::string_view category);
// Moves questions to a category; unknown and foreign questions are skipped.
Result<BulkResult> SetCategory(db::DB& db, std::string_view username, bool isAdmin, std::span<const int64_t> ids,
                               std::string_view category, int64_t now);
// Renames a folder at its level (merging it into a folder of that name if one exists).
Result<BulkResult> RenameFolder(db::DB& db, std::string_view username, bool isAdmin, std::string_view name,
                                int64_t now, const FolderPath& path);
// Deletes the folder's questions that may be deleted; the others are skipped with their reasons.
Result<BulkResult> DeleteFolder(db::DB& db, std::string_view username, bool isAdmin, int64_t now,
                                const FolderPath& path);

// --- Response shapes ---
// A list of {"id", "name", "subject", "class_name", "created_by", "questions", "total_points",
// "exams", "locked", "updated_at"}.
void WritePackageSummaries(JsonWriter& w, std::span<const PackageSummary> list);
// The summary's fields with "items" and "can_edit".
void WritePackage(JsonWriter& w, const Package& p);

}  // namespace tavi::question
