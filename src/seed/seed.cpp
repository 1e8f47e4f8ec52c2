/*
 * Fills a database with sample data. Run makes students and questions from a seed stored in
 * app_settings, bar-chart images, three staff accounts with fresh random passwords, a room, and
 * the sample exam with its package, session and proctor, then writes a CSV of student logins. The
 * slow work, saving images and hashing passwords, happens before one write transaction. Makeup
 * needs the package Run creates: it adds a group of four past exams with graded generated attempts
 * and returns who missed which exam. Summary counts rows per table.
 */
#include "seed/seed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/core.h>

#include "auth/password.h"
#include "base/random.h"
#include "base/text.h"
#include "config/zone.h"
#include "grading/grading.h"
#include "question/media.h"
#include "question/package.h"

namespace tavi::seed {

namespace fs = std::filesystem;

namespace {

// Student passwords draw from this set, which leaves out i, l, o, 0 and 1.
constexpr std::string_view kPasswordAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
// Staff passwords draw from this mixed-case set, which leaves out i, l, o, I, O, 0 and 1.
constexpr std::string_view kStaffAlphabet = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr int kStaffPasswordLength = 10;
// Students fill classes in blocks of this size: the first 32 go to IX-1 and the next 32 to IX-2.
constexpr int kStudentsPerClass = 32;
// Each generator xors the stored seed with its own stream constant. Students, questions and makeup
// attempts thus draw separate sequences, and a change to one does not shift the others.
constexpr uint64_t kStudentStream = 0x5157'5ea1'0000'0001ULL;
constexpr uint64_t kQuestionStream = 0x5157'5ea1'0000'0002ULL;

// Names are built from these lists by index, not drawn at random. 20 first names times 25 last
// names give 500 pairs before a name repeats.
constexpr const char* kFirstNames[20] = {"Adi",   "Budi",  "Citra", "Dewi",  "Eko",  "Fajar", "Gita",
                                         "Hadi",  "Indah", "Joko",  "Kartika", "Lestari", "Made", "Nur",
                                         "Putri", "Rizky", "Sari",  "Teguh", "Wulan", "Yusuf"};
constexpr const char* kLastNames[25] = {"Pratama", "Saputra",  "Wijaya",   "Santoso", "Hidayat", "Nugroho", "Kurniawan",
                                        "Setiawan", "Siregar", "Lubis",    "Nasution", "Harahap", "Simanjuntak",
                                        "Wibowo",  "Susanto",  "Gunawan",  "Halim",   "Rahman",  "Putra",   "Utami",
                                        "Maharani", "Permata", "Salim",    "Tanjung", "Ramadhan"};
constexpr const char* kBuyers[8] = {"Andi", "Bima", "Cahya", "Dimas", "Endah", "Fitri", "Galih", "Hana"};
constexpr const char* kItems[6] = {"buku", "pensil", "spidol", "bola voli", "botol air minum", "map plastik"};
constexpr const char* kDays[5] = {"Senin", "Selasa", "Rabu", "Kamis", "Jumat"};
constexpr const char* kEssayRubric =
    "Skor 10: rumus panjang × lebar benar + contoh soal dengan jawaban benar. Skor 5: hanya rumus benar.";

struct StaffAccount {
  const char* username;
  const char* name;
};
// When an account is created, its username is also written as its roles value.
constexpr StaffAccount kStaff[3] = {{"admin", "Admin Contoh"}, {"guru", "Guru Contoh"}, {"proktor", "Proktor Contoh"}};

// Options around a numeric answer: five distinct values of at least 1, shuffled; the text of each
// and the answer's position.
void numberOptions(Question& q, Rng& r, int64_t answer, int64_t step, bool money) {
  // Distractors lie at answer ± step×1..5. Draws repeat until four distinct values of at least 1
  // are found; answer 40 with step 1 gives values from 35 to 45.
  std::vector<int64_t> values{answer};
  while (values.size() < 5) {
    const int64_t delta = step * (r.N(5) + 1);
    const int64_t v = r.N(2) == 0 ? answer + delta : answer - delta;
    if (v < 1 || std::find(values.begin(), values.end(), v) != values.end()) continue;
    values.push_back(v);
  }
  // A Fisher–Yates shuffle of the five values. The correct index is then found by value, and the
  // answer occurs exactly once.
  for (size_t i = values.size() - 1; i > 0; --i) std::swap(values[i], values[static_cast<size_t>(r.N(static_cast<int64_t>(i) + 1))]);
  for (size_t i = 0; i < values.size(); ++i) {
    q.options.push_back(money ? Rupiah(values[i]) : std::to_string(values[i]));
    if (values[i] == answer) q.correct = static_cast<int>(i);
  }
}

// i % 5 picks the template, so consecutive word problems cycle through sum, difference, product,
// quotient and discount. Buyer and item are drawn first in every case.
Question wordProblem(int i, Rng& r) {
  const std::string name = kBuyers[r.N(8)];
  const std::string item = kItems[r.N(6)];
  Question q;
  switch (i % 5) {
    case 0: {
      const int64_t a = r.N(80) + 20, b = r.N(80) + 20;
      q.body = fmt::format(
          "{} membeli {} {} untuk perpustakaan sekolah. Seminggu kemudian, ia membeli lagi {} {}. Berapa banyak {} "
          "yang dibeli {} seluruhnya?",
          name, a, item, b, item, item, name);
      numberOptions(q, r, a + b, 1, false);
      break;
    }
    case 1: {
      const int64_t s = r.N(200) + 150, t = r.N(120) + 20;
      q.body = fmt::format(
          "Koperasi sekolah memiliki persediaan {} {}. Selama satu minggu terjual {} {}. Berapa {} yang masih tersisa "
          "di koperasi?",
          s, item, t, item, item);
      // s is at least 150 and t at most 139, so the remainder is always positive.
      numberOptions(q, r, s - t, 1, false);
      break;
    }
    case 2: {
      const int64_t c = r.N(20) + 5, k = r.N(15) + 6;
      q.body = fmt::format(
          "Setiap kelas di sebuah sekolah mendapat {} {}. Jika sekolah itu memiliki {} kelas, berapa banyak {} yang "
          "dibagikan seluruhnya?",
          c, item, k, item);
      // Distractors step by c, so every option is a multiple of the per-class amount.
      numberOptions(q, r, c * k, c, false);
      break;
    }
    case 3: {
      // The text shows the total g × e, so the division is exact.
      const int64_t g = r.N(8) + 3, e = r.N(20) + 5;
      q.body = fmt::format(
          "Sebanyak {} {} akan dibagikan sama rata kepada {} kelompok siswa. Berapa {} yang diterima setiap kelompok?",
          g * e, item, g, item);
      numberOptions(q, r, e, 1, false);
      break;
    }
    default: {
      constexpr int64_t discounts[] = {10, 20, 25, 30, 40, 50};
      // Prices run from 25,000 to 170,000 in steps of 5,000. A 25% discount on 25,000 gives
      // 18,750, shown as Rp18.750.
      const int64_t p = r.N(30) * 5000 + 25000;
      const int64_t d = discounts[r.N(6)];
      q.body = fmt::format("Harga sebuah {} di toko adalah {}. Toko tersebut memberi diskon {}%. Berapa harga {} setelah diskon?",
                           item, Rupiah(p), d, item);
      numberOptions(q, r, (100 - d) * p / 100, 5000, true);
      break;
    }
  }
  return q;
}

Result<Question> chartQuestion(int i, Rng& r) {
  // Takes the first five entries of a shuffled 0..15, giving distinct bar heights from 60 to 360
  // in steps of 20. Exactly one day is highest and exactly one is lowest.
  int perm[16];
  for (int k = 0; k < 16; ++k) perm[k] = k;
  for (int k = 15; k > 0; --k) std::swap(perm[k], perm[r.N(k + 1)]);
  int values[5];
  for (int k = 0; k < 5; ++k) values[k] = 60 + 20 * perm[k];
  // Chart questions sit at 2, 6, 10, …. Those at 2, 10, 18, 26 and 34 ask for the most, and the
  // others ask for the least.
  const bool most = i % 8 == 2;
  Question q;
  q.body = std::string(
               "Perhatikan diagram batang berikut. Diagram tersebut menunjukkan banyak buku yang dipinjam di "
               "perpustakaan sekolah selama lima hari, dari Senin (kiri) sampai Jumat (kanan). Pada hari apa buku ") +
           (most ? "paling banyak" : "paling sedikit") + " dipinjam?";
  for (const char* d : kDays) q.options.emplace_back(d);
  const int* pick = most ? std::max_element(values, values + 5) : std::min_element(values, values + 5);
  // The options list kDays in bar order, so the bar's index is the correct option.
  q.correct = static_cast<int>(pick - values);
  // The chart's noise draws from the same generator, so every later question depends on it being
  // drawn here.
  auto jpeg = BarChart(values, r);
  if (!jpeg) return Fail(jpeg.error());
  q.image = std::move(*jpeg);
  return q;
}

// Encodes an RGBA picture as JPEG at `quality`.
Result<std::string> encodeJpeg(const std::vector<unsigned char>& rgba, int width, int height, int quality) {
  tjhandle h = tjInitCompress();
  if (h == nullptr) return Fail(Errorf("jpeg: {}", tjGetErrorStr2(nullptr)));
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // Rows lie width×4 bytes apart, and chroma is subsampled 4:2:0.
  const int rc = tjCompress2(h, rgba.data(), width, width * 4, height, TJPF_RGBA, &out, &size, TJSAMP_420, quality, 0);
  std::string bytes;
  if (rc == 0) bytes.assign(reinterpret_cast<const char*>(out), size);
  // The error text is read before tjDestroy, while its handle still exists.
  const std::string why = rc == 0 ? "" : tjGetErrorStr2(h);
  // out is freed on both paths, after its bytes have been copied.
  tjFree(out);
  tjDestroy(h);
  if (rc != 0) return Fail(Errorf("jpeg: {}", why));
  return bytes;
}

void fillRect(std::vector<unsigned char>& px, int x0, int y0, int x1, int y1, unsigned char r, unsigned char g,
              unsigned char b) {
  // The rectangle is half-open, x0..x1−1 by y0..y1−1, and clipped to the chart size.
  for (int y = std::max(0, y0); y < std::min(ChartHeight, y1); ++y) {
    for (int x = std::max(0, x0); x < std::min(ChartWidth, x1); ++x) {
      unsigned char* p = &px[(static_cast<size_t>(y) * ChartWidth + static_cast<size_t>(x)) * 4];
      p[0] = r;
      p[1] = g;
      p[2] = b;
      p[3] = 255;
    }
  }
}

Result<int64_t> insertQuestion(db::Conn& tx, const Question& q, std::optional<int64_t> mediaId, int64_t now) {
  // An empty kind means single choice. Only short answers store answer_key; every other type
  // stores NULL.
  const std::string type = q.kind.empty() ? "single_choice" : q.kind;
  const bool essay = type == "essay";
  std::optional<std::string> key;
  if (type == "short_answer") key = q.answerKey;
  // Essays get the sample rubric and a maximum score of 10. Other types get an empty rubric and 1.
  auto s = tx.Run(R"(INSERT INTO questions (type, body, subject, class_name, created_by, answer_key, rubric, max_score,
                       media_id, created_at, updated_at)
                     VALUES (?, ?, 'Matematika', 'IX-1', 'guru', ?, ?, ?, ?, ?, ?))",
                  type, q.body, key, essay ? kEssayRubric : "", essay ? 10.0 : 1.0, mediaId, now, now);
  if (!s) return Fail(s.error());
  const int64_t id = tx.LastInsertId();
  for (size_t i = 0; i < q.options.size(); ++i) {
    // Options are stored from position 1. Multiple choice marks every index listed in correctMC,
    // and other types mark only the index in correct. Short answers and essays have no options, so
    // nothing is inserted for them.
    const bool correct = type == "multiple_choice"
                             ? std::find(q.correctMC.begin(), q.correctMC.end(), static_cast<int>(i)) != q.correctMC.end()
                             : static_cast<int>(i) == q.correct;
    if (auto o = tx.Run("INSERT INTO options (question_id, position, body, is_correct) VALUES (?, ?, ?, ?)", id,
                        static_cast<int64_t>(i + 1), q.options[i], correct);
        !o) {
      return Fail(o.error());
    }
  }
  return id;
}

