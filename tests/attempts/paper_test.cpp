// The paper of an attempt against a real database: the seeded order as a table of shuffle
// switches (the same seed gives the same paper, true/false keeps its options, OrderForAttempt
// agrees with the paper), no key or marking data in what a student receives, images, and the
// media manifest.
#include "question/paper.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "attempts/fixture.h"

namespace tavi::exam {
namespace {

using question::AttemptOrder;
using question::Paper;
using question::ShuffleKey;

std::string hashOf(char c) { return std::string(64, c); }

class PaperTest : public AttemptTest {
 protected:
  // A question of the fixture's exam at the next position; the first option is the correct one.
  int64_t question(const std::string& type, const std::string& body, std::vector<std::string> options = {},
                   const std::string& format = "plain", std::optional<int64_t> mediaId = std::nullopt) {
    const int64_t q = exec(R"(INSERT INTO questions (type, body, text_format, media_id, answer_key, rubric, created_at)
                              VALUES (?, ?, ?, ?, '["KUNCI-RAHASIA"]', 'RUBRIK-RAHASIA', 0))",
                           type, body, format, mediaId);
    exec(R"(INSERT INTO exam_questions (exam_id, question_id, position, points)
            VALUES (?1, ?2, (SELECT MAX(position) + 1 FROM exam_questions WHERE exam_id = ?1), 7.25))",
         exam, q);
    for (size_t i = 0; i < options.size(); ++i) {
      exec("INSERT INTO options (question_id, position, body, is_correct) VALUES (?, ?, ?, ?)", q, i + 1, options[i],
           i == 0);
    }
    return q;
  }
  int64_t media(char c, int64_t size) {
    return exec("INSERT INTO media (hash, mime, size, width, height, created_at) VALUES (?, 'image/png', ?, 40, 30, 0)",
                hashOf(c), size);
  }
  int64_t attempt(int64_t studentId, int64_t seed) {
    return exec(R"(INSERT INTO attempts (exam_id, session_id, student_id, seed, started_at, ends_at)
                   VALUES (?, ?, ?, ?, 0, 1))",
                exam, session, studentId, seed);
  }
  Paper paper(int64_t studentId, int64_t attemptId) {
    auto p = question::PaperForAttempt(*db_, studentId, attemptId);
    EXPECT_TRUE(p.has_value()) << p.error().text();
    return p.value_or(Paper{});
  }
  static std::string json(const Paper& p) {
    JsonWriter w;
    question::WritePaper(w, p);
    return w.str();
  }
  static std::vector<int64_t> questionIds(const Paper& p) {
    std::vector<int64_t> ids;
    for (const auto& q : p.questions) ids.push_back(q.id);
    return ids;
  }
  // A question's ids by the seeded key: what a shuffle must give.
  static std::vector<int64_t> byKey(std::vector<int64_t> ids, uint64_t seed) {
    std::sort(ids.begin(), ids.end(), [&](int64_t a, int64_t b) { return ShuffleKey(seed, a) < ShuffleKey(seed, b); });
    return ids;
  }
};

