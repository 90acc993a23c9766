/*
 * Turns folders of photos into numbered frames and checks the result, then tests groupBySize and
 * rotateClockwise directly. The PhotoImport tests write photos, run FrameExtractor over them, and
 * read back frames, size groups and log lines. Photos of one size share a camera whichever way
 * they were held, and those lying the other way are turned to match. An unreadable photo leaves a
 * gap in the numbers. The red quarter of the test picture shows how a frame was turned.
 */
#include "ingest/photo_import.h"

#include "core/log_store.h"
#include "files/image_io.h"
#include "ingest/frame_extractor.h"
#include "core/ingest_error.h"
#include "media_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace vesk {
namespace {

namespace fs = std::filesystem;

// A picture whose top-left quarter is red and the rest grey, so that turns can be told apart.
gs::RGB8Image picture(int width, int height) {
  gs::RGB8Image image;
  image.width = width;
  image.height = height;
  image.pixels.assign(static_cast<std::size_t>(width) * height * 3, 128);
  for (int y = 0; y < height / 2; ++y) {
    for (int x = 0; x < width / 2; ++x) {
      std::uint8_t* p = &image.pixels[(static_cast<std::size_t>(y) * width + x) * 3];
      p[0] = 255;
      p[1] = p[2] = 0;
    }
  }
  return image;
}

// The extension picks the encoder. A failed ASSERT_TRUE leaves only this helper; the calling test
// goes on.
void writePhoto(const fs::path& path, int width, int height) {
  fs::create_directories(path.parent_path());
  const gs::RGB8Image image = picture(width, height);
  ASSERT_TRUE(path.extension() == ".png" ? gs::writePng(path.string(), image)
                                         : gs::writeJpeg(path.string(), image, 90));
}

// A JPEG whose stored pixels are width × height, with an EXIF orientation tag.
void writeJpegWithOrientation(const fs::path& path, int width, int height, int orientation) {
  std::vector<std::uint8_t> bytes = gs::encodeJpeg(picture(width, height), 90);
  ASSERT_GT(bytes.size(), 2u);
  // The length 34 counts its own 2 bytes, the 6 of the Exif mark and 26 of TIFF data: header 8,
  // entry count 2, entry 12, next-IFD offset 4. MM means big-endian, so the orientation goes in
  // the second byte of its SHORT.
  const std::uint8_t app1[] = {0xFF, 0xE1, 0x00, 34, 'E', 'x', 'i', 'f', 0, 0,
                               'M', 'M', 0, 42, 0, 0, 0, 8,       // TIFF header, IFD at 8
                               0, 1,                              // one entry
                               0x01, 0x12, 0, 3, 0, 0, 0, 1,      // orientation, SHORT, 1
                               0, static_cast<std::uint8_t>(orientation), 0, 0,
                               0, 0, 0, 0};                       // no next IFD
  // The segment goes right after the two-byte start-of-image marker, which has to stay first in a
  // JPEG; hence the size check above.
  bytes.insert(bytes.begin() + 2, std::begin(app1), std::end(app1));
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// A PNG whose header reads but whose pixels do not.
void writeBrokenPng(const fs::path& path, int width, int height) {
  writePhoto(path, width, height);
  // 40 bytes keep the 8-byte signature and the 25-byte IHDR chunk with the width and height, and
  // end before any pixel data. The path has to end in .png, or writePhoto would write a JPEG.
  fs::resize_file(path, 40);
}

std::vector<std::string> logTexts(const LogStore& log) {
  std::vector<std::string> texts;
  for (const LogLine& line : log.recentLines()) texts.push_back(line.text);
  return texts;
}

bool hasLine(const LogStore& log, const std::string& text) {
  const std::vector<std::string> texts = logTexts(log);
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

bool hasLineStarting(const LogStore& log, const std::string& start) {
  for (const std::string& text : logTexts(log))
    if (text.rfind(start, 0) == 0) return true;
  return false;
}

std::string nameOf(const std::string& path) { return fs::path(path).filename().string(); }

// Gives a test its own photo and frame folders, named after it, so tests do not see each other's
// files. The log and progress texts gather over all import() calls within one test.
class PhotoImport : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    photos_ = testing::freshFolder("photos-" + test);
    out_ = (testing::fixtureRoot() / ("frames-" + test)).string();
  }
  // Extracts photos_ as still images with the longer side limited: 192 makes 400 × 300 into 192 ×
  // 144, and 0 keeps the full size. A progress report without a fraction fails the test.
  ExtractionResult import(int maxDimension = 192) {
    IngestSettings settings;
    settings.maxDimension = maxDimension;
    FrameExtractor extractor(&log_, "", nullptr);
    return extractor.extract(photos_.string(), InputKind::Images, settings, out_,
                             [&](const std::string& text, std::optional<double> fraction) {
                               progress_.push_back(text);
                               EXPECT_TRUE(fraction);
                             });
  }
  // An unreadable frame comes back as an image without pixels, so a test has to assert the width
  // before it indexes them.
  gs::RGB8Image frame(const std::string& name) {
    return gs::readImage(out_ + "/" + name, false).value_or(gs::RGB8Image{});
  }
  fs::path photos_;
  std::string out_;
  LogStore log_{200};
  std::vector<std::string> progress_;
};

TEST_F(PhotoImport, FramesFollowTheSortedListAtTheFittedSize) {
  writePhoto(photos_ / "IMG_9.jpg", 400, 300);
  writePhoto(photos_ / "IMG_10.jpg", 400, 300);
  writePhoto(photos_ / "day2" / "IMG_1.png", 400, 300);
  const ExtractionResult result = import();

  ASSERT_EQ(result.frames.size(), 3u);
  // Byte order: IMG_10 before IMG_9, then the sub-folder.
  const std::vector<std::string> sources = {"IMG_10.jpg", "IMG_9.jpg", "day2/IMG_1.png"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(sources[i]);
    EXPECT_EQ(nameOf(result.frames[i]), "f0000" + std::to_string(i + 1) + ".jpg");
    // The key is the full frame path; the value is the source path relative to the photo folder,
    // sub-folder included.
    EXPECT_EQ(result.originals.at(result.frames[i]), sources[i]);
    const gs::RGB8Image written = frame(nameOf(result.frames[i]));
    EXPECT_EQ(written.width, 192);
    EXPECT_EQ(written.height, 144);
  }
  EXPECT_TRUE(result.sizeGroups.empty());
  EXPECT_EQ(result.summary, "3 images");
  EXPECT_TRUE(hasLine(log_, "Imported 3 images"));
  EXPECT_FALSE(hasLineStarting(log_, "The photos come from"));
  EXPECT_EQ(progress_.size(), 3u);
  EXPECT_EQ(progress_.back(), "Importing images 3/3");
}

TEST_F(PhotoImport, PortraitShotsOfOneCameraAreTurnedToItsLens) {
  writePhoto(photos_ / "a.jpg", 400, 300);
  writePhoto(photos_ / "b.jpg", 400, 300);
  writePhoto(photos_ / "c.png", 300, 400);                 // held upright, no EXIF
  writeJpegWithOrientation(photos_ / "d.jpg", 400, 300, 6);  // shows upright through EXIF
  // Both c and d count as upright, d by the way EXIF shows it. With two photos each way, the
  // shared camera is held as 400 × 300.
  const ExtractionResult result = import(0);

  ASSERT_EQ(result.frames.size(), 4u);
  EXPECT_TRUE(result.sizeGroups.empty());
  EXPECT_FALSE(hasLineStarting(log_, "The photos come from"));
  EXPECT_TRUE(hasLine(log_, "Turned 2 photos taken the other way up to match the rest of their "
                            "camera's, so they share its lens"));
  const auto red = [](const gs::RGB8Image& image, int x, int y) {
    return image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 3] > 200;
  };
  // Turned clockwise: the red top-left quarter moves to the top right.
  const gs::RGB8Image turned = frame("f00003.jpg");
  ASSERT_EQ(turned.width, 400);
  ASSERT_EQ(turned.height, 300);
  // The turn sends source (x, y) to (399 - y, x). So (390, 10) comes from (10, 9) in the red
  // quarter, and (10, 10) from (10, 389) in the grey.
  EXPECT_TRUE(red(turned, 390, 10));
  EXPECT_FALSE(red(turned, 10, 10));
  // The EXIF turn is dropped: the pixels as stored, red still at the top left.
  const gs::RGB8Image stored = frame("f00004.jpg");
  ASSERT_EQ(stored.width, 400);
  // Applying the EXIF turn and then a clockwise one would leave the picture upside down, with red
  // at the bottom right.
  EXPECT_TRUE(red(stored, 10, 10));
  EXPECT_FALSE(red(stored, 390, 10));
}