// For the sample exam's sessions that have no room yet: room "Ruang 1" with proctor "proktor".
Status assignProctor(db::Conn& tx, int64_t examId, int64_t roomId) {
  // NOT EXISTS makes this repeatable: a session that already has any room row, with any proctor,
  // gets nothing added.
  return tx.Run(R"(INSERT INTO session_rooms (session_id, room_id, proctor)
                   SELECT s.id, ?, 'proktor' FROM exam_sessions s
                   WHERE s.exam_id = ? AND NOT EXISTS (SELECT 1 FROM session_rooms r WHERE r.session_id = s.id))",
                roomId, examId);
}

// The sample exam with its package, or the existing one brought up to date.
Status insertExam(db::Conn& tx, const std::vector<Question>& questions, const std::vector<std::optional<int64_t>>& media,
                  int64_t roomId, int64_t now) {
  // Sessions open one hour before now and close seven days after, so the sample exam is open once
  // seeding ends.
  const int64_t from = now - 3'600'000, to = now + 7 * 86'400'000LL;
  // The oldest exam with the sample title is the one brought up to date.
  auto existing = tx.QueryInt("SELECT id FROM exams WHERE title = ? ORDER BY id LIMIT 1", ExamTitle);
  if (!existing) return Fail(existing.error());
  if (*existing) {
    const int64_t exam = **existing;
    // Every session of that exam is moved onto the new window.
    if (auto s = tx.Run("UPDATE exam_sessions SET starts_at = ?, ends_at = ? WHERE exam_id = ?", from, to, exam); !s) return s;
    // Only questions with an empty subject are changed, so questions edited since keep their
    // values.
    if (auto s = tx.Run(R"(UPDATE questions SET subject = 'Matematika', class_name = 'IX-1', created_by = 'guru'
                           WHERE subject = '' AND id IN (SELECT question_id FROM exam_questions WHERE exam_id = ?))",
                        exam);
        !s) {
      return s;
    }
    if (auto s = tx.Run(R"(UPDATE questions SET rubric = ?, max_score = 10
                           WHERE type = 'essay' AND rubric = '' AND id IN (SELECT question_id FROM exam_questions WHERE exam_id = ?))",
                        kEssayRubric, exam);
        !s) {
      return s;
    }
    if (auto s = assignProctor(tx, exam, roomId); !s) return s;
    // Shuffling is switched on only while the exam has no attempts.
    if (auto s = tx.Run(R"(UPDATE exams SET shuffle_questions = 1, shuffle_options = 1
                           WHERE id = ? AND NOT EXISTS (SELECT 1 FROM attempts WHERE exam_id = ?))",
                        exam, exam);
        !s) {
      return s;
    }
    auto package = tx.QueryInt("SELECT package_id FROM exams WHERE id = ?", exam);
    if (!package) return Fail(package.error());
    // An exam that already has a package needs nothing more.
    if (package->has_value()) return {};
    // An exam from before packages existed: its own question list becomes the package.
    if (auto s = tx.Run(R"(INSERT INTO packages (name, subject, class_name, created_by, created_at, updated_at)
                           VALUES (?, 'Matematika', 'IX-1', 'guru', ?, ?))",
                        PackageName, now, now);
        !s) {
      return s;
    }
    const int64_t pkg = tx.LastInsertId();
    if (auto s = tx.Run(R"(INSERT INTO package_questions (package_id, question_id, position, points)
                           SELECT ?, question_id, position, points FROM exam_questions WHERE exam_id = ?)",
                        pkg, exam);
        !s) {
      return s;
    }
    return tx.Run("UPDATE exams SET package_id = ? WHERE id = ?", pkg, exam);
  }

  if (auto s = tx.Run(R"(INSERT INTO exams (title, subject, duration_minutes, created_by, created_at)
                         VALUES (?, 'Matematika', 90, 'admin', ?))",
                      ExamTitle, now);
      !s) {
    return s;
  }
  const int64_t exam = tx.LastInsertId();
  if (auto s = tx.Run(R"(INSERT INTO packages (name, subject, class_name, created_by, created_at, updated_at)
                         VALUES (?, 'Matematika', 'IX-1', 'guru', ?, ?))",
                      PackageName, now, now);
      !s) {
    return s;
  }
  const int64_t pkg = tx.LastInsertId();
  for (size_t i = 0; i < questions.size(); ++i) {
    auto id = insertQuestion(tx, questions[i], media[i], now);
    if (!id) return Fail(Errorf("membuat soal: {}", id.error().text()));
    // Package points match insertQuestion's maximum score: 10 for essays and 1 otherwise.
    const double points = questions[i].kind == "essay" ? 10 : 1;
    if (auto s = tx.Run("INSERT INTO package_questions (package_id, question_id, position, points) VALUES (?, ?, ?, ?)",
                        pkg, *id, static_cast<int64_t>(i + 1), points);
        !s) {
      return s;
    }
  }
  // UseInExam ties the package to the new exam. The shuffle flags, session and proctor follow.
  if (auto s = question::UseInExam(tx, exam, pkg); !s) return s;
  if (auto s = tx.Run("UPDATE exams SET shuffle_questions = 1, shuffle_options = 1 WHERE id = ?", exam); !s) return s;
  if (auto s = tx.Run("INSERT INTO exam_sessions (exam_id, name, starts_at, ends_at) VALUES (?, ?, ?, ?)", exam,
                      SessionName, from, to);
      !s) {
    return s;
  }
  return assignProctor(tx, exam, roomId);
}

