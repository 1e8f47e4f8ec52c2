// The sample data on a real database: the generated students and questions, a run twice over one
// database, the CSV of passwords, the pictures as real JPEG files, and the make-up scenario.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <fstream>
#include <set>
#include <sstream>

#include "auth/password.h"
#include "question/media.h"
#include "seed/seed.h"
#include "support/db_test.h"

namespace tavi::testing {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(SeedGenerate, StudentsFillClassesOfThirtyTwoWithPasswordsOfTheSeed) {
  const auto students = seed::GenerateStudents(7, 33);
  ASSERT_EQ(students.size(), 33u);
  EXPECT_EQ(students[0].participantNo, "20260001");
  EXPECT_EQ(students[0].className, "IX-1");
  EXPECT_EQ(students[31].className, "IX-1");
  EXPECT_EQ(students[32].participantNo, "20260033");
  EXPECT_EQ(students[32].className, "IX-2");
  std::set<std::string> names;
  for (const auto& s : students) {
    names.insert(s.name);
    ASSERT_EQ(s.password.size(), 6u);
    EXPECT_EQ(s.password.find_first_not_of("abcdefghjkmnpqrstuvwxyz23456789"), std::string::npos) << s.password;
  }
  EXPECT_EQ(names.size(), 33u);
  // The same seed gives the same passwords; another database's seed others.
  EXPECT_EQ(seed::GenerateStudents(7, 33)[20].password, students[20].password);
  int same = 0;
  const auto other = seed::GenerateStudents(8, 33);
  for (size_t i = 0; i < students.size(); ++i) same += other[i].password == students[i].password;
  EXPECT_LT(same, 2);
}

TEST(SeedGenerate, QuestionsAndTheirPictures) {
  auto questions = seed::GenerateQuestions(42);
  ASSERT_TRUE(questions.has_value()) << questions.error().text();
  ASSERT_EQ(questions->size(), 40u);
  int charts = 0;
  for (size_t i = 0; i < questions->size(); ++i) {
    const auto& q = (*questions)[i];
    if (q.kind.empty()) {
      ASSERT_EQ(q.options.size(), 5u) << i;
      EXPECT_EQ(std::set<std::string>(q.options.begin(), q.options.end()).size(), 5u) << i;
      ASSERT_GE(q.correct, 0);
      ASSERT_LT(q.correct, 5);
    }
    if (q.image.empty()) continue;
    ++charts;
    EXPECT_EQ(i % 4, 2u);
    EXPECT_LE(static_cast<int64_t>(q.image.size()), question::MaxImageBytes) << i;
    EXPECT_EQ(question::SniffImageType(q.image), "image/jpeg");
    // A real decoder reads it at its size.
    tjhandle h = tjInitDecompress();
    int width = 0, height = 0, sub = 0, colors = 0;
    auto* data = reinterpret_cast<const unsigned char*>(q.image.data());
    ASSERT_EQ(tjDecompressHeader3(h, data, q.image.size(), &width, &height, &sub, &colors), 0);
    std::vector<unsigned char> rgb(static_cast<size_t>(width) * height * 3);
    EXPECT_EQ(tjDecompress2(h, data, q.image.size(), rgb.data(), width, 0, height, TJPF_RGB, 0), 0) << tjGetErrorStr2(h);
    tjDestroy(h);
    EXPECT_EQ(width, 800);
    EXPECT_EQ(height, 500);
    // The answer's bar is the tallest (or the shortest): its top is the one of the chart's extremes.
    auto barTop = [&](int bar) {
      const int x = 136 / 6 + 136 * bar + 80 + 40;
      for (int y = 40; y < 447; ++y) {
        const unsigned char* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
        if (p[0] < 80 && p[1] > 80 && p[2] > 70) return y;
      }
      return 447;
    };
    int tops[5];
    for (int b = 0; b < 5; ++b) tops[b] = barTop(b);
    const bool most = q.body.find("paling banyak") != std::string::npos;
    const int* pick = most ? std::min_element(tops, tops + 5) : std::max_element(tops, tops + 5);
    EXPECT_EQ(pick - tops, q.correct) << "question " << i;
  }
  EXPECT_EQ(charts, 10);
  EXPECT_EQ((*questions)[35].kind, "multiple_choice");
  EXPECT_THAT((*questions)[35].correctMC, ::testing::ElementsAre(0, 2, 4));
  EXPECT_EQ((*questions)[36].kind, "true_false");
  EXPECT_EQ((*questions)[37].answerKey, R"(["12"])");
  EXPECT_EQ((*questions)[39].kind, "essay");
}

TEST(SeedGenerate, Rupiah) {
  EXPECT_EQ(seed::Rupiah(25000), "Rp25.000");
  EXPECT_EQ(seed::Rupiah(1500000), "Rp1.500.000");
  EXPECT_EQ(seed::Rupiah(500), "Rp500");
}

class Seed : public DbTest {
 protected:
  std::string path() const { return dir_.str(); }
};

TEST_F(Seed, TwiceOverOneDatabaseAddsOnlyWhatIsMissing) {
  auto first = seed::Run(*db_, path(), 3, 1'750'000'000'000);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(first->newStudents, 3);
  const std::string csv = readFile(first->csvPath);
  EXPECT_EQ(fs::status(first->csvPath).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(first->staff.size(), 3u);
  for (const auto& s : first->staff) EXPECT_GE(s.password.size(), 10u) << s.username;

  auto second = seed::Run(*db_, path(), 5, 1'750'000'100'000);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(second->newStudents, 2);
  for (const auto& s : second->staff) EXPECT_EQ(s.password, "") << s.username << " existed";
  // The first three rows of the CSV are the same students with the same passwords.
  const std::string csv2 = readFile(second->csvPath);
  EXPECT_TRUE(csv2.starts_with(csv)) << csv << "\n---\n" << csv2;
  EXPECT_EQ(std::count(csv2.begin(), csv2.end(), '\n'), 6);

  EXPECT_EQ(count("SELECT COUNT(*) FROM rooms"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM students"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM staff"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM exams"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM packages"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM questions"), 40);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media"), 10);
  EXPECT_EQ(count("SELECT COUNT(*) FROM exam_questions"), 40);
  EXPECT_EQ(count("SELECT CAST(SUM(points) AS INTEGER) FROM exam_questions"), 49);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_rooms WHERE proctor = 'proktor'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM exams WHERE shuffle_questions = 1 AND shuffle_options = 1"), 1);
  // The session window moved with the second run.
  EXPECT_EQ(count("SELECT starts_at FROM exam_sessions"), 1'750'000'100'000 - 3'600'000);
  for (const auto& name : fs::directory_iterator(dir_ / "media")) {
    EXPECT_TRUE(question::IsMediaHash(name.path().filename().string())) << name.path();
  }

  // Every CSV password opens its account; the staff passwords of the first run open theirs.
  std::istringstream lines(csv2);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "nomor_peserta,password,nama,kelas");
  std::getline(lines, line);
  const std::string no = line.substr(0, line.find(','));
  const std::string password = line.substr(no.size() + 1, 6);
  auto hash = db_->Read([&](db::Conn& c) { return c.QueryText("SELECT password_hash FROM students WHERE participant_no = ?", no); });
  ASSERT_TRUE(hash && *hash);
  EXPECT_TRUE(auth::CheckPassword(**hash, password));
  auto admin = db_->Read([&](db::Conn& c) { return c.QueryText("SELECT password_hash FROM staff WHERE username = 'admin'"); });
  ASSERT_TRUE(admin && *admin);
  EXPECT_TRUE(auth::CheckPassword(**admin, first->staff[0].password));
  auto stored = db_->Read([&](db::Conn& c) { return c.QueryText("SELECT initial_password FROM students WHERE participant_no = ?", no); });
  EXPECT_EQ(stored.value_or(std::nullopt).value_or(""), password);
}

TEST_F(Seed, TwoDatabasesNeverShareThePasswords) {
  testing::TempDir other;
  auto opened = db::DB::Open((other / "tavi.db").string());
  ASSERT_TRUE(opened.has_value());
  auto a = seed::DatabaseSeed(*db_);
  auto b = seed::DatabaseSeed(**opened);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(seed::DatabaseSeed(*db_).value_or(0), *a) << "stored once";
  (void)(*opened)->Close();
}

TEST_F(Seed, MakeupScenario) {
  EXPECT_TRUE(Is(seed::Makeup(*db_, 1'750'000'000'000).error(), seed::ErrNoSamplePackage));
  ASSERT_TRUE(seed::Run(*db_, path(), 40, 1'750'000'000'000).has_value());
  auto absences = seed::Makeup(*db_, 1'750'000'000'000);
  ASSERT_TRUE(absences.has_value()) << absences.error().text();
  std::map<std::string, std::vector<std::string>> by;
  for (const auto& a : *absences) by[a.participantNo] = a.exams;
  EXPECT_THAT(by["20260003"], ::testing::ElementsAre("PAS Matematika", "PAS B. Indonesia", "PAS B. Inggris", "PAS IPA"));
  EXPECT_THAT(by["20260005"], ::testing::ElementsAre("PAS Matematika", "PAS B. Inggris"));
  EXPECT_THAT(by["20260033"], ::testing::ElementsAre("PAS IPA"));
  EXPECT_EQ(by.size(), 6u);
  EXPECT_EQ((*absences)[0].password.size(), 6u);
  // 40 students of IX-1 and IX-2, the absent ones left out; every attempt graded.
  EXPECT_EQ(count("SELECT COUNT(*) FROM attempts"), 4 * 40 - 3 - 2 - 2 - 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attempts a WHERE NOT EXISTS (SELECT 1 FROM attempt_scores s WHERE s.attempt_id = a.id)"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM exam_sessions WHERE status = 'closed'"), 1);
  // Again: nothing more.
  ASSERT_TRUE(seed::Makeup(*db_, 1'750'000'000'000).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM exams"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM exam_groups"), 1);
}

}  // namespace
}  // namespace tavi::testing