TEST_F(PhotoImport, ACropIsACameraOfItsOwn) {
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) writePhoto(photos_ / name, 400, 300);
  writePhoto(photos_ / "d.jpg", 320, 180);
  const ExtractionResult result = import();

  // The group with more photos comes first. Fitted to 192, 320 × 180 becomes 192 × 108, and a
  // single photo is enough to form a group.
  ASSERT_EQ(result.sizeGroups.size(), 2u);
  EXPECT_EQ(result.sizeGroups[0].width, 192);
  EXPECT_EQ(result.sizeGroups[0].height, 144);
  EXPECT_EQ(result.sizeGroups[0].frames.size(), 3u);
  EXPECT_EQ(result.sizeGroups[1].width, 192);
  EXPECT_EQ(result.sizeGroups[1].height, 108);
  ASSERT_EQ(result.sizeGroups[1].frames.size(), 1u);
  EXPECT_EQ(nameOf(result.sizeGroups[1].frames[0]), "f00004.jpg");
  EXPECT_TRUE(hasLine(log_, "The photos come from 2 cameras, by their sizes: 3 at 400\xC3\x97"
                            "300, 1 at 320\xC3\x97" "180. Each is solved with a lens of its own"));
  EXPECT_TRUE(hasLine(log_, "One photo is in a size no other photo shares \xE2\x80\x94 a crop or "
                            "an edited copy, likely \xE2\x80\x94 and each is solved with a lens "
                            "of its own"));
}