// One CSV field, quoted when it holds a separator, a quote or a line break.
std::string csvField(std::string_view s) {
  // A field with no comma, quote, CR or LF is written as it is.
  if (s.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(s);
  std::string out = "\"";
  for (char c : s) {
    // Quotes are doubled inside the quoted field, so a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The CSV of every generated student, readable by its owner only: written to a new temporary file
// of mode 0600 and renamed over the old one.
Status writeCsv(const std::string& path, const std::vector<Student>& students) {
  std::string text = "nomor_peserta,password,nama,kelas\n";
  for (const auto& s : students) {
    text += csvField(s.participantNo) + "," + csvField(s.password) + "," + csvField(s.name) + "," +
            csvField(s.className) + "\n";
  }
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  // A leftover temporary file was removed just before, because O_EXCL refuses an existing path.
  // O_NOFOLLOW refuses a symbolic link as the last component. The 0600 mode applies because the
  // file is always newly created.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(Errorf("menulis {}: {}", tmp, std::strerror(errno)));
  size_t done = 0;
  // write may store fewer bytes than asked, so the loop continues from done. EINTR retries the
  // call.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(Errorf("menulis {}: {}", tmp, std::strerror(e)));
    }
    done += static_cast<size_t>(n);
  }
  // Flushing before the rename means the final name holds either the old file or the complete new
  // one.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return Fail(Errorf("menulis {}: {}", tmp, std::strerror(errno)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // errno is saved before unlink can overwrite it.
    const int e = errno;
    ::unlink(tmp.c_str());
    return Fail(Errorf("menulis {}: {}", path, std::strerror(e)));
  }
  return {};
}

