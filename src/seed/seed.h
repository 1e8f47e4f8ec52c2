// Sample data for a school that wants to try the system at once: a room, sample staff accounts of
// the three roles, generated students with passwords (also written to "seed-siswa.csv" in the data
// folder, readable by its owner only), a generated mathematics question bank with bar-chart
// pictures, a package and an open sample exam; optionally a make-up scenario of four exams taken
// yesterday with some students absent.
//
// Every step keeps what exists and adds what is missing, so a second run adds only new students.
// The generation is deterministic for one database: its random seed is drawn once from the secure
// source and stored in app_settings ("seed_random"), so reruns print the same student passwords
// while two schools never share them. The sample staff passwords are new random ones for each
// account this run creates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "db/db.h"

namespace tavi::seed {

inline constexpr int MaxStudents = 9999;
inline constexpr int MakeupMinStudents = 40;

inline constexpr std::string_view RoomName = "Ruang 1";
inline constexpr std::string_view ExamTitle = "Ujian Contoh — Matematika Kelas 9";
inline constexpr std::string_view PackageName = "Paket contoh — Matematika Kelas 9";
inline constexpr std::string_view SessionName = "Sesi 1";
inline constexpr std::string_view MakeupGroup = "PAS Ganjil (contoh susulan)";
inline constexpr std::string_view CsvName = "seed-siswa.csv";
inline constexpr std::string_view SeedSettingKey = "seed_random";

inline constexpr int ChartWidth = 800;
inline constexpr int ChartHeight = 500;

// The sample package is missing (the make-up scenario needs a seed run first).
inline constexpr Sentinel ErrNoSamplePackage{"paket contoh belum ada (jalankan tavi seed dulu)"};

struct Student {
  std::string participantNo;
  std::string name;
  std::string className;
  std::string password;
};

struct Question {
  std::string kind;  // empty: single_choice
  std::string body;
  std::vector<std::string> options;
  int correct = 0;                // single choice and true/false
  std::vector<int> correctMC;     // multiple choice
  std::string answerKey;          // short answer: a JSON list of texts
  std::string image;              // JPEG bytes, or empty
};

// One sample staff account of this run.
struct StaffLogin {
  std::string username;
  std::string password;  // empty when the account existed before this run
};

struct RunResult {
  std::vector<StaffLogin> staff;  // admin, guru, proktor
  std::string csvPath;
  int64_t newStudents = 0;
};

struct MakeupAbsence {
  std::string participantNo;
  std::string name;
  std::string className;
  std::string password;  // the stored initial password
  std::vector<std::string> exams;
};

struct TableCount {
  std::string table;
  int64_t rows = 0;
};

// A small deterministic generator (splitmix64) for the sample data.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next();
  // A uniformly distributed number in [0, n); n > 0.
  int64_t N(int64_t n);

 private:
  uint64_t state_;
};

// The database's sample-data seed: read, or drawn from the secure source and stored once.
Result<uint64_t> DatabaseSeed(db::DB& db);

// Students 1..count: number "2026%04d", 32 per class "IX-%d", a name from two lists, a password of
// 6 characters of "abcdefghjkmnpqrstuvwxyz23456789".
std::vector<Student> GenerateStudents(uint64_t seed, int count);
// The 40 sample questions: word problems, bar charts (JPEG, 800 × 500) and four fixed ones.
Result<std::vector<Question>> GenerateQuestions(uint64_t seed);
// The bar chart of five values as a JPEG no larger than the media store accepts.
Result<std::string> BarChart(const int (&values)[5], Rng& rng);
// 25000 → "Rp25.000".
std::string Rupiah(int64_t n);

// Fills the database of `dataDir` (its tavi.db is `db`) with `students` sample students and the
// rest; writes the CSV of all generated students (mode 0600).
Result<RunResult> Run(db::DB& db, const std::string& dataDir, int students, int64_t now);
// The make-up scenario: four exams yesterday (`now` in the school's zone), students absent.
Result<std::vector<MakeupAbsence>> Makeup(db::DB& db, int64_t now);
// Row counts of the tables the command prints.
Result<std::vector<TableCount>> Summary(db::DB& db);

}  // namespace tavi::seed