TEST_F(PhotoImport, UnreadablePhotosLeaveGapsNotFailures) {
  writePhoto(photos_ / "a.jpg", 400, 300);
  std::ofstream(photos_ / "b.jpg") << "not a picture";
  writePhoto(photos_ / "c.jpg", 400, 300);
  writeBrokenPng(photos_ / "d.png", 320, 180);  // the only photo of its size
  const ExtractionResult result = import();

  ASSERT_EQ(result.frames.size(), 2u);
  EXPECT_EQ(nameOf(result.frames[0]), "f00001.jpg");
  // b.jpg uses up number 2 without a frame, so frame numbers still match places in the sorted
  // list.
  EXPECT_EQ(nameOf(result.frames[1]), "f00003.jpg");
  EXPECT_TRUE(hasLine(log_, "Skipped unreadable image: b.jpg"));
  EXPECT_TRUE(hasLine(log_, "Skipped unreadable image: d.png"));
  // Two sizes, but only one of them has frames.
  EXPECT_TRUE(hasLineStarting(log_, "The photos come from 2 cameras"));
  // The header of d.png still gives 320 × 180, which makes the second camera in the log. Its
  // pixels fail, so just one group has frames and none are reported.
  EXPECT_TRUE(result.sizeGroups.empty());
  EXPECT_TRUE(hasLine(log_, "Imported 2 images"));
}

TEST_F(PhotoImport, ASquareCameraTurnsNothing) {
  writePhoto(photos_ / "a.jpg", 300, 300);
  writePhoto(photos_ / "b.jpg", 300, 300);
  // Strictly a portrait shot, one pixel narrower than tall. It still joins the square camera, is
  // not turned, and is written at 300 × 300.
  writePhoto(photos_ / "c.png", 299, 300);
  const ExtractionResult result = import(0);
  ASSERT_EQ(result.frames.size(), 3u);
  EXPECT_FALSE(hasLineStarting(log_, "Turned "));
  const gs::RGB8Image odd = frame("f00003.jpg");
  EXPECT_EQ(odd.width, 300);
  EXPECT_EQ(odd.height, 300);
}