// Student password hashes, made on every processor (hundreds at cost 8 take a while).
Result<std::vector<std::string>> hashAll(const std::vector<const Student*>& students) {
  std::vector<std::string> hashes(students.size());
  std::vector<std::optional<Error>> errors(students.size());
  // hardware_concurrency may report 0, hence the floor of 1. The cap is 8 threads.
  const size_t workers = std::max<size_t>(1, std::min<size_t>(std::thread::hardware_concurrency(), 8));
  std::vector<std::thread> threads;
  for (size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      // Worker w takes indices w, w+workers, and so on. Each index has exactly one writer, so
      // hashes and errors need no lock.
      for (size_t i = w; i < students.size(); i += workers) {
        auto h = auth::HashPassword(students[i]->password, auth::StudentCost);
        if (h) {
          hashes[i] = std::move(*h);
        } else {
          errors[i] = h.error();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Errors are checked only after every thread has joined. The lowest failing index is the one
  // reported.
  for (const auto& e : errors) {
    if (e) return Fail(Errorf("hash password siswa: {}", e->text()));
  }
  return hashes;
}

}  // namespace

uint64_t Rng::Next() {
  // A fixed odd increment advances the state. Two rounds of xor-shift and multiply, then a final
  // xor-shift, scramble it, so neighbouring states give unrelated outputs.
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

int64_t Rng::N(int64_t n) {
  const uint64_t un = static_cast<uint64_t>(n);
  // limit is the largest multiple of n not above UINT64_MAX. Draws at or above it are redrawn, so
  // each remainder 0..n−1 is equally likely. n must be positive.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % un;
  uint64_t v = 0;
  do {
    v = Next();
  } while (v >= limit);
  return static_cast<int64_t>(v % un);
}

std::string Rupiah(int64_t n) {
  // A dot goes before every digit that has a multiple of three digits after it. 1234567 gives
  // Rp1.234.567, and −5000 gives -Rp5.000.
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += '.';
    out += digits[i];
  }
  return (n < 0 ? "-Rp" : "Rp") + out;
}

Result<uint64_t> DatabaseSeed(db::DB& db) {
  uint64_t fresh = 0;
  // A new seed is drawn on every call, but only the first call stores it. Later calls read the
  // stored value back, so students, questions and makeup attempts repeat across runs.
  random::SecureBytes(&fresh, sizeof fresh);
  const std::string drawn = std::to_string(fresh);
  auto stored = db.Write([&](db::Conn& tx) -> Result<std::string> {
    if (auto s = tx.Run("INSERT INTO app_settings (key, value) VALUES (?, ?) ON CONFLICT (key) DO NOTHING", SeedSettingKey,
                        drawn);
        !s) {
      return Fail(s.error());
    }
    auto v = tx.QueryText("SELECT value FROM app_settings WHERE key = ?", SeedSettingKey);
    if (!v) return Fail(v.error());
    return v->value_or("");
  });
  if (!stored) return Fail(stored.error());
  unsigned long long v = 0;
  try {
    size_t used = 0;
    // The whole stored text must be digits. Leftovers such as "12x", or a value out of range, land
    // in the catch and fail with the quoted text.
    v = std::stoull(*stored, &used);
    if (used != stored->size()) throw std::invalid_argument("sisa");
  } catch (const std::exception&) {
    return Fail(Errorf("pengaturan {} rusak: {}", SeedSettingKey, text::Quote(*stored)));
  }
  return static_cast<uint64_t>(v);
}

// The result depends only on seed and count. Student i, counted from 0, gets "2026" plus i+1 in
// four digits, so i = 0 gives 20260001.
std::vector<Student> GenerateStudents(uint64_t seed, int count) {
  Rng r(seed ^ kStudentStream);
  std::vector<Student> out;
  out.reserve(static_cast<size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) {
    Student s;
    s.participantNo = fmt::format("2026{:04}", i + 1);
    // i = 31 is still in IX-1, and i = 32 starts IX-2.
    s.className = fmt::format("IX-{}", i / kStudentsPerClass + 1);
    // The last name changes every 20 students: i = 21 pairs first name 1 with last name 1.
    s.name = std::string(kFirstNames[i % 20]) + " " + kLastNames[(i / 20) % 25];
    // Six characters, each drawn uniformly from the 31-character alphabet.
    for (int k = 0; k < 6; ++k) s.password += kPasswordAlphabet[static_cast<size_t>(r.N(kPasswordAlphabet.size()))];
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::string> BarChart(const int (&values)[5], Rng& rng) {
  // RGBA pixels, four bytes each, stored row by row.
  std::vector<unsigned char> px(static_cast<size_t>(ChartWidth) * ChartHeight * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    // Each pixel gets a random grey from 236 to 255.
    const auto grey = static_cast<unsigned char>(236 + rng.N(20));
    px[i] = px[i + 1] = px[i + 2] = grey;
    px[i + 3] = 255;
  }
  // The vertical axis covers x 60–62. The baseline covers y 447–449 and runs to x 759.
  fillRect(px, 60, 40, 63, 450, 11, 18, 32);
  fillRect(px, 60, 447, 760, 450, 11, 18, 32);
  // Five slots of 136 pixels each. A bar starts 22 pixels into its slot plus 80, is 90 wide and
  // rises values[i] above the baseline, so the first bar covers x 102–191.
  const int w = 680 / 5;
  for (int i = 0; i < 5; ++i) {
    const int f = w / 6 + w * i;
    fillRect(px, f + 80, 447 - values[i], f + 80 + 2 * w / 3, 447, 15, 118, 110);
  }
  // The grey noise costs bytes: where quality 80 would not fit the media store, a lower one does.
  for (int quality = 80;; quality -= 10) {
    auto jpeg = encodeJpeg(px, ChartWidth, ChartHeight, quality);
    if (!jpeg) return Fail(jpeg.error());
    // Quality steps down through 80, 70, 60, 50, 40 and 30. At 30 the result is returned even if
    // it is still over MaxImageBytes.
    if (static_cast<int64_t>(jpeg->size()) <= question::MaxImageBytes || quality <= 30) return jpeg;
  }
}

Result<std::vector<Question>> GenerateQuestions(uint64_t seed) {
  Rng r(seed ^ kQuestionStream);
  std::vector<Question> out;
  // Forty questions: indices 2, 6, …, 38 are charts and the rest are word problems.
  for (int i = 0; i < 40; ++i) {
    if (i % 4 == 2) {
      auto q = chartQuestion(i, r);
      if (!q) return Fail(Errorf("membuat soal: {}", q.error().text()));
      out.push_back(std::move(*q));
    } else {
      out.push_back(wordProblem(i, r));
    }
  }
  Question mc;
  mc.kind = "multiple_choice";
  mc.body = "Manakah bilangan berikut yang merupakan bilangan genap? Pilih semua jawaban yang benar.";
  mc.options = {"14", "21", "36", "45", "58"};
  mc.correctMC = {0, 2, 4};
  // The fixed questions replace word problems at 35, 36, 37 and 39 only after generation. The
  // replaced problems have still used their draws, so every other question comes out unchanged,
  // and no chart is replaced.
  out[35] = mc;
  Question tf;
  tf.kind = "true_false";
  tf.body = "Hasil dari 12 × 8 adalah 96.";
  tf.options = {"Benar", "Salah"};
  tf.correct = 0;
  out[36] = tf;
  Question sa;
  sa.kind = "short_answer";
  sa.body = "Hasil dari 144 : 12 adalah ….";
  sa.answerKey = R"(["12"])";
  out[37] = sa;
  Question essay;
  essay.kind = "essay";
  essay.body =
      "Jelaskan dengan kata-katamu sendiri cara menghitung luas persegi panjang, lalu berikan satu contoh soal beserta "
      "jawabannya.";
  out[39] = essay;
  return out;
}

// The slow steps come first: images are saved, then missing students and staff get password
// hashes. One transaction then inserts the room, students, staff and exam, and the CSV is written
// last.
Result<RunResult> Run(db::DB& db, const std::string& dataDir, int count, int64_t now) {
  if (count < 1 || count > MaxStudents) return Fail(Errorf("-students harus antara 1 dan {}", MaxStudents));
  auto seed = DatabaseSeed(db);
  if (!seed) return Fail(seed.error());
  const std::vector<Student> students = GenerateStudents(*seed, count);
  auto questions = GenerateQuestions(*seed);
  if (!questions) return Fail(questions.error());

  // Pictures first, through the media store (its checks and its limit): files stay if a later step fails.
  const std::string mediaDir = (fs::path(dataDir) / "media").string();
  // hashes[i] holds question i's stored image hash, or stays empty for questions without a
  // picture. Inside the transaction it is turned back into a media id.
  std::vector<std::string> hashes(questions->size());
  for (size_t i = 0; i < questions->size(); ++i) {
    const auto& q = (*questions)[i];
    if (q.image.empty()) continue;
    auto img = question::SaveImage(db, mediaDir, q.image, ChartWidth, ChartHeight, now);
    if (!img) return Fail(Errorf("menyimpan gambar: {}", img.error().text()));
    hashes[i] = img->hash;
  }

  // Only the students not in the database yet are hashed; bcrypt runs before the write lock.
  auto known = db.Read([&](db::Conn& c) -> Result<std::set<std::string>> {
    // Only numbers in the generated form are read. missing points into students, and studentHashes
    // keeps that order.
    auto st = c.Prepare("SELECT participant_no FROM students WHERE participant_no LIKE '2026%'");
    if (!st) return Fail(st.error());
    std::set<std::string> out;
    if (auto s = st->Each([&](const db::Stmt& row) { out.insert(row.Text(0)); }); !s) return Fail(s.error());
    return out;
  });
  if (!known) return Fail(known.error());
  std::vector<const Student*> missing;
  for (const auto& s : students) {
    if (!known->contains(s.participantNo)) missing.push_back(&s);
  }
  auto studentHashes = hashAll(missing);
  if (!studentHashes) return Fail(studentHashes.error());

  RunResult result;
  std::vector<std::string> staffHashes;
  for (const auto& a : kStaff) {
    // Existence is checked before the write. Only a missing account gets a fresh password; an
    // existing one is reported with an empty password.
    auto exists = db.Read([&](db::Conn& c) { return c.QueryInt("SELECT id FROM staff WHERE username = ?", a.username); });
    if (!exists) return Fail(exists.error());
    StaffLogin login{a.username, ""};
    std::string hash;
    if (!exists->has_value()) {
      login.password = random::SecureString(kStaffAlphabet, kStaffPasswordLength);
      auto h = auth::HashPassword(login.password, auth::StaffCost);
      if (!h) return Fail(h.error());
      hash = std::move(*h);
    }
    result.staff.push_back(std::move(login));
    staffHashes.push_back(std::move(hash));
  }

  auto written = db.Write([&](db::Conn& tx) -> Result<int64_t> {
    if (auto s = tx.Run("INSERT INTO rooms (name) VALUES (?) ON CONFLICT (name) DO NOTHING", RoomName); !s) return Fail(s.error());
    auto room = tx.QueryInt("SELECT id FROM rooms WHERE name = ?", RoomName);
    if (!room) return Fail(room.error());
    const int64_t roomId = room->value_or(0);
    int64_t added = 0;
    for (size_t i = 0; i < missing.size(); ++i) {
      const Student& s = *missing[i];
      // ON CONFLICT keeps a student inserted since the read. Changes is then 0, so added counts
      // only rows really inserted.
      auto r = tx.Run(R"(INSERT INTO students (participant_no, name, class_name, room_id, password_hash, initial_password, created_at)
                         VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (participant_no) DO NOTHING)",
                      s.participantNo, s.name, s.className, roomId, (*studentHashes)[i], s.password, now);
      if (!r) return Fail(Errorf("menyimpan siswa {}: {}", s.participantNo, r.error().text()));
      added += tx.Changes();
    }
    for (size_t i = 0; i < std::size(kStaff); ++i) {
      // Only accounts that were given a password are inserted.
      if (result.staff[i].password.empty()) continue;
      if (auto s = tx.Run(R"(INSERT INTO staff (username, name, roles, password_hash, created_at) VALUES (?, ?, ?, ?, ?)
                             ON CONFLICT (username) DO NOTHING)",
                          kStaff[i].username, kStaff[i].name, kStaff[i].username, staffHashes[i], now);
          !s) {
        return Fail(s.error());
      }
      // Created by someone else in the meantime: that account's own password applies.
      if (tx.Changes() == 0) result.staff[i].password.clear();
    }
    std::vector<std::optional<int64_t>> media(questions->size());
    for (size_t i = 0; i < hashes.size(); ++i) {
      if (hashes[i].empty()) continue;
      // Every saved image must be found by its hash. A missing one fails the whole transaction.
      auto id = tx.QueryInt("SELECT id FROM media WHERE hash = ?", hashes[i]);
      if (!id) return Fail(id.error());
      if (!*id) return Fail(Errorf("menyimpan gambar: {} tidak ada di database", hashes[i].substr(0, 12)));
      media[i] = **id;
    }
    if (auto s = insertExam(tx, *questions, media, roomId, now); !s) return Fail(s.error());
    return added;
  });
  if (!written) return Fail(written.error());
  result.newStudents = *written;

  result.csvPath = (fs::path(dataDir) / CsvName).string();
  // The CSV lists every generated student, including those already present, and is written only
  // after the write has succeeded.
  if (auto s = writeCsv(result.csvPath, students); !s) return Fail(s.error());
  return result;
}

namespace {

constexpr uint64_t kMakeupStream = 0x5157'5ea1'0000'0003ULL;

struct MakeupExam {
  const char* title;
  std::vector<std::string> absent;
};

// A generated answer as the answer protocol stores it; "" for none (essays). With probability 3/10
// the student errs.
Result<std::string> answerFor(db::Conn& tx, int64_t questionId, const std::string& type, Rng& r) {
  // Drawn before the type test, so essays and short answers also use one draw.
  const bool err = r.N(10) < 3;
  if (type == "essay") return std::string();
  if (type == "short_answer") {
    auto key = tx.QueryText("SELECT IFNULL(answer_key, '') FROM questions WHERE id = ?", questionId);
    if (!key) return Fail(key.error());
    std::string first;
    const std::string k = key->value_or("");
    // The first key of a JSON list of texts: the sample keys hold no escapes.
    if (auto a = k.find('"'); a != std::string::npos) {
      // The key ["12"] yields "12" with its quotes, which is a JSON string.
      if (auto b = k.find('"', a + 1); b != std::string::npos) first = k.substr(a, b - a + 1);
    }
    // On an error, or when the key holds no quoted text, the JSON string "tidak tahu" is stored.
    return err || first.empty() ? std::string(R"("tidak tahu")") : first;
  }
  std::vector<int64_t> right, wrong;
  auto st = tx.Prepare("SELECT id, is_correct FROM options WHERE question_id = ? ORDER BY position", questionId);
  if (!st) return Fail(st.error());
  if (auto s = st->Each([&](const db::Stmt& row) { (row.Bool(1) ? right : wrong).push_back(row.Int(0)); }); !s) {
    return Fail(s.error());
  }
  // A choice question with no correct option gets no answer.
  if (right.empty()) return std::string();
  if (type == "multiple_choice") {
    std::vector<int64_t> ids = right;
    // Multiple choice answers with every correct id. On an error it answers with the first correct
    // id plus one random wrong id, as a list such as [5,7].
    if (err && !wrong.empty()) ids = {right[0], wrong[static_cast<size_t>(r.N(static_cast<int64_t>(wrong.size())))]};
    std::string out = "[";
    for (size_t i = 0; i < ids.size(); ++i) out += (i > 0 ? "," : "") + std::to_string(ids[i]);
    return out + "]";
  }
  // Single choice and true/false store one id. On an error it is a random wrong id when one
  // exists; otherwise it is a random correct id.
  const auto& from = err && !wrong.empty() ? wrong : right;
  return std::to_string(from[static_cast<size_t>(r.N(static_cast<int64_t>(from.size())))]);
}

// Every active, non-simulation student of IX-1 and IX-2 not in `absent` takes the exam: a finished,
// graded attempt with generated answers.
Status attendAll(db::Conn& tx, int64_t exam, int64_t session, int64_t start, const std::vector<std::string>& absent,
                 Rng& r, int64_t now) {
  std::vector<int64_t> students;
  {
    // Ordered by participant number, so the draws fall on the same students on each run.
    auto st = tx.Prepare(R"(SELECT id, participant_no FROM students
                            WHERE active = 1 AND is_simulation = 0 AND class_name IN ('IX-1', 'IX-2') ORDER BY participant_no)");
    if (!st) return Fail(st.error());
    if (auto s = st->Each([&](const db::Stmt& row) {
          if (std::find(absent.begin(), absent.end(), row.Text(1)) == absent.end()) students.push_back(row.Int(0));
        });
        !s) {
      return s;
    }
  }
  std::vector<std::pair<int64_t, std::string>> questions;
  {
    auto st = tx.Prepare(R"(SELECT q.id, q.type FROM exam_questions eq JOIN questions q ON q.id = eq.question_id
                            WHERE eq.exam_id = ? ORDER BY eq.position)",
                         exam);
    if (!st) return Fail(st.error());
    if (auto s = st->Each([&](const db::Stmt& row) { questions.emplace_back(row.Int(0), row.Text(1)); }); !s) return s;
  }
  for (int64_t student : students) {
    // A student starts 0–19 minutes after the session start and finishes 40–84 minutes later,
    // always before ends_at at 90 minutes.
    const int64_t began = start + r.N(20) * 60'000;
    const int64_t finished = began + (r.N(45) + 40) * 60'000;
    // Shifted right one bit so the value fits a non-negative int64.
    const int64_t seed = static_cast<int64_t>(r.Next() >> 1);
    if (auto s = tx.Run(R"(INSERT INTO attempts (exam_id, session_id, student_id, status, seed, started_at, ends_at, finished_at)
                           VALUES (?, ?, ?, 'finished', ?, ?, ?, ?))",
                        exam, session, student, seed, began, began + 90 * 60'000, finished);
        !s) {
      return s;
    }
    const int64_t attempt = tx.LastInsertId();
    int64_t number = 0, last = 0;
    for (const auto& [question, type] : questions) {
      ++number;
      auto value = answerFor(tx, question, type, r);
      if (!value) return Fail(value.error());
      // Empty answers, which include essays, are not stored but still advance number, leaving gaps
      // in the sequence.
      if (value->empty()) continue;
      // Both sequence numbers are the question's position in the exam.
      if (auto s = tx.Run(R"(INSERT INTO answers (attempt_id, question_id, value, client_seq, server_seq, updated_at)
                             VALUES (?, ?, ?, ?, ?, ?))",
                          attempt, question, *value, number, number, finished);
          !s) {
        return s;
      }
      last = number;
    }
    // last is the highest sequence number stored, or 0 when nothing was stored.
    if (auto s = tx.Run("UPDATE attempts SET last_server_seq = ? WHERE id = ?", last, attempt); !s) return s;
    // Each attempt is graded right after its answers, inside the same transaction.
    if (auto g = grading::GradeAttempt(tx, attempt, now); !g) return Fail(g.error());
  }
  return {};
}

Result<std::vector<MakeupAbsence>> makeupAbsences(db::Conn& tx, int64_t group) {
  // Pairs each active non-simulation student with every original exam of the group given to their
  // class, when that student has no attempt for it.
  auto st = tx.Prepare(R"(SELECT s.participant_no, s.name, s.class_name, s.initial_password, e.title
                          FROM exams e JOIN exam_classes c ON c.exam_id = e.id
                          JOIN students s ON s.class_name = c.class_name
                          WHERE e.group_id = ? AND e.makeup_of IS NULL AND s.active = 1 AND s.is_simulation = 0
                            AND NOT EXISTS (SELECT 1 FROM attempts a WHERE a.exam_id = e.id AND a.student_id = s.id)
                          ORDER BY s.participant_no, e.id)",
                       group);
  if (!st) return Fail(st.error());
  std::vector<MakeupAbsence> out;
  if (auto s = st->Each([&](const db::Stmt& row) {
        // The ORDER BY keeps one student's rows together, so a new entry starts only when the
        // number changes. Exams are added in id order.
        if (out.empty() || out.back().participantNo != row.Text(0)) {
          out.push_back({row.Text(0), row.Text(1), row.Text(2), row.Text(3), {}});
        }
        out.back().exams.push_back(row.Text(4));
      });
      !s) {
    return Fail(s.error());
  }
  return out;
}

}  // namespace

