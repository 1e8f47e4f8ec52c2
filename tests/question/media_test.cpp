// The media store against a real database and folder: the type by the first bytes, the size and
// completeness by the file's own header, the limits on the real (shown) dimensions, one file and
// one row per distinct image, files written whole, and the clean-up of interrupted uploads.
#include "question/media.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "base/fsfault.h"
#include "base/hash.h"
#include "base/os_error.h"
#include "question/image_files.h"
#include "question/image_header.h"
#include "question/question.h"
#include "support/db_test.h"

namespace tavi::question {
namespace {

using namespace tavi::testing;

// Expected refusal texts shared by the case tables below.
const std::string notAnImage = "File ini bukan gambar JPEG, PNG, atau WebP.";
const std::string badSize = "Ukuran gambar tidak valid.";

// SniffImageType names the type from the leading bytes alone. It returns an empty string for GIF,
// SVG and a RIFF file that is not WebP.
TEST(SniffTest, AcceptsOnlyThreeTypes) {
  EXPECT_EQ(SniffImageType(PngFile(1, 1)), "image/png");
  EXPECT_EQ(SniffImageType(JpegFile(1, 1)), "image/jpeg");
  EXPECT_EQ(SniffImageType(WebpFile({Vp8lChunk(1, 1)})), "image/webp");
  EXPECT_EQ(SniffImageType("GIF89a......"), "");
  EXPECT_EQ(SniffImageType("<svg xmlns=\"http://www.w3.org/2000/svg\"/>"), "");
  EXPECT_EQ(SniffImageType(std::string("RIFF\x10\x00\x00\x00WAVEfmt ", 16)), "");
}

// The header reader is fed files cut at every length and files with each byte overwritten, each in
// an allocation of exactly its size, so that the sanitizer sees any read past the upload.
TEST(ImageHeaderTest, CutOrDamagedFilesAreReadInsideTheirBytes) {
  // Each format is covered, including WebP with the extended header and the lossless one.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"image/png", PngFile(3, 2)},
      {"image/jpeg", JpegFile(40, 30, 6)},
      {"image/webp", WebpFile({Vp8xChunk(7, 5), Vp8Chunk(7, 5)})},
      {"image/webp", WebpFile({Vp8lChunk(7, 5)})},
  };
  // The bytes are copied into a heap buffer of exactly their length, unlike a std::string, so the
  // sanitizer catches any read even one byte past the end.
  auto read = [](std::string_view mime, std::string_view bytes) {
    auto exact = std::make_unique<char[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), exact.get());
    return ReadImageSize(mime, std::string_view(exact.get(), bytes.size()));
  };
  for (const auto& [mime, file] : files) {
    ASSERT_TRUE(read(mime, file)) << mime << ": " << read(mime, file).error().text();
    // Every proper prefix, including the empty one, must be refused as ErrBrokenImage.
    for (size_t n = 0; n < file.size(); ++n) {
      auto r = read(mime, std::string_view(file).substr(0, n));
      ASSERT_FALSE(r) << mime << " cut to " << n << " of " << file.size() << " bytes";
      EXPECT_TRUE(Is(r.error(), ErrBrokenImage));
    }
    for (size_t i = 0; i < file.size(); ++i) {
      // Each byte is set in turn to 0x00, 0xFF and 0x7F. Results are ignored; only out-of-bounds
      // reads matter.
      for (char b : {'\x00', '\xFF', '\x7F'}) {
        std::string damaged = file;
        damaged[i] = b;
        (void)read(mime, damaged);  // any answer will do, as long as nothing outside is read
      }
    }
  }
}

class MediaTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // Only the path is set here. The folder is not created, and the leftover test relies on it not
    // existing before the first upload.
    media_ = (dir_ / "media").string();
  }
  std::string fileOf(const std::string& hash) {
    // A stored file is named by its hash inside the media folder.
    std::ifstream f(media_ + "/" + hash, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::string media_;
};

TEST_F(MediaTest, Limits) {
  struct Case {
    const char* name;
    std::string data;
    int64_t width, height;
    std::string want;  // "" = stored
  };
  // The tEXt padding makes the PNG exactly MaxImageBytes long, which the next line confirms before
  // it is used as the boundary case.
  const std::string big = PngFile(10, 10, false, MaxImageBytes);
  ASSERT_EQ(big.size(), static_cast<size_t>(MaxImageBytes));
  // An empty upload gets the size message. 4000 is the largest accepted side. A height of 0 is
  // refused even when the file itself is valid.
  const std::vector<Case> cases = {
      {"300 KB", big, 10, 10, ""},
      {"one byte more", big + "x", 10, 10, "Ukuran gambar maksimal 300 KB setelah dikompres."},
      {"empty", "", 10, 10, "Ukuran gambar maksimal 300 KB setelah dikompres."},
      {"gif", "GIF89a" + std::string(20, 'x'), 10, 10, notAnImage},
      {"4000 x 1", JpegFile(4000, 1), 4000, 1, ""},
      {"4001 wide", JpegFile(4001, 1), 4001, 1, badSize},
      {"no height", JpegFile(10, 10), 10, 0, badSize},
  };
  for (const auto& c : cases) {
    // The arguments are the folder, the bytes, the width and height sent by the browser, and the
    // creation time.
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

// Each refused file is a stored one with one fault, so the fault alone is what refuses it.
TEST_F(MediaTest, FilesAreCheckedByTheirOwnHeader) {
  struct Case {
    const char* name;
    std::string data;
    // These are the dimensions the browser reports, that is, the image as shown.
    int64_t width, height;  // as the browser sends them
    std::string want;       // "" = stored with these dimensions
  };
  const std::string png = PngFile(30, 20);
  const std::string jpeg = JpegFile(30, 20);
  const std::string webp = WebpFile({Vp8Chunk(30, 20)});
  // cut removes the last n bytes.
  auto cut = [](const std::string& s, size_t n) { return s.substr(0, s.size() - n); };
  std::string badCrc = png;
  // The signature, IHDR length and type take 16 bytes. Width fills bytes 16–19 and height fills
  // bytes 20–23, so flipping the low bit of byte 23 turns 20 into 21.
  badCrc[23] ^= 1;  // the height in IHDR becomes 21, and its checksum fails
  std::string hugeChunk = png;
  // The signature is 8 bytes and the IHDR chunk is 25, so the IDAT length field starts at byte 33.
  hugeChunk.replace(33, 4, "\xFF\xFF\xFF\xF0");  // the IDAT length
  std::string longSegment = jpeg;
  // With no EXIF, the frame header follows the 2-byte start marker, so its length field is at byte
  // 4.
  longSegment.replace(4, 2, "\xFF\xF0");  // the frame header's length
  std::string longWebpChunk = webp;
  // RIFF, its size, WEBP and the chunk type take 16 bytes, so the first chunk's size field starts
  // there.
  longWebpChunk.replace(16, 4, "\xF0\xFF\xFF\x0F");
  const std::string exifPastTheEnd("Exif\0\0MM\0*\xFF\xFF\xFF\xF0", 14);  // its directory lies far outside
  // Orientation 6 or 8 swaps width and height, and the browser must send the swapped, shown size.
  // Orientation 3 keeps the size. EXIF that cannot be read counts as no turn. Dimensions that
  // differ from the file are refused.
  const std::vector<Case> cases = {
      {"png", png, 30, 20, ""},
      {"jpeg", jpeg, 30, 20, ""},
      {"webp lossy", webp, 30, 20, ""},
      {"webp lossless", WebpFile({Vp8lChunk(30, 20)}), 30, 20, ""},
      {"webp extended", WebpFile({Vp8xChunk(30, 20), Vp8lChunk(30, 20)}), 30, 20, ""},
      {"png 4000 x 4000", PngFile(4000, 4000), 4000, 4000, ""},
      {"png 4001 x 4001", PngFile(4001, 4001), 4001, 4001, badSize},
      {"png declaring 100000 x 100000", PngFile(100000, 100000, true), 100000, 100000, badSize},
      {"png declaring 100000 x 100000, small query", PngFile(100000, 100000, true), 100, 100, badSize},
      {"portrait photo, orientation 6", JpegFile(4000, 3000, 6), 3000, 4000, ""},
      {"portrait photo sent as stored", JpegFile(4000, 3000, 6), 4000, 3000, badSize},
      {"orientation 8, little-endian EXIF", std::string("\xFF\xD8", 2) + ExifOrientation(8, true) + jpeg.substr(2),
       20, 30, ""},
      {"orientation 3 turns without swapping", JpegFile(30, 20, 3), 30, 20, ""},
      {"unreadable EXIF shows unturned", std::string("\xFF\xD8", 2) + JpegSegment(0xE1, exifPastTheEnd) + jpeg.substr(2), 30,
       20, ""},
      {"query differs", png, 20, 30, badSize},
      {"3 bytes", "\xFF\xD8\xFF", 1, 1, notAnImage},
      {"png without IEND", cut(png, 12), 30, 20, notAnImage},
      {"png with bytes after IEND", png + "x", 30, 20, notAnImage},
      {"png header checksum", badCrc, 30, 20, notAnImage},
      {"png chunk longer than the file", hugeChunk, 30, 20, notAnImage},
      {"jpeg without end marker", cut(jpeg, 2), 30, 20, notAnImage},
      {"jpeg segment longer than the file", longSegment, 30, 20, notAnImage},
      {"jpeg scan before the frame header", std::string("\xFF\xD8\xFF\xDA\x00\x02\x00\xFF\xD9", 9), 30, 20, notAnImage},
      {"webp shorter than declared", cut(webp, 4), 30, 20, notAnImage},
      {"webp chunk longer than the file", longWebpChunk, 30, 20, notAnImage},
      {"webp extended without picture", WebpFile({Vp8xChunk(30, 20)}), 30, 20, notAnImage},
  };
  std::set<std::string> stored;
  for (const auto& c : cases) {
    auto r = SaveImage(*db_, media_, c.data, c.width, c.height, 1000);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      stored.insert(r->hash);
      // Width and height are folded into one number, here 30 × 10000 + 20, so the count helper can
      // compare both at once.
      EXPECT_EQ(count(fmt::format("SELECT width * 10000 + height FROM media WHERE hash = '{}'", r->hash)),
                c.width * 10000 + c.height)
          << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(Is(r.error(), ErrInvalid)) << c.name;
      EXPECT_EQ(r.error().text(), c.want) << c.name;
    }
  }
  // The folder holds the accepted files and nothing else: no refused file, no temporary file.
  std::set<std::string> files;
  // Gathers every name in the media folder to compare with the accepted hashes.
  for (const auto& e : std::filesystem::directory_iterator(media_)) files.insert(e.path().filename().string());
  EXPECT_EQ(files, stored);
}

TEST_F(MediaTest, AFullDiskOrAFailedRenameStoresNothing) {
  const std::string png = PngFile(20, 10);
  for (const auto& [op, err] : {std::pair{fsfault::Op::Write, ENOSPC}, std::pair{fsfault::Op::Rename, EXDEV}}) {
    SCOPED_TRACE(err);
    // The fault returns the chosen errno for the matching operation and 0 for every other
    // operation while it is in scope.
    fsfault::ScopedFault fault([op, err](fsfault::Op o, std::string_view) { return o == op ? err : 0; });
    auto r = SaveImage(*db_, media_, png, 20, 10, 1000);
    ASSERT_FALSE(r.has_value());
    // The reported error includes the operating system's text for the injected errno.
    EXPECT_NE(r.error().text().find(OSErrorText(err)), std::string::npos) << r.error().text();
    EXPECT_EQ(count("SELECT COUNT(*) FROM media"), 0);
    EXPECT_TRUE(std::filesystem::is_empty(media_)) << "no image and no temporary file is left";
  }
  // With the disk back the same upload is stored.
  auto ok = SaveImage(*db_, media_, png, 20, 10, 1000);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(fileOf(ok->hash), png);
}

TEST_F(MediaTest, SameBytesShareOneFileAndRow) {
  const std::string webp = WebpFile({Vp8lChunk(30, 40)});
  auto first = SaveImage(*db_, media_, webp, 30, 40, 1000);
  ASSERT_TRUE(first) << first.error().text();
  // The hash is the SHA-256 hex of the bytes. It also names the stored file.
  EXPECT_EQ(first->hash, Sha256Hex(webp));
  EXPECT_EQ(first->size, static_cast<int64_t>(webp.size()));
  EXPECT_EQ(fileOf(first->hash), webp);

  // Saving the same bytes again at a later time returns the same hash.
  auto again = SaveImage(*db_, media_, webp, 30, 40, 2000);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->hash, first->hash);

  auto found = FindMedia(*db_, first->hash);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->mime, "image/webp");
  EXPECT_EQ(count("SELECT count(*) FROM media"), 1);
  // The second save adds no row and leaves the first row's creation time of 1000 unchanged.
  EXPECT_EQ(count("SELECT created_at FROM media"), 1000);  // the first row stays

  // Only the final file is left behind: no temporary files.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(media_)) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);
  // An unknown but well-formed 64-character hash is reported as ErrMediaNotFound.
  EXPECT_TRUE(Is(FindMedia(*db_, std::string(64, 'a')).error(), ErrMediaNotFound));
}

TEST_F(MediaTest, LeftoverUploadsAreRemovedAndNothingElse) {
  auto none = RemoveLeftoverUploads(media_);  // no upload yet: no folder
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(*none, 0);

  auto img = SaveImage(*db_, media_, PngFile(2, 2), 2, 2, 1000);
  ASSERT_TRUE(img) << img.error().text();
  // Only entries whose names begin with "upload-" are removed: two of these three files. A name
  // that merely contains "upload-" is kept.
  for (const char* name : {"upload-x", "upload-1f2e3d4c5b6a7980", "catatan-upload-x.txt"}) {
    std::ofstream(media_ + "/" + name) << "sisa";
  }
  std::filesystem::create_directory(media_ + "/upload-folder");

  auto removed = RemoveLeftoverUploads(media_);
  ASSERT_TRUE(removed) << removed.error().text();
  // The two upload- files are removed. The stored image, the other file and the directory named
  // upload-folder remain.
  EXPECT_EQ(*removed, 2);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(media_)) left.push_back(e.path().filename().string());
  std::vector<std::string> kept = {img->hash, "catatan-upload-x.txt", "upload-folder"};
  std::sort(left.begin(), left.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(left, kept);
}

}  // namespace
}  // namespace tavi::question