TEST_F(PhotoImport, FoldersWithoutPhotosFail) {
  std::ofstream(photos_ / "notes.txt") << "no pictures here";
  try {
    import();
    FAIL() << "expected a failure";
  } catch (const IngestError& error) {
    EXPECT_EQ(std::string(error.what()), "No images found in " + photos_.string() +
                                             ". Supported: jpg, jpeg, png, bmp, tga, tif, webp, "
                                             "heic.");
  }
  // The .jpg name is enough for the file to be listed, so this import gets past the "No images
  // found" failure and ends with the later one.
  std::ofstream(photos_ / "bad.jpg") << "not a picture";
  try {
    import();
    FAIL() << "expected a failure";
  } catch (const IngestError& error) {
    EXPECT_EQ(std::string(error.what()), "Frame extraction produced no images.");
  }
}

TEST_F(PhotoImport, CancelledBeforeTheFirstPhoto) {
  writePhoto(photos_ / "a.jpg", 400, 300);
  // The extractor is built here because import() passes no cancel flag. The flag is set before the
  // start, so not even the first frame may be written.
  const std::atomic<bool> cancel{true};
  FrameExtractor extractor(&log_, "", &cancel);
  try {
    extractor.extract(photos_.string(), InputKind::Images, IngestSettings{}, out_, {});
    FAIL() << "expected a failure";
  } catch (const IngestError& error) {
    EXPECT_EQ(std::string(error.what()), "Cancelled");
  }
  EXPECT_FALSE(fs::exists(out_ + "/f00001.jpg"));
}

TEST(GroupBySize, SharesACameraWhateverTheOrientation) {
  const auto known = [](int w, int h) { return PhotoSize{w, h, true}; };
  const PhotoSize unknown{};
  struct Expected {
    int width, height;
    std::vector<std::size_t> members;
  };
  struct Case {
    const char* name;
    std::vector<PhotoSize> sizes;
    std::vector<Expected> groups;
  };
  // Members are indexes into sizes, in rising order. 2992 is 8 / 3000 ≈ 0.0027 off 3000, within
  // the 0.005 passed below. Groups with more photos come first, and equal counts go by width. An
  // unknown size joins the largest group even when listed first; with no known size, the group is
  // 0 × 0.
  const std::vector<Case> cases = {
      {"landscape, portrait and a near size share; a crop does not",
       {known(4000, 3000), known(3000, 4000), known(4000, 2992), known(3840, 2160),
        known(4000, 3000)},
       {{4000, 3000, {0, 1, 2, 4}}, {3840, 2160, {3}}}},
      {"mostly portrait is held portrait",
       {known(3000, 4000), known(3000, 4000), known(4000, 3000)}, {{3000, 4000, {0, 1, 2}}}},
      {"equal counts: smaller width first",
       {known(800, 600), known(640, 480)}, {{640, 480, {1}}, {800, 600, {0}}}},
      {"unknown sizes join the largest group", {unknown, known(800, 600), known(640, 480), known(800, 600)},
       {{800, 600, {0, 1, 3}}, {640, 480, {2}}}},
      {"only unknown sizes", {unknown, unknown}, {{0, 0, {0, 1}}}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<PhotoSizeGroup> groups = groupBySize(c.sizes, 0.005);
    ASSERT_EQ(groups.size(), c.groups.size());
    for (std::size_t g = 0; g < groups.size(); ++g) {
      EXPECT_EQ(groups[g].width, c.groups[g].width);
      EXPECT_EQ(groups[g].height, c.groups[g].height);
      EXPECT_EQ(groups[g].members, c.groups[g].members);
    }
  }
}

TEST(RotateClockwise, PixelsLandWhereTheTurnPutsThem) {
  gs::RGB8Image image;
  image.width = 3;
  image.height = 2;
  // The pixels hold 0 to 5 in their first channel, row by row, so source (x, y) carries the value
  // y * 3 + x.
  for (int i = 0; i < 6; ++i) image.pixels.insert(image.pixels.end(), {std::uint8_t(i), 0, 0});
  const gs::RGB8Image turned = gs::rotateClockwise(image);
  ASSERT_EQ(turned.width, 2);
  ASSERT_EQ(turned.height, 3);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      // A clockwise turn sends (x, y) to column height - 1 - y of row x. The last pixel, (2, 1)
      // with value 5, lands in column 0 of row 2, at index (2 × 2 + 0) × 3 = 12.
      const int tx = 2 - 1 - y;
      EXPECT_EQ(turned.pixels[(x * 2 + tx) * 3], y * 3 + x) << x << "," << y;
    }
  }
}

}  // namespace
}  // namespace vesk
