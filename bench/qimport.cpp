// qimport: the question importers on files at their limits, as the handlers run them (parse,
// check, write the JSON answer). Prints the time of each step, the answer's size and the
// process's peak memory above the input it was given. One format per run, so the peak is its own.
//
//   qimport excel     a workbook of 2,000 question rows (the template's columns)
//   qimport gift      a 5 MB GIFT file of 2,000 questions
//   qimport aiken     a 5 MB Aiken file of 2,000 questions
//   qimport moodle    a 30 MB Moodle XML file of 1,000 questions, 100 of them with a picture
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include <fmt/core.h>

#include "qimport/moodle.h"
#include "qimport/picture.h"
#include "qimport/qimport.h"
#include "sheet/write.h"

using namespace tavi;
using Clock = std::chrono::steady_clock;

namespace {

// Turns a steady_clock duration into fractional milliseconds.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Resident and peak resident memory of this process, in MB.
std::pair<double, double> memoryMB() {
  // Linux only. Values in /proc are in kB. stod skips the spaces after the colon and stops at "
  // kB", and dividing by 1024 gives MB. A missing line leaves its value at 0.
  std::ifstream f("/proc/self/status");
  std::string line;
  double rss = 0, hwm = 0;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) rss = std::stod(line.substr(6)) / 1024;
    if (line.starts_with("VmHWM:")) hwm = std::stod(line.substr(6)) / 1024;
  }
  return {rss, hwm};
}

// Appends random words until the text has at least `bytes` bytes, so it overshoots by at most one
// word and a space. The modulus 16 must match the table's size. The table includes "<", so the
// text carries a character that XML and HTML treat specially.
std::string words(std::mt19937& rng, size_t bytes) {
  static const char* w[] = {"bilangan", "hasil", "dari", "adalah", "jika", "maka", "nilai", "x", "<", "3", "dan",
                            "siswa", "menghitung", "luas", "persegi", "panjang"};
  std::string out;
  while (out.size() < bytes) {
    out += w[rng() % 16];
    out += ' ';
  }
  return out;
}

// Each of the 2,000 questions gets a stem of target/2000 − 120 bytes; the remaining 120 bytes
// cover the markup and four 20-byte answers. For a target of 5,000,000 that is 2,380 bytes per
// stem. The target must be at least 240,000, or the unsigned subtraction wraps.
std::string giftFile(std::mt19937& rng, size_t target) {
  // {{ and }} are fmt's escapes for literal braces. In GIFT, = marks the right answer, ~ a wrong
  // one, and ~%-50% a wrong answer weighted −50%.
  std::string out = "// bank soal\n$CATEGORY: $course$/top/Matematika\n\n";
  for (int i = 0; i < 2000; ++i) {
    size_t room = target / 2000 - 120;
    out += fmt::format("::Soal {}:: {} {{\n  ={}\n  ~{}\n  ~%-50%{}\n  ~{}\n}}\n\n", i, words(rng, room),
                       words(rng, 20), words(rng, 20), words(rng, 20), words(rng, 20));
  }
  return out;
}

// The same layout as the GIFT case, with 110 bytes left for markup. The key is B in every
// question.
std::string aikenFile(std::mt19937& rng, size_t target) {
  std::string out;
  for (int i = 0; i < 2000; ++i) {
    out += fmt::format("{}\nA. {}\nB. {}\nC. {}\nD. {}\nANSWER: B\n\n", words(rng, target / 2000 - 110),
                       words(rng, 20), words(rng, 20), words(rng, 20), words(rng, 20));
  }
  return out;
}

std::string moodleFile(std::mt19937& rng) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<quiz>\n";
  out += "<question type=\"category\"><category><text>$course$/top/IPA</text></category></question>\n";
  // 100 pictures of 210 KB (280 KB of base64): 28 MB; the rest is question text.
  for (int i = 0; i < 1000; ++i) {
    std::string files, img;
    if (i % 10 == 0) {
      // Every tenth question, 100 of the 1,000, gets a 210 KB picture. The picture starts with the
      // 8-byte header given and continues with random bytes. Base64 grows it by 4/3 to about 280
      // KB.
      std::string bytes = std::string("\x89PNG\r\n\x1A\n", 8);
      while (bytes.size() < 210 * 1024) bytes += static_cast<char>(rng());
      files = "<file name=\"gambar " + std::to_string(i) + ".png\" path=\"/\" encoding=\"base64\">" +
              qimport::Base64Encode(bytes) + "</file>";
      // The src writes the space as %20 while the file element's name holds a literal space. The
      // importer sees both spellings of the same file.
      img = "<img src=\"@@PLUGINFILE@@/gambar%20" + std::to_string(i) + ".png\" alt=\"Diagram\">";
    }
    // The doubled backslashes produce \(x^2\) in the file, and the CDATA sections keep the HTML
    // tags out of the XML parse.
    out += fmt::format(
        "<question type=\"multichoice\"><name><text>Soal {}</text></name>"
        "<questiontext format=\"html\"><text><![CDATA[<p>{} <b>penting</b> \\(x^2\\) {}</p>{}]]></text>{}</questiontext>"
        "<single>true</single>"
        "<answer fraction=\"100\" format=\"html\"><text><![CDATA[<p>{}</p>]]></text></answer>"
        "<answer fraction=\"0\" format=\"html\"><text><![CDATA[<p>{}</p>]]></text></answer>"
        "<answer fraction=\"0\" format=\"html\"><text><![CDATA[<p>{}</p>]]></text></answer>"
        "</question>\n",
        i, words(rng, 600), words(rng, 400), img, files, words(rng, 30), words(rng, 30), words(rng, 30));
  }
  out += "</quiz>\n";
  return out;
}

