// Aiken and GIFT files as teachers bring them (a byte-order mark, CRLF, the Windows code page,
// comments, weights), each question either ready or refused with its reason, and the file-level
// refusals that keep a hostile or mistaken upload from costing more than its size.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "fixture.h"
#include "qimport/qimport.h"
#include "question/question.h"
#include "support/db_test.h"

namespace tavi::qimport {
namespace {

struct Expect {
  bool ok;
  std::string type;
  std::string body;
  std::string options;  // optionsOf, or answersOf for short answers
  std::string error;
};

// Checks a whole preview against the expected rows in order. An empty type, body or options in an
// Expect skips that field, but the error text is always compared. The check ends by confirming
// that the preview's read and failed counts agree with the rows' own ok flags.
void expectRows(const Preview& p, const std::vector<Expect>& want) {
  ASSERT_EQ(p.rows.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const Row& r = p.rows[i];
    const Expect& w = want[i];
    SCOPED_TRACE(fmt::format("row {}", i + 1));
    // Row numbers must run 1, 2, 3… in file order, so a parser that drops, merges or reorders a
    // question fails here rather than in a later field.
    EXPECT_EQ(r.row, static_cast<int64_t>(i) + 1);
    // Streaming the row's errors into the failure message shows why a row expected to be ready was
    // refused.
    EXPECT_EQ(r.ok, w.ok) << errorsOf(r);
    EXPECT_EQ(errorsOf(r), w.error);
    if (!w.type.empty()) {
      EXPECT_EQ(r.question.type, w.type);
    }
    if (!w.body.empty()) {
      EXPECT_EQ(r.question.body, w.body);
    }
    // Short-answer questions keep their accepted answers apart from options, so answersOf is
    // compared for them and optionsOf for every other type.
    if (!w.options.empty()) {
      EXPECT_EQ(r.question.type == question::TypeShort ? answersOf(r.question) : optionsOf(r.question), w.options);
    }
  }
  // Each ok flag adds 0 or 1, so read is the number of ready rows and failed must be the rest.
  // With the Aiken fixture's six rows, that is 3 read and 3 failed.
  int64_t read = 0;
  for (const auto& r : p.rows) read += r.ok;
  EXPECT_EQ(p.read, read);
  EXPECT_EQ(p.failed, static_cast<int64_t>(p.rows.size()) - read);
}

TEST(AikenTest, FixtureFile) {
  auto p = ParseAiken(fixture("aiken.txt"), "IPS", "IX-1", "");
  ASSERT_TRUE(p) << p.error().text();
  // Refused rows still carry the stem and options that were read. A missing ANSWER line is
  // reported with the line where that question began, such as 17 for the fourth question.
  expectRows(*p, {
      {true, "single_choice", "Ibu kota Indonesia adalah", "Jakarta+ Bandung Surabaya", ""},
      {true, "single_choice", "Hasil 2 + 3 adalah", "4 5+", ""},
      // A letter and a point directly followed by text is part of the stem.
      {true, "single_choice", "A.Kalimat ini bagian dari soal", "satu dua+", ""},
      {false, "", "Soal tanpa baris jawaban", "satu dua", "Baris ANSWER tidak ada (soal mulai baris 17)."},
      {false, "", "Soal berikutnya", "x y", "ANSWER: C tidak cocok dengan huruf pilihan mana pun."},
      {false, "", "Soal terakhir", "ya tidak", "Baris ANSWER tidak ada (soal mulai baris 25)."},
  });
  // The subject and class passed to ParseAiken are set on the parsed questions, checked here on
  // the first row.
  EXPECT_EQ(p->rows[0].question.subject, "IPS");
  EXPECT_EQ(p->rows[0].question.className, "IX-1");
}

// Each small file holds exactly one question, so each must yield a single row.
TEST(AikenTest, SmallCases) {
  struct Case {
    std::string file;
    Expect want;
  };
  // The cases are: options are required; an ANSWER naming two letters matches no single option; a
  // stem may span lines and ANSWER:a needs no space or capital; and a line shaped like an option
  // is the stem when no stem has come before it.
  const std::vector<Case> cases = {
      {"Soal\nANSWER: A\n", {false, "", "Soal", "", "Soal tanpa pilihan jawaban (A. …, B. …)."}},
      {"Soal\nA. a\nB. b\nANSWER: B, C\n", {false, "", "", "", "ANSWER: B, C tidak cocok dengan huruf pilihan mana pun."}},
      {"Baris satu\nbaris dua\nA. a\nB. b\nANSWER:a\n", {true, "", "Baris satu\nbaris dua", "a+ b", ""}},
      // An option-like line before any stem is the stem.
      {"A. bukan pilihan\nB. pilihan\nC. lain\nANSWER: C\n", {true, "", "A. bukan pilihan", "pilihan lain+", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The class is left empty; only the subject is given.
    auto p = ParseAiken(c.file, "IPS", "", "");
    ASSERT_TRUE(p) << p.error().text();
    expectRows(*p, {c.want});
  }
}

// These inputs refuse the whole file with an error instead of returning a preview of rows.
TEST(AikenTest, FileLevelRefusals) {
  std::string many;
  // 2001 complete questions, one more than the 2000 named in the message, so the count limit
  // rather than any single question refuses the file.
  for (int i = 0; i < 2001; ++i) many += "Soal\nA. a\nB. b\nANSWER: A\n\n";
  struct Case {
    std::string name, file, message;
  };
  // The long line is "Soal " plus MaxLineBytes characters, so it exceeds MaxLineBytes by the
  // prefix. The binary input begins with a zip-style signature and NUL bytes. The size case is one
  // byte over MaxTextBytes.
  const std::vector<Case> cases = {
      {"too many", many, "Soal terlalu banyak (maks. 2000 per file). Bagi menjadi beberapa file."},
      {"long line", "Soal " + std::string(MaxLineBytes, 'x') + "\nA. a\n", "Ada baris yang terlalu panjang di file ini."},
      {"binary", std::string("PK\x03\x04\x00\x00", 6), "File ini bukan teks UTF-8. Simpan ulang file .txt dengan encoding UTF-8."},
      {"over 5 MB", std::string(MaxTextBytes + 1, '\n'), "Ukuran file maksimal 5 MB."},
  };
  for (const auto& c : cases) {
    auto p = ParseAiken(c.file, "IPS", "", "");
    ASSERT_FALSE(p) << c.name;
    // Every file-level refusal is of kind ErrFormat, not only matched by its text.
    EXPECT_TRUE(Is(p.error(), ErrFormat)) << c.name;
    EXPECT_EQ(p.error().text(), c.message) << c.name;
  }
  // Exactly 5 MB is still read.
  EXPECT_TRUE(ParseAiken(std::string(MaxTextBytes, '\n'), "IPS", "", ""));
}

// ReadTextFile turns the bytes teachers save into UTF-8. Its second argument is the message
// returned when the bytes are not text in any accepted encoding.
TEST(TextFileTest, EncodingsTeachersSave) {
  const std::string notText = "bukan teks";
  struct Case {
    std::string name, in, out;
  };
  // A UTF-8 byte-order mark is dropped. Windows-1252 bytes, including its curly quotes and euro
  // sign, become their UTF-8 characters. UTF-16 in either byte order is recognized by its mark,
  // and a surrogate pair must come out as one four-byte UTF-8 character.
  const std::vector<Case> cases = {
      {"utf-8 with mark", "\xEF\xBB\xBF" "Café", "Café"},
      {"windows-1252", "Caf\xE9 \x93kutip\x94 \x80", "Café “kutip” €"},
      {"utf-16le with mark", std::string("\xFF\xFE" "A\0\xE9\0", 6), "Aé"},
      {"utf-16be with mark", std::string("\xFE\xFF\0A\xD8\x3D\xDE\x00", 8), "A\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    auto t = ReadTextFile(c.in, notText);
    ASSERT_TRUE(t) << c.name;
    EXPECT_EQ(*t, c.out) << c.name;
  }
  // These are refused: a NUL byte inside text, a byte that Windows-1252 leaves undefined, and
  // UTF-16 ending in a lone surrogate.
  for (std::string bad : {std::string("a\0b", 3), std::string("\x81 undefined in 1252"),
                          std::string("\xFF\xFE\x00\xD8", 4) /* lone surrogate */}) {
    auto t = ReadTextFile(bad, notText);
    ASSERT_FALSE(t);
    // On refusal the error text is exactly the caller's message, unchanged.
    EXPECT_EQ(t.error().text(), notText);
  }
}

TEST(GiftTest, FixtureFile) {
  auto p = ParseGIFT(fixture("gift.txt"), "IPS", "", "");
  ASSERT_TRUE(p) << p.error().text();
  // GIFT rows are refused per question like Aiken ones. A refused row still reports its type when
  // the answer part was recognized, such as the short answer whose every answer weighs 0% or less.
  expectRows(*p, {
      {true, "short_answer", "Ibu kota negara Indonesia adalah _____.", "Jakarta|DKI Jakarta", ""},
      {true, "single_choice", "Kota terbesar di Jawa Barat?", "Bandung+ Bogor Bekasi", ""},
      {true, "multiple_choice", "Manakah bilangan prima?", "2+ 3+ 4", ""},
      {true, "true_false", "Matahari terbit di timur.", "Benar+ Salah", ""},
      {true, "true_false", "Bumi itu datar.", "Benar Salah+", ""},
      {true, "essay", "Jelaskan proses fotosintesis.", "", ""},
      // A choice weighted 0% is a known wrong answer, never an accepted one.
      {true, "short_answer", "Ibu kota Jawa Barat", "Bandung", ""},
      {false, "short_answer", "", "",
       "Tidak ada jawaban yang benar: setiap jawaban isian berbobot 0% atau kurang."},
      // Only real tags are removed: the comparison signs stay.
      {true, "single_choice", "Jika x < 3 dan y > 2, nilai x {bulat} dapat berupa 2 = dua.", "benar+ salah", ""},
      {false, "", "Berapa 2 + 2?", "", "Soal numerik ({#…}) belum didukung."},
      {false, "", "Pasangkan.", "", "Soal menjodohkan (… -> …) belum didukung."},
      {false, "", "Soal tanpa jawaban sama sekali.", "", "Bagian jawaban {…} tidak ada."},
      {false, "", "Tebak", "", "Kurung kurawal penutup } tidak ada."},
  });
  // The index is zero-based, so row 5 is the essay.
  EXPECT_EQ(p->rows[5].question.maxScore, 10);
  // The category argument is empty here, and every row's category stays empty.
  for (const auto& r : p->rows) {
    EXPECT_EQ(r.question.category, "");
  }
}

// ParseGIFTQuestion parses one block on its own. It fills err with the refusal text and leaves it
// empty on success.
TEST(GiftTest, SmallCases) {
  struct Case {
    std::string block;
    std::string type, body, options, error;
  };
  // The cases are: T and FALSE as true/false shorthand; feedback after # dropped; a ::title:: with
  // an escaped colon removed; positive percentage weights marking several correct choices; = with
  // a weight staying single choice; escaped = and #; an answer part inside the sentence becoming a
  // _____ blank; HTML tags stripped and entities decoded; choices without = or ~ refused; only the
  // first answer part parsed; and \( \) or \[ \] maths turned into $ and $$ with braces unescaped.
  const std::vector<Case> cases = {
      {"Q {T}", "true_false", "Q", "Benar+ Salah", ""},
      {"Q {FALSE}", "true_false", "Q", "Benar Salah+", ""},
      {"Q {TRUE#betul sekali}", "true_false", "Q", "Benar+ Salah", ""},
      {"::judul \\: dengan titik dua:: Q {~a =b}", "single_choice", "Q", "a b+", ""},
      {"Q {~%33.33333%a ~%33.33333%b ~%-100%c ~%0.0%d}", "multiple_choice", "Q", "a+ b+ c d", ""},
      {"Q {=%50%a ~b}", "single_choice", "Q", "a+ b", ""},
      {"Q {=a\\=b ~c\\#d#feedback}", "single_choice", "Q", "a=b+ c#d", ""},
      {"Ibu kota {=Jakarta}, bukan?", "short_answer", "Ibu kota _____, bukan?", "Jakarta", ""},
      {"Ibu kota {=Jakarta} adalah kota", "short_answer", "Ibu kota _____ adalah kota", "Jakarta", ""},
      {"[html]<p>Rumus &lt;b&gt; dan <i>miring</i></p>{}", "essay", "Rumus <b> dan miring", "", ""},
      {"Q {a =b}", "", "Q", "", "Bagian jawaban tidak dikenali: setiap pilihan harus diawali = atau ~."},
      {"Q {=satu} dan {=dua}", "short_answer", "Q _____ dan {=dua}", "satu", ""},
      {"Nilai \\(a$b\\) dan \\[\\frac\\{1\\}\\{2\\}\\] {}", "essay", "Nilai $a\\$b$ dan $$\\frac{1}{2}$$", "", ""},
      {"Q {=\\(x^2\\) ~\\(x\\)}", "single_choice", "Q", "$x^2$+ $x$", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    std::string err;
    // A question is returned even when err is set, so its type, body and options are compared in
    // both cases.
    auto q = ParseGIFTQuestion(c.block, err);
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(q.type, c.type);
    EXPECT_EQ(q.body, c.body);
    EXPECT_EQ(q.type == question::TypeShort ? answersOf(q) : optionsOf(q), c.options);
  }
}

TEST(GiftTest, BlocksStopAtTheLimit) {
  std::string many;
  // 2001 blocks, each separated by a blank line, exceed the 2000-question limit by one.
  for (int i = 0; i < 2001; ++i) many += "Q {}\n\n";
  auto p = ParseGIFT(many, "IPS", "", "");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "Soal terlalu banyak (maks. 2000 per file). Bagi menjadi beberapa file.");
  // Blank lines alone make no block however many there are.
  auto blanks = GiftBlocks(std::string(1000000, '\n') + "Q {}");
  ASSERT_TRUE(blanks);
  EXPECT_EQ(blanks->size(), 1u);
  // Spaces alone, one byte over MaxTextBytes, are refused for size before anything else is read.
  auto over = ParseGIFT(std::string(MaxTextBytes + 1, ' '), "IPS", "", "");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "Ukuran file maksimal 5 MB.");
  auto binary = ParseGIFT(std::string("\x00\x01", 2), "IPS", "", "");
  ASSERT_FALSE(binary);
  // The GIFT wording differs from Aiken's by leaving out ".txt".
  EXPECT_EQ(binary.error().text(), "File ini bukan teks UTF-8. Simpan ulang dengan encoding UTF-8.");
}

TEST(GiftTest, CategoryReplacesEveryRow) {
  // "R" has no answer part but still forms a second row, and the category is set on both rows,
  // ready or not.
  auto p = ParseGIFT("Q {}\n\nR", "IPS", "IX", "Bab 1");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->rows.size(), 2u);
  for (const auto& r : p->rows) {
    EXPECT_EQ(r.question.category, "Bab 1");
  }
  // ImportCategory refuses more than 100 characters. It trims the ends and collapses inner runs of
  // spaces to one.
  auto tooLong = ImportCategory(std::string(101, 'x'));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().text(), "Kategori terlalu panjang (maks. 100 karakter).");
  EXPECT_EQ(*ImportCategory("  Bab   2 "), "Bab 2");
}

// The ready rows are what the panel sends to the bank's batch create: they store as they are.
class ImportStoreTest : public testing::DbTest {};

TEST_F(ImportStoreTest, ReadyRowsStore) {
  for (const auto& [name, parsed] : {std::pair{"aiken", ParseAiken(fixture("aiken.txt"), "IPS", "", "Bab 1")},
                                     std::pair{"gift", ParseGIFT(fixture("gift.txt"), "IPS", "", "Bab 1")}}) {
    ASSERT_TRUE(parsed) << name;
    std::vector<question::QuestionInput> ready;
    for (const auto& r : parsed->rows) {
      if (r.ok) ready.push_back(r.question);
    }
    // Only the ready rows are sent. The last argument ends up as the creation time, as the media
    // tests also show for SaveImage.
    auto ids = question::CreateQuestions(*db_, "guru1", ready, 1000);
    ASSERT_TRUE(ids) << name << ": " << ids.error().text();
    // One id comes back per stored question, and that count must equal the preview's read count.
    EXPECT_EQ(static_cast<int64_t>(ids->size()), parsed->read) << name;
  }
  // The Aiken fixture has 3 ready rows and the GIFT fixture has 8; all of them get the category
  // passed at import.
  EXPECT_EQ(count("SELECT COUNT(*) FROM questions WHERE category = 'Bab 1'"), 3 + 8);
  // Of all the stored rows, exactly one has the key holding only "Bandung". The choice weighted 0%
  // in that question is kept out of the key.
  EXPECT_EQ(count("SELECT COUNT(*) FROM questions WHERE answer_key = '[\"Bandung\"]'"), 1);
}

}  // namespace
}  // namespace tavi::qimport
