// The question paper of one attempt: the exam's questions with their option texts and images, in
// an order fixed by the attempt's seed, so that a reload, a second tab or a new device after a
// proctor's reset shows exactly the same numbers and option letters. The order is a pure function
// of (seed, ids): every question and option gets a key from the seed and its own id, and lists are
// sorted by that key, so no random generator runs and nothing about the order needs storing.
//
// The paper never carries keys or marking data: the queries here read no is_correct, answer_key,
// ignore_case, ignore_spaces, rubric, max_score or points column, so nothing secret can leak into
// a student's response by a later change to what gets written.
//
// OrderForAttempt gives the numbers and letters a student saw without the texts; answers, results
// and evidence use it to show an answer the way the student met it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "db/db.h"
#include "question/question.h"

namespace tavi::question {

// No attempt with that id belongs to the student (or exists at all).
inline constexpr Sentinel ErrAttemptNotOwned{"attempt tidak ada atau bukan milik siswa ini"};
// The attempt is finished or timed out: its paper is no longer handed out.
inline constexpr Sentinel ErrAttemptOver{"attempt sudah selesai"};

struct PaperOption {
  int64_t id = 0;
  std::string body;
};

struct PaperQuestion {
  int64_t id = 0;
  int64_t number = 0;  // 1-based, in paper order
  std::string type;
  std::string body;
  std::string format;  // "plain" or "rich"
  std::optional<ImageRef> image;
  std::vector<PaperOption> options;
  std::vector<ImageRef> images;  // inline images of a rich question, in order of first appearance
};

struct Paper {
  int64_t attemptId = 0;
  std::string examTitle;
  std::vector<PaperQuestion> questions;
};

struct ManifestImage {
  std::string hash;
  int64_t size = 0;
  int64_t width = 0;
  int64_t height = 0;
};

// What one attempt's student saw: question id -> number (1-based), option id -> letter ("A", ...).
struct AttemptOrder {
  std::map<int64_t, int64_t> numbers;
  std::map<int64_t, std::string> letters;
};

// The sort key of an item with id `id` under `seed` (the SplitMix64 finaliser of
// seed XOR id * golden ratio).
uint64_t ShuffleKey(uint64_t seed, int64_t id);

// Reorders `items` by ShuffleKey(seed, id(item)) ascending, equal keys by id ascending. A total
// order: the result depends only on the seed and the ids, never on the sorting algorithm.
template <class T, class IdFn>
void Shuffle(std::vector<T>& items, uint64_t seed, IdFn id) {
  std::vector<std::pair<uint64_t, size_t>> keyed;
  keyed.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) keyed.emplace_back(ShuffleKey(seed, id(items[i])), i);
  std::sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return id(items[a.second]) < id(items[b.second]);
  });
  std::vector<T> out;
  out.reserve(items.size());
  for (const auto& [key, i] : keyed) out.push_back(std::move(items[i]));
  items = std::move(out);
}

// The letter of the option at 0-based place `i`: "A" ... "Z", then "AA", "AB", ...
std::string OptionLetter(size_t i);

// The paper of the student's attempt (read pool). ErrAttemptNotOwned, ErrAttemptOver.
Result<Paper> PaperForAttempt(db::DB& db, int64_t studentId, int64_t attemptId);

// The order of an attempt, exactly as its paper shows it. ErrAttemptNotOwned when no attempt has
// the id. The Conn form runs inside the caller's transaction (or on a borrowed read connection).
Result<AttemptOrder> OrderForAttempt(db::Conn& c, int64_t attemptId);
Result<AttemptOrder> OrderForAttempt(db::DB& db, int64_t attemptId);

// The images an exam's paper can show, each once: the attached images by the first position that
// uses them, then the known inline images of rich questions in position order.
Result<std::vector<ManifestImage>> MediaManifest(db::DB& db, int64_t examId);

// --- Response shapes ---

// {"attempt_id", "exam_title", "questions": [{"id", "number", "type", "body", "format", "image",
// "options": [{"id", "body"}], "images"?}]}.
void WritePaper(JsonWriter& w, const Paper& p);
// {"exam_id", "images": [{"hash", "size", "width", "height"}], "total_size"}.
void WriteManifest(JsonWriter& w, int64_t examId, std::span<const ManifestImage> images);

}  // namespace tavi::question