Result<std::vector<MakeupAbsence>> Makeup(db::DB& db, int64_t now) {
  auto seed = DatabaseSeed(db);
  if (!seed) return Fail(seed.error());
  Rng r(*seed ^ kMakeupStream);
  // The exams fall on the previous calendar day in the configured zone, starting at 07:30.
  const zone::Civil y = zone::In(now - 86'400'000);
  const int64_t firstStart = zone::FromCivil(y.year, y.month, y.day, 7, 30);
  // These numbers follow GenerateStudents' numbering. Each listed student misses the exam the
  // number is listed under.
  const MakeupExam exams[4] = {
      {"PAS Matematika", {"20260005", "20260006"}},
      {"PAS B. Indonesia", {"20260007"}},
      {"PAS B. Inggris", {"20260005"}},
      {"PAS IPA", {"20260008", "20260033"}},
  };
  return db.Write([&](db::Conn& tx) -> Result<std::vector<MakeupAbsence>> {
    auto pkg = tx.QueryInt("SELECT id FROM packages WHERE name = ? ORDER BY id LIMIT 1", PackageName);
    if (!pkg) return Fail(pkg.error());
    // Needs the sample package that Run creates; without it the call fails with
    // ErrNoSamplePackage.
    if (!*pkg) return Fail(ErrNoSamplePackage);
    // The sample exam's sessions are closed.
    if (auto s = tx.Run("UPDATE exam_sessions SET status = 'closed' WHERE exam_id IN (SELECT id FROM exams WHERE title = ?)",
                        ExamTitle);
        !s) {
      return Fail(s.error());
    }
    if (auto s = tx.Run(R"(INSERT INTO exam_groups (name, created_by, created_at) VALUES (?, 'admin', ?)
                           ON CONFLICT (name) DO NOTHING)",
                        MakeupGroup, now);
        !s) {
      return Fail(s.error());
    }
    auto group = tx.QueryInt("SELECT id FROM exam_groups WHERE name = ?", MakeupGroup);
    if (!group) return Fail(group.error());
    const int64_t groupId = group->value_or(0);
    for (int i = 0; i < 4; ++i) {
      auto there = tx.QueryInt("SELECT id FROM exams WHERE title = ? LIMIT 1", exams[i].title);
      if (!there) return Fail(there.error());
      // An exam whose title already exists is skipped, so a second call adds nothing and only
      // reports the absences.
      if (*there) continue;
      // Exam i starts 150 minutes after the one before it and lasts 120 minutes: 07:30, 10:00,
      // 12:30 and 15:00.
      const int64_t start = firstStart + i * 150 * 60'000LL, end = start + 120 * 60'000LL;
      // Drops the first four characters, so "PAS Matematika" gives the subject "Matematika".
      const std::string subject = std::string(exams[i].title).substr(4);
      if (auto s = tx.Run(R"(INSERT INTO exams (title, subject, duration_minutes, shuffle_questions, shuffle_options, group_id,
                                                package_id, created_by, created_at)
                             VALUES (?, ?, 90, 1, 1, ?, ?, 'admin', ?))",
                          exams[i].title, subject, groupId, **pkg, start);
          !s) {
        return Fail(s.error());
      }
      const int64_t exam = tx.LastInsertId();
      // Copies the package's questions, positions and points straight into the exam.
      if (auto s = tx.Run(R"(INSERT INTO exam_questions (exam_id, question_id, position, points)
                             SELECT ?, question_id, position, points FROM package_questions WHERE package_id = ?)",
                          exam, **pkg);
          !s) {
        return Fail(s.error());
      }
      if (auto s = tx.Run("INSERT INTO exam_classes (exam_id, class_name) VALUES (?, 'IX-1'), (?, 'IX-2')", exam, exam); !s) {
        return Fail(s.error());
      }
      if (auto s = tx.Run("INSERT INTO exam_sessions (exam_id, name, starts_at, ends_at) VALUES (?, ?, ?, ?)", exam,
                          SessionName, start, end);
          !s) {
        return Fail(s.error());
      }
      const int64_t session = tx.LastInsertId();
      std::vector<std::string> absent = exams[i].absent;
      // 20260003 is added to every exam's absent list, so that student misses all four exams.
      absent.emplace_back("20260003");
      if (auto s = attendAll(tx, exam, session, start, absent, r, now); !s) return Fail(s.error());
    }
    // The absences cover every original exam of the group, including exams created by an earlier
    // call.
    return makeupAbsences(tx, groupId);
  });
}

Result<std::vector<TableCount>> Summary(db::DB& db) {
  // Table names come only from this fixed list, because they are formatted into the SQL text.
  static constexpr const char* tables[] = {"rooms",     "students", "staff",    "exams",          "exam_sessions",
                                           "questions", "options",  "packages", "exam_questions", "media",
                                           "attempts",  "answers",  "answer_log"};
  // All counts run in one read, and the first failing count ends it.
  return db.Read([&](db::Conn& c) -> Result<std::vector<TableCount>> {
    std::vector<TableCount> out;
    for (const char* t : tables) {
      auto n = c.QueryInt(fmt::format("SELECT COUNT(*) FROM {}", t));
      if (!n) return Fail(n.error());
      out.push_back({t, n->value_or(0)});
    }
    return out;
  });
}

}  // namespace tavi::seed