TEST(ShuffleKeyTest, IsTheSplitMixFinaliserOfSeedAndId) {
  // With seed 0 the keys of ids 1 and 2 are the first two outputs of SplitMix64 from state 0.
  EXPECT_EQ(ShuffleKey(0, 1), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(ShuffleKey(0, 2), 0x6E789E6AA1B965F4ULL);
  EXPECT_EQ(ShuffleKey(12345, 7), 0x9378B9D8EA31F81DULL);
  // Ids are taken as unsigned 64-bit values.
  EXPECT_EQ(ShuffleKey(0x7FFFFFFFFFFFFFFFULL, -1), 0x2A67D7552E039EA7ULL);
  EXPECT_EQ(question::OptionLetter(0), "A");
  EXPECT_EQ(question::OptionLetter(25), "Z");
  EXPECT_EQ(question::OptionLetter(26), "AA");
}

TEST_F(PaperTest, SeededOrderForEverySwitch) {
  const int64_t single = question("single_choice", "Pilih satu.", {"a", "b", "c", "d", "e"});
  const int64_t tf = question("true_false", "Benar?", {"Benar", "Salah"});
  const int64_t one = question("multiple_choice", "Pilih.", {"hanya"});
  for (int i = 0; i < 6; ++i) question("single_choice", "Soal " + std::to_string(i), {"x", "y", "z", "w"});
  const uint64_t seed = 0x5EED5EED12345ULL;
  const int64_t id = attempt(budi, static_cast<int64_t>(seed));
  // Position order, as written.
  const std::vector<int64_t> written = [&] {
    exec("UPDATE exams SET shuffle_questions = 0, shuffle_options = 0");
    return questionIds(paper(budi, id));
  }();
  ASSERT_EQ(written.size(), 10u);

  struct Row {
    bool questions, options;
  };
  for (Row row : {Row{false, false}, Row{true, false}, Row{false, true}, Row{true, true}}) {
    SCOPED_TRACE(::testing::Message() << "questions " << row.questions << " options " << row.options);
    exec("UPDATE exams SET shuffle_questions = ?, shuffle_options = ?", row.questions, row.options);
    const Paper p = paper(budi, id);
    EXPECT_EQ(json(p), json(paper(budi, id)));  // every request, the same paper
    EXPECT_EQ(questionIds(p), row.questions ? byKey(written, seed) : written);

    auto order = question::OrderForAttempt(*db_, id);
    ASSERT_TRUE(order.has_value()) << order.error().text();
    EXPECT_EQ(order->numbers.size(), p.questions.size());
    for (size_t i = 0; i < p.questions.size(); ++i) {
      const auto& q = p.questions[i];
      EXPECT_EQ(q.number, static_cast<int64_t>(i) + 1);
      EXPECT_EQ(order->numbers.at(q.id), q.number);
      std::vector<int64_t> optionIds;
      for (size_t k = 0; k < q.options.size(); ++k) {
        optionIds.push_back(q.options[k].id);
        EXPECT_EQ(order->letters.at(q.options[k].id), std::string(1, static_cast<char>('A' + k)));
      }
      std::vector<int64_t> sorted = optionIds;
      std::sort(sorted.begin(), sorted.end());  // option ids grow with their position here
      const bool shuffled = row.options && q.id != tf;
      EXPECT_EQ(optionIds, shuffled ? byKey(sorted, seed) : sorted) << "question " << q.id;
    }
    const auto& tfq = *std::find_if(p.questions.begin(), p.questions.end(), [&](auto& q) { return q.id == tf; });
    EXPECT_EQ(tfq.options[0].body, "Benar");
    const auto& oneq = *std::find_if(p.questions.begin(), p.questions.end(), [&](auto& q) { return q.id == one; });
    EXPECT_EQ(order->letters.at(oneq.options[0].id), "A");
  }
  // The single-choice question's five options really move under this seed (the test above would
  // pass vacuously if the key kept position order).
  const Paper shuffled = paper(budi, id);
  const auto& sq = *std::find_if(shuffled.questions.begin(), shuffled.questions.end(), [&](auto& q) { return q.id == single; });
  EXPECT_NE(sq.options[0].body + sq.options[1].body + sq.options[2].body, "abc");
  EXPECT_NE(questionIds(shuffled), written);

  // Another student's seed gives another order.
  const int64_t ani = student("1002", room);
  const int64_t other = attempt(ani, 7);
  EXPECT_NE(questionIds(paper(ani, other)), questionIds(shuffled));
}

TEST_F(PaperTest, NoKeyOrMarkingDataAndImagesWhereTheyBelong) {
  const int64_t attached = media('a', 1000);
  media('b', 2000);
  const std::string known = "![Peta](gambar:" + hashOf('b') + ")";
  const std::string gone = "![Hilang](gambar:" + hashOf('c') + ")";
  const std::string upper = "![Besar](gambar:" + std::string(64, 'B') + ")";
  question("single_choice", "Lihat gambar.", {"satu", "dua"}, "plain", attached);
  const int64_t rich = question("single_choice", "Teks " + gone + " lalu " + known, {"pilihan " + known, upper}, "rich");
  const int64_t plain = question("short_answer", "Tulis " + known);
  exec("UPDATE exams SET shuffle_questions = 1, shuffle_options = 1");
  const int64_t id = attempt(budi, 99);

  const Paper p = paper(budi, id);
  const std::string text = json(p);
  for (const char* secret : {"KUNCI-RAHASIA", "RUBRIK-RAHASIA", "is_correct", "answer_key", "rubric", "points",
                             "max_score", "ignore_case", "position", "7.25"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  for (const auto& q : p.questions) {
    if (q.image) {
      EXPECT_EQ(q.image->hash, hashOf('a'));
      EXPECT_EQ(q.image->width, 40);
    }
    if (q.id == rich) {
      ASSERT_EQ(q.images.size(), 1u);  // the missing and the upper-case references are left out
      EXPECT_EQ(q.images[0].hash, hashOf('b'));
    } else {
      EXPECT_TRUE(q.images.empty());  // plain text is not scanned
    }
  }
  EXPECT_NE(text.find(R"("image":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("options":[])"), std::string::npos);  // the essay and the short answer
  EXPECT_EQ(std::count_if(p.questions.begin(), p.questions.end(), [](auto& q) { return q.image.has_value(); }), 1);
  (void)plain;
}

TEST_F(PaperTest, ForeignAndFinishedAttempts) {
  const int64_t id = attempt(budi, 1);
  const int64_t ani = student("1002", room);
  auto foreign = question::PaperForAttempt(*db_, ani, id);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_TRUE(Is(foreign.error(), question::ErrAttemptNotOwned));
  auto missing = question::PaperForAttempt(*db_, budi, id + 100);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), question::ErrAttemptNotOwned));
  auto noOrder = question::OrderForAttempt(*db_, id + 100);
  ASSERT_FALSE(noOrder.has_value());
  EXPECT_TRUE(Is(noOrder.error(), question::ErrAttemptNotOwned));

  for (const char* status : {"finished", "timed_out"}) {
    exec("UPDATE attempts SET status = ?", status);
    auto over = question::PaperForAttempt(*db_, budi, id);
    ASSERT_FALSE(over.has_value());
    EXPECT_TRUE(Is(over.error(), question::ErrAttemptOver)) << status;
  }
  // The order outlives the attempt: results and evidence read it after the end.
  EXPECT_TRUE(question::OrderForAttempt(*db_, id).has_value());
}