// The header row has 15 columns. Each data row puts its number in column 0 and 14 texts from
// column 1, one per remaining heading. The options E and F, the essay columns and the rubric are
// left empty.
std::string workbookFile(std::mt19937& rng) {
  sheet::Workbook wb(1'767'225'600'000);
  auto& s = wb.AddSheet("Soal");
  s.Texts(0, 0, {"No", "Tipe", "Mapel", "Kelas", "Teks soal", "Pilihan A", "Pilihan B", "Pilihan C", "Pilihan D",
                 "Pilihan E", "Pilihan F", "Kunci", "Skor maks (esai)", "Rubrik (esai)", "Kategori"});
  for (int i = 1; i <= 2000; ++i) {
    s.Number(i, 0, i);
    s.Texts(i, 1, {"PG", "Matematika", "IX-1", words(rng, 400), words(rng, 20), words(rng, 20), words(rng, 20),
                   words(rng, 20), "", "", "B", "", "", "Bab 1"});
  }
  auto bytes = wb.Bytes();
  if (!bytes) {
    fmt::print("workbook: {}\n", bytes.error().text());
    std::exit(1);
  }
  return *bytes;
}

}  // namespace

int main(int argc, char** argv) {
  // Any format other than excel, moodle or aiken builds a GIFT file.
  std::string format = argc > 1 ? argv[1] : "gift";
  // The fixed seed makes every run build the same file.
  std::mt19937 rng(7);
  // Text formats aim 100,000 bytes under the importer's limit, leaving room for the overshoot of
  // each words() call.
  std::string file = format == "excel"   ? workbookFile(rng)
                     : format == "moodle"  ? moodleFile(rng)
                     : format == "aiken" ? aikenFile(rng, qimport::MaxTextBytes - 100000)
                                         : giftFile(rng, qimport::MaxTextBytes - 100000);
  // Taken after the file is built, so the growth reported later is the parsing and the JSON, not
  // the input.
  auto [baseRss, baseHwm] = memoryMB();
  fmt::print("{}: file {:.2f} MB, resident before parsing {:.1f} MB\n", format, file.size() / 1048576.0, baseRss);

  auto t0 = Clock::now();
  std::string answer;
  size_t count = 0, ok = 0;
  if (format == "moodle") {
    auto items = qimport::ParseMoodle(file, "IPA", "IX-1", "");
    if (!items) {
      fmt::print("refused: {}\n", items.error().text());
      return 1;
    }
    auto t1 = Clock::now();
    JsonWriter w;
    qimport::WriteMoodleItems(w, *items);
    answer = w.take();
    auto t2 = Clock::now();
    count = items->size();
    // ok counts pictures here, not accepted questions.
    for (const auto& it : *items) ok += it.images.size();
    fmt::print("parse {:.0f} ms, JSON {:.0f} ms; {} questions, {} pictures\n", ms(t1 - t0), ms(t2 - t1), count, ok);
  } else {
    auto p = format == "excel"   ? qimport::ParseExcel(file)
             : format == "aiken" ? qimport::ParseAiken(file, "IPA", "IX-1", "")
                                 : qimport::ParseGIFT(file, "IPA", "IX-1", "");
    if (!p) {
      fmt::print("refused: {}\n", p.error().text());
      return 1;
    }
    auto t1 = Clock::now();
    JsonWriter w;
    qimport::WritePreview(w, *p);
    answer = w.take();
    auto t2 = Clock::now();
    fmt::print("parse and check {:.0f} ms, JSON {:.0f} ms; {} ready, {} refused\n", ms(t1 - t0), ms(t2 - t1), p->read,
               p->failed);
  }
  // The reported growth is the peak minus the resident size measured before parsing, since the
  // peak cannot be reset.
  auto [rss, hwm] = memoryMB();
  fmt::print("answer {:.2f} MB; peak resident {:.1f} MB ({:.1f} MB above the resident size with the file loaded)\n",
             answer.size() / 1048576.0, hwm, hwm - baseRss);
  return 0;
}
