// Moodle XML exports: the supported types with their HTML turned into the bank's markup, the
// pictures as checked data URIs with placeholders, every per-question problem attached to its
// question, and documents that are refused whole (entity tricks, broken XML, too many questions).
#include "qimport/moodle.h"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "fixture.h"
#include "qimport/picture.h"

namespace tavi::qimport {
namespace {

// Base64 picture text that the parser accepts. It is reused as file content and inside data URIs.
const std::string png =
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEUlEQVR4nGP4z8AARAxg8j8AG/ID/fPnS7EAAAAASUVORK5CYII=";
// The message every document refused as a whole must carry, apart from the size and count limits.
const std::string invalid =
    "File ini bukan Moodle XML yang valid. Ekspor ulang dari Moodle: Bank soal → Ekspor → format Moodle XML.";

std::string quiz(const std::string& questions) { return "<?xml version=\"1.0\"?>\n<quiz>" + questions + "</quiz>"; }

// The HTML goes inside CDATA so its tags reach the parser as text. Attached files sit in
// questiontext after the text element.
std::string essay(const std::string& html, const std::string& files = "") {
  return "<question type=\"essay\"><questiontext format=\"html\"><text><![CDATA[" + html + "]]></text>" + files +
         "</questiontext></question>";
}

// Same " / " separator as errorsOf, so error lists compare as one string.
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " / ") + s;
  return out;
}

TEST(MoodleTest, FixtureFile) {
  // The empty last argument keeps each question's category from the file itself.
  auto items = ParseMoodle(fixture("moodle.xml"), "Matematika", "IX-1", "");
  ASSERT_TRUE(items) << items.error().text();
  ASSERT_EQ(items->size(), 7u);
  const auto& it = *items;
  for (size_t i = 0; i < it.size(); ++i) {
    // Rows are numbered from 1 in file order, including the two items that only carry errors.
    EXPECT_EQ(it[i].item.row, static_cast<int64_t>(i) + 1);
    EXPECT_EQ(it[i].item.question.format, "rich");
    EXPECT_EQ(it[i].item.question.subject, "Matematika");
    EXPECT_EQ(it[i].item.question.className, "IX-1");
    EXPECT_EQ(it[i].item.question.category, "Matematika");
  }
  const auto& q1 = it[0].item.question;
  EXPECT_EQ(q1.type, "single_choice");
  // The picture is replaced by a placeholder whose number, @0, indexes the images list.
  EXPECT_EQ(q1.body, "Perhatikan gambar ![Persegi ABCD](gambar:@0). Nilai $x^2$ 2 adalah **berapa**?");
  EXPECT_EQ(optionsOf(q1), "4+ 8");
  ASSERT_EQ(it[0].images.size(), 1u);
  EXPECT_EQ(it[0].images[0], "data:image/png;base64," + png);
  EXPECT_TRUE(it[0].item.errors.empty()) << joined(it[0].item.errors);

  EXPECT_EQ(it[1].item.question.type, "multiple_choice");
  EXPECT_EQ(optionsOf(it[1].item.question), "2+ 3");
  EXPECT_EQ(it[2].item.question.type, "true_false");
  EXPECT_EQ(it[2].item.question.body, "Air mendidih pada 100 °C.");
  EXPECT_EQ(optionsOf(it[2].item.question), "Benar+ Salah");
  EXPECT_EQ(it[3].item.question.type, "short_answer");
  EXPECT_EQ(answersOf(it[3].item.question), "Tokyo");
  EXPECT_FALSE(it[3].item.question.ignoreCase);
  EXPECT_EQ(it[4].item.question.type, "essay");
  EXPECT_EQ(it[4].item.question.body, "Jelaskan $$a^2+b^2=c^2$$");
  EXPECT_EQ(it[4].item.question.maxScore, 20);
  EXPECT_EQ(it[4].item.question.rubric, "Sebut teorema\nPythagoras");
  // A description item is kept with an error instead of being dropped, so the row numbering stays
  // intact.
  EXPECT_EQ(joined(it[5].item.errors), "Ini teks keterangan (description), bukan soal; dilewati.");
  EXPECT_EQ(joined(it[6].item.errors), "Soal tipe menjodohkan belum didukung.");

  // The items check like any other import; a given category replaces the file's own.
  std::vector<Item> plain;
  for (const auto& m : *items) plain.push_back(m.item);
  // Of the seven items, five are counted as read.
  auto checked = CheckItems(plain);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->read, 5);
  // A non-empty fourth argument replaces the file's category on every question.
  auto recat = ParseMoodle(fixture("moodle.xml"), "Matematika", "", "Ulangan");
  ASSERT_TRUE(recat);
  EXPECT_EQ((*recat)[0].item.question.category, "Ulangan");
}