TEST_F(PaperTest, ManifestListsEachImageOnceInPositionOrder) {
  const int64_t a = media('a', 1000);
  const int64_t b = media('b', 2000);
  media('c', 4000);
  media('d', 8000);
  const std::string inlineC = "![c](gambar:" + hashOf('c') + ")";
  const std::string inlineD = "![d](gambar:" + hashOf('d') + ")";
  const std::string inlineGone = "![x](gambar:" + hashOf('e') + ")";
  question("essay", "Satu", {}, "plain", b);
  question("single_choice", "Dua " + inlineD, {"o " + inlineC + inlineGone, "p"}, "rich", a);
  question("essay", "Tiga " + inlineC, {}, "rich", b);             // both already listed
  question("essay", "Empat " + hashOf('f'), {}, "plain", a);       // plain: not scanned

  auto m = question::MediaManifest(*db_, exam);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  std::vector<std::string> hashes;
  for (const auto& img : *m) hashes.push_back(img.hash);
  EXPECT_EQ(hashes, (std::vector<std::string>{hashOf('b'), hashOf('a'), hashOf('d'), hashOf('c')}));
  JsonWriter w;
  question::WriteManifest(w, exam, *m);
  EXPECT_NE(w.str().find(R"("total_size":15000})"), std::string::npos) << w.str();
}

}  // namespace
}  // namespace tavi::exam
