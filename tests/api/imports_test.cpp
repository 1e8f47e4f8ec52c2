// Question imports through the API: the previews of Aiken and GIFT files with the request's
// subject, class and category, the items of a Moodle XML export with their pictures, the check of
// items, and the answers for refused files (oversized at any size, not text, not Moodle XML).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "support/api_server.h"
#include "support/paths.h"

namespace tavi::testing {
namespace {

// Reads a fixture file whole in binary mode, so the bytes reach the server unchanged.
std::string fixture(const std::string& name) {
  std::ifstream f(std::string(TAVI_SOURCE_DIR) + "/tests/qimport/fixtures/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class ImportsApi : public ::testing::Test {
 protected:
  // Only the guru account has a token prepared. The proktor account is used to check that
  // non-teachers are refused.
  void SetUp() override {
    api.AddStaff("bu.ani", "rahasia1", "guru");
    api.AddStaff("pak.joko", "rahasia2", "proktor");
    ani = api.StaffToken("bu.ani", "rahasia1");
  }
  // Requests use the teacher's token unless another token is passed.
  HttpResponse post(const std::string& path, std::string_view body, const std::string& token = "") {
    return api.Client().Request("POST", path, body, Bearer(token.empty() ? ani : token));
  }
  static boost::json::value json(const HttpResponse& r) { return boost::json::parse(r.body); }
  static std::string code(const HttpResponse& r) { return std::string(json(r).at("error").at("code").as_string()); }
  static std::string message(const HttpResponse& r) {
    return std::string(json(r).at("error").at("message").as_string());
  }

  ApiServer api;
  std::string ani;
};

TEST_F(ImportsApi, AikenAndGiftPreviews) {
  // The category decodes to "Bab  1" with two spaces and comes back as "Bab 1", so inner
  // whitespace is collapsed.
  auto aiken = post("/api/panel/guru/import/aiken?subject=IPS&class=IX-1&category=Bab%20%201", fixture("aiken.txt"));
  ASSERT_EQ(aiken.status, 200) << aiken.body;
  auto a = json(aiken).as_object();
  // "read" counts the rows that passed and "failed" the rows that did not. Here there are 3 of
  // each, and row index 3 is the first failed one.
  EXPECT_EQ(a.at("read").as_int64(), 3);
  EXPECT_EQ(a.at("failed").as_int64(), 3);
  const auto& first = a.at("rows").as_array()[0].as_object();
  EXPECT_EQ(first.at("row").as_int64(), 1);
  EXPECT_TRUE(first.at("ok").as_bool());
  EXPECT_TRUE(first.at("errors").as_array().empty());
  const auto& q = first.at("question").as_object();
  EXPECT_EQ(q.at("subject").as_string(), "IPS");
  EXPECT_EQ(q.at("class_name").as_string(), "IX-1");
  EXPECT_EQ(q.at("category").as_string(), "Bab 1");
  EXPECT_EQ(q.at("options").as_array().size(), 3u);
  // A failed row carries its reason and the category too.
  const auto& failed = a.at("rows").as_array()[3].as_object();
  // The reason names the line where the broken question starts, so a teacher can find it in the
  // file.
  EXPECT_EQ(failed.at("errors").as_array()[0].as_string(), "Baris ANSWER tidak ada (soal mulai baris 17).");
  EXPECT_EQ(failed.at("question").at("category").as_string(), "Bab 1");

  auto gift = post("/api/panel/guru/import/gift?subject=IPS", fixture("gift.txt"));
  ASSERT_EQ(gift.status, 200) << gift.body;
  EXPECT_EQ(json(gift).at("read").as_int64(), 8);
  // Row 6 of the GIFT preview carries the short-answer list ["Bandung"].
  EXPECT_EQ(json(gift).at("rows").as_array()[6].at("question").at("answers"), boost::json::parse(R"(["Bandung"])"));
}

TEST_F(ImportsApi, RefusedTextFiles) {
  struct Case {
    std::string name, path, body, code, message;
  };
  const std::string fiveMb(5 * 1024 * 1024, '\n');
  const std::vector<Case> cases = {
      {"category too long", "/api/panel/guru/import/gift?category=" + std::string(101, 'k'), "Q {}",
       "kategori_tidak_valid", "Kategori terlalu panjang (maks. 100 karakter)."},
      {"one byte over", "/api/panel/guru/import/gift", fiveMb + "x", "format_tidak_sesuai", "Ukuran file maksimal 5 MB."},
      {"far over", "/api/panel/guru/import/aiken", fiveMb + fiveMb, "format_tidak_sesuai", "Ukuran file maksimal 5 MB."},
      {"not text", "/api/panel/guru/import/aiken", std::string("PK\x03\x04\x00", 5), "format_tidak_sesuai",
       "File ini bukan teks UTF-8. Simpan ulang file .txt dengan encoding UTF-8."},
  };
  for (const auto& c : cases) {
    auto r = post(c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    EXPECT_EQ(code(r), c.code) << c.name;
    EXPECT_EQ(message(r), c.message) << c.name;
  }
  // Exactly 5 MB is read (and holds no question).
  auto atLimit = post("/api/panel/guru/import/gift", fiveMb);
  EXPECT_EQ(atLimit.status, 200) << atLimit.body;
}

TEST_F(ImportsApi, MoodleItemsAndCheck) {
  auto r = post("/api/panel/guru/import/moodle?subject=Matematika&class=IX", fixture("moodle.xml"));
  ASSERT_EQ(r.status, 200) << r.body;
  auto items = json(r).at("items").as_array();
  ASSERT_EQ(items.size(), 7u);
  const auto& first = items[0].as_object();
  EXPECT_EQ(first.at("question").at("format").as_string(), "rich");
  // No category was given, so the category comes from the subject parameter.
  EXPECT_EQ(first.at("question").at("category").as_string(), "Matematika");
  ASSERT_EQ(first.at("images").as_array().size(), 1u);
  // Pictures come back as data: URLs carrying PNG data.
  EXPECT_TRUE(first.at("images").as_array()[0].as_string().starts_with("data:image/png;base64,iVBOR"));
  EXPECT_EQ(items[6].at("errors").as_array()[0].as_string(), "Soal tipe menjodohkan belum didukung.");

  // The panel sends the items back for the check (pictures stored meanwhile).
  boost::json::array back;
  // Only row, question and errors are sent back for the check. The images field is dropped.
  for (const auto& it : items) {
    boost::json::object o;
    o["row"] = it.at("row");
    o["question"] = it.at("question");
    o["errors"] = it.at("errors");
    back.push_back(o);
  }
  auto checked = post("/api/panel/guru/import/check", boost::json::serialize(boost::json::object{{"items", back}}));
  ASSERT_EQ(checked.status, 200) << checked.body;
  // Of the seven items, 5 pass the check and 2 fail, including the unsupported type at index 6.
  EXPECT_EQ(json(checked).at("read").as_int64(), 5);
  EXPECT_EQ(json(checked).at("failed").as_int64(), 2);

  // A row given as text makes the whole check body invalid, so the reply is 400.
  auto broken = post("/api/panel/guru/import/check", R"({"items": [{"row": "satu"}]})");
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(message(broken), "Data soal rusak atau terlalu besar. Bagi menjadi beberapa file.");
  std::string many = R"({"items": [)";
  // 2001 items is one over the 2000-item limit.
  for (int i = 0; i < 2001; ++i) many += std::string(i ? "," : "") + R"({"row": 1})";
  many += "]}";
  auto tooMany = post("/api/panel/guru/import/check", many);
  EXPECT_EQ(tooMany.status, 400);
  EXPECT_EQ(code(tooMany), "format_tidak_sesuai");
  EXPECT_EQ(message(tooMany), "Soal terlalu banyak (maks. 2000 per file). Bagi menjadi beberapa file.");
}

TEST_F(ImportsApi, RefusedMoodleFiles) {
  const std::string invalid =
      "File ini bukan Moodle XML yang valid. Ekspor ulang dari Moodle: Bank soal → Ekspor → format Moodle XML.";
  const std::string bomb =
      R"(<?xml version="1.0"?><!DOCTYPE quiz [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]>)"
      R"(<quiz><question type="essay"><questiontext><text>&b;</text></questiontext></question></quiz>)";
  // An entity-expansion document, a body over 30 MB and non-XML text all get the same "not valid
  // Moodle XML" answer.
  for (const auto& [name, body] : std::vector<std::pair<std::string, std::string>>{
           {"entities", bomb},
           {"over 30 MB", "<quiz>" + std::string(30 * 1024 * 1024, ' ') + "</quiz>"},
           {"not xml", "Soal {=a}"}}) {
    auto r = post("/api/panel/guru/import/moodle", body);
    EXPECT_EQ(r.status, 400) << name;
    EXPECT_EQ(message(r), invalid) << name;
  }
}

TEST_F(ImportsApi, TemplateAndWorkbookUpload) {
  auto t = api.Client().Request("GET", "/api/panel/guru/import/template.xlsx", "", Bearer(ani));
  ASSERT_EQ(t.status, 200) << t.body;
  EXPECT_EQ(t.Header("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(t.Header("Content-Disposition"), "attachment; filename=\"template-soal-tavi.xlsx\"");
  // The downloaded template uploads back cleanly. Rows are numbered from 2, with row 1 being the
  // header.
  auto r = post("/api/panel/guru/import/excel", t.body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json(r).at("read").as_int64(), 5);
  EXPECT_EQ(json(r).at("rows").as_array()[0].at("row").as_int64(), 2);

  // An oversized workbook gets 413 file_terlalu_besar, unlike the text imports, which answer 400
  // format_tidak_sesuai.
  auto big = post("/api/panel/guru/import/excel", std::string(5 * 1024 * 1024 + 1, 'x'));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(code(big), "file_terlalu_besar");
  EXPECT_EQ(message(big), "Ukuran file maksimal 5 MB.");
  // Semicolon-separated text is not a workbook and is refused with 400.
  auto csv = post("/api/panel/guru/import/excel", "No;Tipe\n1;PG\n");
  EXPECT_EQ(csv.status, 400);
  EXPECT_EQ(code(csv), "format_tidak_sesuai");
  EXPECT_EQ(message(csv), "File ini bukan file Excel (.xlsx). Simpan ulang dari Excel/LibreOffice sebagai .xlsx.");
}

TEST_F(ImportsApi, OnlyTeachers) {
  auto joko = api.StaffToken("pak.joko", "rahasia2");
  // A proktor-only account gets 403, and a request with no headers at all gets 401.
  EXPECT_EQ(post("/api/panel/guru/import/gift", "Q {}", joko).status, 403);
  EXPECT_EQ(api.Client().Request("POST", "/api/panel/guru/import/gift", "Q {}", {}).status, 401);
}

}  // namespace
}  // namespace tavi::testing