TEST(MoodleTest, HtmlToRichMarkup) {
  struct Case {
    std::string html, rich;
  };
  // A superscript with a space stays plain. Nested bold collapses. Trailing spaces move outside
  // the emphasis. Markup characters are escaped. \( \) and \[ \] become $ and $$. Line breaks
  // inside a formula are dropped. Bare < and > are kept. Comments vanish with any tags inside
  // them. A quoted > does not end a tag.
  const std::vector<Case> cases = {
      {"<p>Ini <b>kata</b> penting</p>", "Ini **kata** penting"},
      {"x<sup>2</sup> dan H<sub>2</sub>O", "x^2^ dan H~2~O"},
      {"<sup>dua kata</sup>", "dua kata"},
      {"<b><strong>tebal</strong></b>", "**tebal**"},
      {"<i>miring </i>lalu", "*miring* lalu"},
      {"2*3 = 6 dan a_b | c ~ d ^ e $5", "2\\*3 = 6 dan a\\_b \\| c \\~ d \\^ e \\$5"},
      {"Nilai \\(a$b\\) dan \\[\\frac{1}{2}\\]", "Nilai $a\\$b$ dan $$\\frac{1}{2}$$"},
      {"\\(x &lt; 1<br>\\)", "$x < 1$"},
      {"<table><tr><th>A</th><th>B</th></tr><tr><td>1</td><td>2</td></tr></table>", "| A | B |\n|---|---|\n| 1 | 2 |"},
      {"<ol><li>satu</li><li>dua</li></ol><ul><li>a</li></ul>", "1. satu\n2. dua\n- a"},
      {"Jika x < 3 dan y > 2", "Jika x < 3 dan y > 2"},
      {"<p>a</p><!-- catatan <b> --><p>b</p>", "a\nb"},
      {"&amp;#0; &#0; &#xD800; &#x110000; &#65; &bogus;", "&#0; \xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD A &bogus;"},
      {"<span style=\"a>b\">teks</span>", "teks"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> images, errors;
    // The empty map means no files are attached. None of these texts may produce an error.
    EXPECT_EQ(MoodleToRich(c.html, "html", {}, images, errors), c.rich) << c.html;
    EXPECT_TRUE(errors.empty()) << c.html;
  }
  std::vector<std::string> images, errors;
  // Plain text is only escaped, with its newline kept.
  EXPECT_EQ(MoodleToRich("a *b*\nc", "plain_text", {}, images, errors), "a \\*b\\*\nc");
  // Non-breaking and repeated spaces collapse, the empty paragraph disappears, and paragraph, div
  // and br boundaries become newlines.
  EXPECT_EQ(MoodleToText("<p>Satu&nbsp; dua</p><p></p><div>tiga<br/>empat</div>", "html"), "Satu dua\ntiga\nempat");
  EXPECT_EQ(MoodleToText("<b>tetap</b>", "plain_text"), "<b>tetap</b>");
}

TEST(MoodleTest, Pictures) {
  // SVG is a real picture format, but it must still be refused.
  const std::string svg = Base64Encode("<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  auto file = [](const std::string& name, const std::string& content) {
    return "<file name=\"" + name + "\" encoding=\"base64\">" + content + "</file>";
  };
  struct Case {
    std::string name, html, files, errors;
    size_t images;
  };
  const std::vector<Case> cases = {
      {"missing file", "<img src=\"@@PLUGINFILE@@/tidak.png\">", "", "Gambar tidak.png tidak ada di dalam file.", 0},
      {"broken base64", "<img src=\"@@PLUGINFILE@@/a.png\">", file("a.png", "!!!"), "Gambar a.png rusak di dalam file.", 0},
      {"not a picture", "<img src=\"@@PLUGINFILE@@/a.txt\">", file("a.txt", Base64Encode("halo")),
       "File a.txt bukan gambar.", 0},
      {"svg", "<img src=\"@@PLUGINFILE@@/a.svg\">", file("a.svg", svg),
       "Gambar a.svg bukan JPEG, PNG, GIF, atau WebP. Simpan ulang sebagai PNG atau JPEG.", 0},
      {"data uri", "<img alt='x' src=\"data:image/png;base64," + png + "\">", "", "", 1},
      {"data uri svg", "<img src=\"data:image/svg+xml;base64," + svg + "\">", "",
       "Gambar yang tertanam di soal ini bukan JPEG, PNG, GIF, atau WebP.", 0},
      {"internet", "<img src=\"https://guru@cdn.sekolah.sch.id:8443/a.png\">", "",
       "Gambar soal ini diambil dari internet (cdn.sekolah.sch.id), bukan dari file. Di Moodle, unggah gambarnya "
       "langsung ke soal, lalu ekspor ulang.",
       0},
      // data-src is an attribute of its own: the picture has no src at all.
      {"data-src", "<img data-src=\"@@PLUGINFILE@@/a.png\">", file("a.png", png),
       "Gambar soal ini tidak bisa dibaca dari file. Di Moodle, unggah ulang gambarnya ke soal, lalu ekspor ulang.", 0},
      {"data-src beside src", "<img data-src=\"https://x.org/a.png\" src=\"@@PLUGINFILE@@/a.png\">", file("a.png", png),
       "", 1},
  };
  for (const auto& c : cases) {
    // Picture problems stay on the question. The document itself is still accepted.
    auto items = ParseMoodle(quiz(essay(c.html, c.files)), "IPA", "", "");
    ASSERT_TRUE(items) << c.name << ": " << items.error().text();
    EXPECT_EQ(joined((*items)[0].item.errors), c.errors) << c.name;
    EXPECT_EQ((*items)[0].images.size(), c.images) << c.name;
  }

  // The largest picture accepted is 10 MB decoded; one byte more is refused, named.
  std::string big = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(MaxPictureBytes - 8, 'x');
  std::string uri;
  EXPECT_EQ(DataImage(Base64Encode(big), uri), PictureError::None);
  EXPECT_EQ(DataImage(Base64Encode(big + "x"), uri), PictureError::TooLarge);
}

// 25 distinct files, then p0 again, then a thousand references to a file that does not exist.
TEST(MoodleTest, PicturesPerQuestionAreBounded) {
  auto file = [](int i) {
    // Distinct pictures: the same PNG with a different trailing byte each.
    std::string bytes = std::string("\x89PNG\r\n\x1A\n", 8) + std::to_string(i);
    return "<file name=\"p" + std::to_string(i) + ".png\" encoding=\"base64\">" + Base64Encode(bytes) + "</file>";
  };
  std::string html, files;
  for (int i = 0; i < 25; ++i) {
    html += "<img src=\"@@PLUGINFILE@@/p" + std::to_string(i) + ".png\">";
    files += file(i);
  }
  // The same file twice is one picture; a missing one shown a thousand times is one problem.
  html += "<img src=\"@@PLUGINFILE@@/p0.png\">";
  for (int i = 0; i < 1000; ++i) html += "<img src=\"@@PLUGINFILE@@/hilang.png\">";
  auto items = ParseMoodle(quiz(essay(html, files)), "IPA", "", "");
  ASSERT_TRUE(items) << items.error().text();
  const auto& it = (*items)[0];
  // The list stops at 20 pictures, so p20 to p24 are left out and the repeated p0 adds nothing.
  EXPECT_EQ(it.images.size(), 20u);
  EXPECT_EQ(joined(it.item.errors),
            "Gambar di dalam teks terlalu banyak (maks. 20 per soal). / Gambar hilang.png tidak ada di dalam file.");
  // After the placeholder for p19, the body shows only the reused @0. The pictures past the cap
  // and the missing file leave no placeholder.
  EXPECT_TRUE(it.item.question.body.ends_with("![gambar](gambar:@19)![gambar](gambar:@0)"));
}

// Texts made to cost the reader the square of their size: each is read in one pass.
TEST(MoodleTest, HostileHtmlIsReadInOnePass) {
  // Two hundred thousand unclosed attribute quotes, unclosed bold tags and unmatched formula
  // openers. Each would be slow to read if every opener rescanned the rest.
  std::string openQuotes, nested, formulas;
  for (int i = 0; i < 200000; ++i) openQuotes += "<a x=\"";
  for (int i = 0; i < 200000; ++i) nested += "<b>";
  nested += std::string(1000000, 'x');
  for (int i = 0; i < 200000; ++i) formulas += "$$a$$ \\( ";
  formulas += "\\)";
  // Two million ampersands and a million '<' characters stress entity and tag scanning.
  const std::vector<std::string> texts = {openQuotes, nested, formulas, std::string(2000000, '&'),
                                          std::string(1000000, '<') + "!"};
  for (const auto& t : texts) {
    std::vector<std::string> images, errors;
    (void)MoodleToRich(t, "html", {}, images, errors);
    (void)MoodleToText(t, "html");
  }
}

TEST(MoodleTest, Categories) {
  struct Case {
    std::string path, category;
  };
  // The $course$ or $system$ prefix and a leading top segment are removed, spaces are trimmed and
  // collapsed, and the result is cut to 100 characters. A top elsewhere in the name is kept.
  const std::vector<Case> cases = {
      {"$course$/top/Matematika", "Matematika"},
      {"$system$/top/IPA/Bab 1", "IPA/Bab 1"},
      {"top", ""},
      {"  top/ Bab   2  ", "Bab 2"},
      {"$course$/Tanpa top", "Tanpa top"},
      {std::string(150, 'k'), std::string(100, 'k')},
  };
  for (const auto& c : cases) EXPECT_EQ(MoodleCategory(c.path), c.category) << c.path;
}

TEST(MoodleTest, RefusedDocuments) {
  // Each entity repeats the one before it eight times, so &d; would expand to 8 × 8 × 8 × 16 =
  // 8192 characters. The document is still refused.
  std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE quiz [<!ENTITY a \"hahahahahahahaha\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;\">]><quiz>" +
      essay("&d;") + "</quiz>";
  std::string external = "<?xml version=\"1.0\"?><!DOCTYPE quiz [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><quiz>" +
                         essay("") + "<question type=\"essay\"><questiontext><text>&x;</text></questiontext></question></quiz>";
  std::string many;
  for (int i = 0; i < 2001; ++i) many += essay("Soal");
  // A hundred nested, unclosed elements.
  std::string deep = "<quiz>";
  for (int i = 0; i < 100; ++i) deep += "<a>";
  struct Case {
    std::string name, doc, message;
  };
  const std::vector<Case> cases = {
      {"entity expansion", laughs, invalid},
      {"external entity", external, invalid},
      {"not well-formed", "<quiz><question type=\"essay\"></quiz>", invalid},
      {"not xml", "Soal {=a}", invalid},
      {"too deep", deep, invalid},
      {"too large", quiz(essay("x") + std::string(MaxMoodleBytes, ' ')), invalid},
      {"too many", quiz(many), "Soal terlalu banyak (maks. 2000 per file). Bagi menjadi beberapa file."},
      {"only categories", quiz("<question type=\"category\"><category><text>top/A</text></category></question>"),
       "Tidak ada soal di file ini."},
  };
  // Every refusal is an ErrFormat carrying the user-facing text.
  for (const auto& c : cases) {
    auto items = ParseMoodle(c.doc, "IPA", "", "");
    ASSERT_FALSE(items) << c.name;
    EXPECT_TRUE(Is(items.error(), ErrFormat)) << c.name;
    EXPECT_EQ(items.error().text(), c.message) << c.name;
  }
  // Exactly 2000 questions are read.
  std::string full;
  // 2000 questions, the limit itself, are accepted, one short of the refused case above.
  for (int i = 0; i < 2000; ++i) full += essay("Soal");
  auto ok = ParseMoodle(quiz(full), "IPA", "", "");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2000u);
}

// References XML itself forbids cost the character, not the document.
TEST(MoodleTest, ForbiddenCharacterReferencesBecomeReplacementCharacters) {
  // NUL, a surrogate, a code point above U+10FFFF, a control character and an oversized number
  // each become U+FFFD. &#65; and the euro sign decode normally.
  auto items = ParseMoodle(quiz("<question type=\"essay\"><questiontext format=\"html\"><text>a&#0;b&#xD800;c&#x110000;"
                                "d&#1;e&#65;&#x20AC;&#99999999999999;</text></questiontext></question>"),
                           "IPA", "", "");
  ASSERT_TRUE(items) << items.error().text();
  EXPECT_EQ((*items)[0].item.question.body, "a\uFFFDb\uFFFDc\uFFFDd\uFFFDeA€\uFFFD");
}

TEST(MoodleTest, WindowsCodePageDeclared) {
  // The declared windows-1252 bytes for é and the curly quotes must come out as UTF-8.
  std::string doc = "<?xml version=\"1.0\" encoding=\"windows-1252\"?><quiz>" + essay("Caf\xE9 \x93kutip\x94") + "</quiz>";
  auto items = ParseMoodle(doc, "IPA", "", "");
  ASSERT_TRUE(items) << items.error().text();
  EXPECT_EQ((*items)[0].item.question.body, "Café “kutip”");
}

}  // namespace
}  // namespace tavi::qimport
