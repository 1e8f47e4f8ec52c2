// The media store against a real database and folder: type sniffing from the first bytes, the
// limits, one file and one row per distinct image, files written whole.
#include "question/media.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/hash.h"
#include "question/question.h"
#include "support/temp_dir.h"

namespace tavi::question {
namespace {

const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + "rest of the picture";
const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "jfif";
const std::string webp = std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16) + "data";

TEST(SniffTest, AcceptsOnlyThreeTypes) {
  EXPECT_EQ(SniffImageType(png), "image/png");
  EXPECT_EQ(SniffImageType(jpeg), "image/jpeg");
  EXPECT_EQ(SniffImageType(webp), "image/webp");
  EXPECT_EQ(SniffImageType("GIF89a......"), "");
  EXPECT_EQ(SniffImageType("<svg xmlns=\"http://www.w3.org/2000/svg\"/>"), "");
  EXPECT_EQ(SniffImageType(std::string("RIFF\x10\x00\x00\x00WAVEfmt ", 16)), "");
}

class MediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::DB::Open((dir_ / "tavi.db").string());
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    db_ = std::move(*opened);
    media_ = (dir_ / "media").string();
  }
  std::string fileOf(const std::string& hash) {
    std::ifstream f(media_ + "/" + hash, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  testing::TempDir dir_;
  std::unique_ptr<db::DB> db_;
  std::string media_;
};

TEST_F(MediaTest, Limits) {
  struct Case {
    const char* name;
    std::string data;
    int64_t width, height;
    std::string want;  // "" = stored
  };
  const std::string big = png + std::string(MaxImageBytes - png.size(), 'x');
  const std::vector<Case> cases = {
      {"300 KB", big, 10, 10, ""},
      {"one byte more", big + "x", 10, 10, "Ukuran gambar maksimal 300 KB setelah dikompres."},
      {"empty", "", 10, 10, "Ukuran gambar maksimal 300 KB setelah dikompres."},
      {"gif", "GIF89a" + std::string(20, 'x'), 10, 10, "File ini bukan gambar JPEG, PNG, atau WebP."},
      {"4000 x 1", jpeg, 4000, 1, ""},
      {"4001 wide", jpeg, 4001, 1, "Ukuran gambar tidak valid."},
      {"no height", jpeg, 10, 0, "Ukuran gambar tidak valid."},
  };
  for (const auto& c : cases) {
    auto r = SaveImage(*db_, media_, c.data, c.width, c.height, 1000);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(Is(r.error(), ErrInvalid)) << c.name;
      EXPECT_EQ(r.error().text(), c.want) << c.name;
    }
  }
}

TEST_F(MediaTest, SameBytesShareOneFileAndRow) {
  auto first = SaveImage(*db_, media_, webp, 30, 40, 1000);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->hash, Sha256Hex(webp));
  EXPECT_EQ(first->size, static_cast<int64_t>(webp.size()));
  EXPECT_EQ(fileOf(first->hash), webp);

  auto again = SaveImage(*db_, media_, webp, 300, 400, 2000);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->hash, first->hash);
  EXPECT_EQ(again->width, 300);  // the answer echoes this request

  auto found = FindMedia(*db_, first->hash);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->mime, "image/webp");
  auto dims = db_->Read([&](db::Conn& c) { return c.QueryInt("SELECT width * 10000 + height FROM media"); });
  ASSERT_TRUE(dims && *dims);
  EXPECT_EQ(**dims, 30 * 10000 + 40);  // the first upload's dimensions stay

  // Only the final file is left behind: no temporary files.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(media_)) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);
  EXPECT_TRUE(Is(FindMedia(*db_, std::string(64, 'a')).error(), ErrMediaNotFound));
}

}  // namespace
}  // namespace tavi::question
