/*
 * Runs photo extraction on 360 photos and dual-fisheye .insp photos. The tests write small
 * two-colour pictures to a fresh folder, call FrameExtractor::extract on it, and compare names,
 * summary, lens data, log lines and pixels. The red and blue halves tell which part of the source
 * a view or lens came from. An unusable photo leaves a gap in the numbering, while a frame that
 * cannot be written ends the run with an IngestError.
 */
#include "ingest/frame_extractor.h"

#include "core/ingest_error.h"
#include "core/log_store.h"
#include "files/image_io.h"
#include "media_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace vesk {
namespace {

namespace fs = std::filesystem;

// Left half red, right half blue.
gs::RGB8Image halves(int width, int height) {
  gs::RGB8Image image;
  image.width = width;
  image.height = height;
  image.pixels.resize(static_cast<std::size_t>(width * height * 3));
  for (int row = 0; row < height; ++row)
    for (int column = 0; column < width; ++column) {
      std::uint8_t* p = image.pixels.data() + (static_cast<std::size_t>(row) * width + column) * 3;
      const bool left = column < width / 2;
      p[0] = left ? 220 : 20;
      p[1] = 20;
      p[2] = left ? 20 : 220;
    }
  return image;
}

std::vector<std::string> namesOf(const std::vector<std::string>& paths) {
  std::vector<std::string> names;
  for (const std::string& path : paths) names.push_back(fs::path(path).filename().string());
  return names;
}

bool logged(const LogStore& log, const std::string& text) {
  for (const LogLine& line : log.recentLines())
    if (line.text == text) return true;
  return false;
}

// Returns the text of the IngestError, or "no exception", so one EXPECT_EQ catches both a missing
// failure and a wrong message. Another exception type passes through and fails the calling test.
std::string failureOf(const std::string& input, InputKind kind, const std::string& out) {
  try {
    FrameExtractor(nullptr, "", nullptr).extract(input, kind, IngestSettings{}, out, {});
  } catch (const IngestError& e) {
    return e.what();
  }
  return "no exception";
}

TEST(Photos360, TwoToOnePhotosBecomeViewsNumberedByPhoto) {
  const fs::path folder = testing::freshFolder("photos360");
  const fs::path photos = folder / "photos";
  fs::create_directories(photos);
  ASSERT_TRUE(gs::writePng((photos / "a.png").string(), halves(400, 201)));  // 1.990: a 360 photo
  // Its size reads, its pixels do not: left out with a warning, its number kept.
  ASSERT_TRUE(gs::writePng((photos / "b.png").string(), halves(400, 200)));
  {
    // The inner scope closes the stream, so the damage is on disk before the extraction reads the
    // file. Opening for in and out together keeps the existing bytes.
    std::fstream broken((photos / "b.png").string(), std::ios::in | std::ios::out | std::ios::binary);
    // The signature takes 8 bytes and the IHDR chunk 25, so the width and height lie before byte
    // 45 and still read as 400 × 200.
    broken.seekp(45);  // inside the compressed pixels
    const std::string junk(40, '\xff');
    broken.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  ASSERT_TRUE(gs::writeJpeg((photos / "c.jpg").string(), halves(400, 200), 90));
  ASSERT_TRUE(gs::writePng((photos / "d.png").string(), halves(400, 204)));  // 1.96: not one

  IngestSettings settings;
  settings.viewsPerFrame = 3;
  // An odd size comes out even: 257 becomes 256, as the log line and the width of the written view
  // show.
  settings.viewResolution = 257;
  settings.includePoles = false;
  LogStore log(50);
  const ExtractionResult result = FrameExtractor(&log, "", nullptr)
                                      .extract(photos.string(), InputKind::Photos360, settings,
                                               (folder / "frames").string(), {});
  // b.png is second in the list, so number 2 stays unused and c.jpg keeps 3. d.png, with 400 / 204
  // ≈ 1.96, gives no views.
  EXPECT_EQ(namesOf(result.frames),
            (std::vector<std::string>{"f00001_v00.jpg", "f00001_v01.jpg", "f00001_v02.jpg",
                                      "f00003_v00.jpg", "f00003_v01.jpg", "f00003_v02.jpg"}));
  // b.png counts among the 3 photos although it gave no views; the 6 views are 3 each from a.png
  // and c.jpg.
  EXPECT_EQ(result.summary, "6 views from 3 360 photos");
  ASSERT_TRUE(result.intrinsics.has_value());
  // A 90° view has a focal length of half its width: 128 / tan 45° = 128. A width of 257 would
  // give 128.5.
  EXPECT_NEAR(result.intrinsics->fx, 128.0, 1e-9);
  EXPECT_FALSE(result.lensIntrinsics.has_value());
  EXPECT_EQ(result.lensSize, 0);
  EXPECT_TRUE(logged(log, "b.png could not be read \xE2\x80\x94 left out"));
  // The literal is split after \x97 because a hex escape takes in all hex digits that follow it,
  // and 256 would become part of it.
  EXPECT_TRUE(logged(log, "360 photos: 3, re-projected into 3 views each at 256\xC3\x97" "256, 90\xC2\xB0 FOV"));

  // The view straight ahead looks at the panorama's centre, where blue begins.
  const std::optional<gs::RGB8Image> ahead = gs::readImage(result.frames[3], false);
  ASSERT_TRUE(ahead.has_value());
  EXPECT_EQ(ahead->width, 256);
  // Column 200 lies right of the centre column 128, and column 50 left of it. Channel 2 is blue
  // and channel 0 red; 150 sits between the source values 20 and 220, with room for JPEG loss.
  const std::uint8_t* right = ahead->pixels.data() + (128 * 256 + 200) * 3;
  EXPECT_GT(right[2], 150);
  const std::uint8_t* left = ahead->pixels.data() + (128 * 256 + 50) * 3;
  EXPECT_GT(left[0], 150);

  // The folder "none" is never created; a missing folder is reported as one without 360 photos.
  EXPECT_EQ(failureOf((photos / "none").string(), InputKind::Photos360, (folder / "f2").string()),
            "No 360 photos (2:1 equirectangular images) in " + (photos / "none").string());
}

TEST(InstaPhotos, EachPhotoSplitsIntoItsTwoLenses) {
  const fs::path folder = testing::freshFolder("insp");
  const fs::path photos = folder / "photos";
  fs::create_directories(photos);
  ASSERT_TRUE(gs::writeJpeg((photos / "IMG_1.insp").string(), halves(400, 200), 95));
  // The ratio 300 / 160 = 1.875 is refused, while 300 / 151 ≈ 1.987 below is accepted although it
  // is not exactly 2.
  ASSERT_TRUE(gs::writeJpeg((photos / "IMG_2.insp").string(), halves(300, 160), 95));  // 300 < 318
  ASSERT_TRUE(gs::writeJpeg((photos / "IMG_3.insp").string(), halves(300, 151), 95));  // 300 ≥ 300
  std::ofstream((photos / "IMG_4.insp").string()) << "no picture";

  struct Case { int maxDimension; int side; std::string first; };
  // A limit of 100 shrinks the 200-pixel halves of IMG_1 to 100; a limit of 0 leaves them at 200.
  for (const Case& c : {Case{100, 100, "f00001_lens0.jpg"}, Case{0, 200, "f00001_lens0.jpg"}}) {
    SCOPED_TRACE(c.maxDimension);
    IngestSettings settings;
    settings.maxDimension = c.maxDimension;
    LogStore log(50);
    const ExtractionResult result = FrameExtractor(&log, "", nullptr)
                                        .extract(photos.string(), InputKind::DualFisheye, settings,
                                                 (folder / "frames").string(), {});
    EXPECT_EQ(namesOf(result.frames),
              (std::vector<std::string>{"f00001_lens0.jpg", "f00001_lens1.jpg",
                                        "f00003_lens0.jpg", "f00003_lens1.jpg"}));
    EXPECT_EQ(result.lensSize, c.side);
    ASSERT_TRUE(result.lensIntrinsics.has_value());
    EXPECT_EQ(result.lensIntrinsics->cameraModel, "OPENCV_FISHEYE");
    // The two files left out are counted as photos too: 4 photos listed, 2 usable, 2 lenses each.
    EXPECT_EQ(result.summary, "4 lens frames from 4 Insta360 photos");
    EXPECT_TRUE(logged(log, "IMG_2.insp is not two fisheye pictures side by side \xE2\x80\x94 left out"));
    EXPECT_TRUE(logged(log, "IMG_4.insp is not two fisheye pictures side by side \xE2\x80\x94 left out"));
    const std::optional<gs::RGB8Image> lens0 = gs::readImage(result.frames[0], false);
    const std::optional<gs::RGB8Image> lens1 = gs::readImage(result.frames[1], false);
    ASSERT_TRUE(lens0 && lens1);
    EXPECT_EQ(lens0->width, c.side);
    EXPECT_EQ(lens0->height, c.side);
    EXPECT_GT(lens0->pixels[0], 150);  // the left half is lens 0
    EXPECT_GT(lens1->pixels[2], 150);
  }
  const fs::path empty = folder / "empty";
  fs::create_directories(empty);
  EXPECT_EQ(failureOf(empty.string(), InputKind::DualFisheye, (folder / "f2").string()),
            "No Insta360 photos (.insp) in " + empty.string());
}

TEST(Photos360, AFrameThatCannotBeWrittenFailsTheStepByItsName) {
  const fs::path folder = testing::freshFolder("photos360-unwritable");
  const fs::path photos = folder / "photos";
  fs::create_directories(photos);
  ASSERT_TRUE(gs::writeJpeg((photos / "a.jpg").string(), halves(400, 200), 90));
  ASSERT_TRUE(gs::writeJpeg((photos / "IMG_1.insp").string(), halves(400, 200), 95));
  struct Case { InputKind kind; const char* blocked; const char* what; };
  for (const Case& c : {Case{InputKind::Photos360, "f00001_v01.jpg", "Could not write the 360 view "},
                        Case{InputKind::DualFisheye, "f00001_lens1.jpg", "Could not write the frame "}}) {
    SCOPED_TRACE(c.blocked);
    const fs::path out = folder / "frames";
    IngestSettings settings;
    settings.viewsPerFrame = 3;
    settings.viewResolution = 256;
    settings.includePoles = false;
    // The output folder is made afresh by the extraction: a folder takes the frame's place
    // once the photo is under way.
    const ExtractionProgress plant = [&](const std::string&, std::optional<double>) {
      // Repeated progress reports do no harm, since create_directories accepts a folder that is
      // already there. The inner x keeps the folder from being empty, so a plain remove could not
      // clear it away.
      fs::create_directories(out / c.blocked / "x");
    };
    try {
      FrameExtractor(nullptr, "", nullptr).extract(photos.string(), c.kind, settings, out.string(), plant);
      ADD_FAILURE() << "no exception";
    } catch (const IngestError& e) {
      EXPECT_EQ(std::string(e.what()), c.what + (out / c.blocked).string() + ".");
    }
  }
}

}  // namespace
}  // namespace vesk
