/*
 * Fills folders with tiny photos, clips and scanner files and checks which inputs are found in
 * them, in what order and of which kind. Names decide part of it and content the rest: a picture
 * or clip twice as wide as high is taken as a full sphere, and readable scanner data tells which
 * clips belong to it. Two clips are encoded once per suite and copied under the names a test
 * needs; files whose content does not matter come from touch.
 */
#include "ingest/input_classification.h"

#include "files/image_io.h"
#include "selfcheck/e57_writer.h"
#include "selfcheck/scanner_capture_fixtures.h"
#include "media_fixtures.h"

#include <gtest/gtest.h>

#include <fstream>

namespace vesk {
namespace {

namespace fs = std::filesystem;

// Only the proportions matter to the tests, so the picture is plain grey. ASSERT_TRUE leaves just
// this helper, so the calling test goes on after a failed write, though it is marked as failed.
void writePhoto(const fs::path& path, int width, int height) {
  fs::create_directories(path.parent_path());
  gs::RGB8Image image;
  image.width = width;
  image.height = height;
  image.pixels.assign(static_cast<std::size_t>(width) * height * 3, 128);
  ASSERT_TRUE(gs::writePng(path.string(), image));
}

// Makes the parent folders too, which later copy_file calls into the same folder depend on. The
// default text is no valid media, so a file made this way can be recognized by its name alone.
void touch(const fs::path& path, const std::string& text = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The two clips differ in shape: 64x48 is ordinary footage and 2048x1024, at 2:1, counts as a
// sphere. Tests copy them and must leave the originals unchanged.
class Classification : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clips_ = testing::freshFolder("clips");
    plain_ = testing::makeClip(clips_, "plain.mp4", "testsrc2=size=64x48:rate=2:duration=1");
    sphere_ = testing::makeClip(clips_, "sphere.mp4", "testsrc2=size=2048x1024:rate=1:duration=1");
  }
  static fs::path clips_;
  static std::string plain_;
  static std::string sphere_;
};
fs::path Classification::clips_;
std::string Classification::plain_;
std::string Classification::sphere_;

TEST_F(Classification, FolderOfPhotosAndClips) {
  const fs::path folder = testing::freshFolder("mixed");
  for (int i = 0; i < 12; ++i) writePhoto(folder / ("p" + std::to_string(i) + ".png"), 6, 4);
  // Copied in reverse name order, so the expected list shows that clips are sorted by name after
  // the photo folder. The upper-case .MP4 counts as a video as well.
  fs::copy_file(sphere_, folder / "b_sphere.mp4");
  fs::copy_file(plain_, folder / "a_walk.MP4");
  // Neither a project folder nor a hidden one contributes anything.
  touch(folder / "old_quillane" / "project.json", "{}");
  fs::copy_file(plain_, folder / "old_quillane" / "frames.mp4");
  fs::create_directories(folder / ".cache");
  fs::copy_file(plain_, folder / ".cache" / "hidden.mp4");
  const std::vector<InputSource> expected = {
      {folder.string(), InputKind::Images},
      {(folder / "a_walk.MP4").string(), InputKind::Video},
      {(folder / "b_sphere.mp4").string(), InputKind::Video360}};
  EXPECT_EQ(inputsAt(folder.string()), expected);
  EXPECT_FALSE(startsWithVideo(expected));
  // An empty list counts as starting with a video.
  EXPECT_TRUE(startsWithVideo({}));
}

// One .insp file decides for the whole folder even beside an ordinary photo, whereas wide photos
// need to be nearly all of them. An empty folder is still reported, as Images.
TEST_F(Classification, FoldersOfOneKind) {
  struct Case { const char* name; std::function<void(const fs::path&)> fill; InputKind kind; };
  const Case cases[] = {
      {"wide", [](const fs::path& f) {
         for (int i = 0; i < 9; ++i) writePhoto(f / ("w" + std::to_string(i) + ".png"), 20, 10);
         writePhoto(f / "z.png", 6, 4);  // 9 of 10 are 2:1
       }, InputKind::Photos360},
      {"insp", [](const fs::path& f) {
         touch(f / "IMG_1.insp");
         writePhoto(f / "other.png", 6, 4);
       }, InputKind::DualFisheye},
      {"empty", [](const fs::path&) {}, InputKind::Images},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = testing::freshFolder(std::string("kind-") + c.name);
    c.fill(folder);
    EXPECT_EQ(inputsAt(folder.string()), (std::vector<InputSource>{{folder.string(), c.kind}}));
  }
}

// An 8x4 photo is 2:1 and a 6x4 one is not. In the first pass only the 20 sampled photos are wide,
// in the second only the other 80 are, so counting the whole folder would give the opposite answer
// both times.
TEST_F(Classification, SamplesLargeFoldersEveryFifthPhoto) {
  // 100 photos sample 0, 5, 10 ... 95: only those decide.
  for (bool sampledAreWide : {true, false}) {
    SCOPED_TRACE(sampledAreWide);
    const fs::path folder = testing::freshFolder("hundred");
    for (int i = 0; i < 100; ++i) {
      // Padded to three digits so that name order equals number order; otherwise p10 would sort
      // before p2 and the sample would hit other photos.
      char name[16];
      std::snprintf(name, sizeof name, "p%03d.png", i);
      // With sampledAreWide true, photo 5 is wide and photo 6 is not; with false it is the other
      // way round.
      const bool wide = (i % 5 == 0) == sampledAreWide;
      writePhoto(folder / name, wide ? 8 : 6, 4);
    }
    EXPECT_EQ(isEquirectPhotoFolder(folder.string()), sampledAreWide);
  }
}

TEST_F(Classification, ScansAndCaptures) {
  const fs::path capture = testing::freshFolder("fjd");
  touch(capture / "walk.fjdata");
  fs::copy_file(plain_, capture / "VID_0001.insv");
  fs::copy_file(plain_, capture / "phone.mp4");
  // The capture's data cannot be read, so every .insv clip is taken as its own footage.
  EXPECT_EQ(inputsAt(capture.string()),
            (std::vector<InputSource>{{(capture / "walk.fjdata").string(), InputKind::Scan},
                                      {(capture / "phone.mp4").string(), InputKind::Video}}));
  // Both answers hold although the data is unreadable, so they cannot depend on parsing it.
  EXPECT_TRUE(isFjdCapture({(capture / "walk.fjdata").string(), InputKind::Scan}));
  EXPECT_TRUE(isDualFisheyeInput({(capture / "walk.fjdata").string(), InputKind::Scan}));

  // Readable data names the capture's own clip; the other .insv is the user's footage.
  const fs::path walk = testing::freshFolder("fjd-read");
  // The clip name is written into the data. Both .insv files are copies of the same clip, so that
  // name is all that separates the capture's own footage from the user's.
  touch(walk / "walk.fjdata", makeTestFjdData(1, 1, {{0, 0, 0, 0}, {1, 0, 0, 0}}, "VID_0001.insv"));
  fs::copy_file(plain_, walk / "VID_0001.insv");
  fs::copy_file(plain_, walk / "VID_0002.insv");
  EXPECT_EQ(inputsAt(walk.string()),
            (std::vector<InputSource>{{(walk / "walk.fjdata").string(), InputKind::Scan},
                                      {(walk / "VID_0002.insv").string(), InputKind::Video}}));

  // Of several scans the one with the most panoramas is the input.
  const fs::path scans = testing::freshFolder("e57-panoramas");
  E57Writer writer;
  // The blob goes in first because the XML handed to finish has to quote its offset.
  const std::uint64_t blob = writer.appendBlob(std::vector<std::uint8_t>(64, 7));
  const std::vector<std::uint8_t> withPanorama = writer.finish(
      "<e57Root><images2D><vectorChild><sphericalRepresentation><jpegImage fileOffset=\"" + std::to_string(blob) +
      "\" length=\"64\"/></sphericalRepresentation></vectorChild></images2D></e57Root>");
  // Comes first by name but holds no panorama, so choosing b.e57 shows that the panorama count
  // outranks the name.
  touch(scans / "a.e57");
  touch(scans / "b.e57", std::string(withPanorama.begin(), withPanorama.end()));
  EXPECT_EQ(inputsAt(scans.string()), (std::vector<InputSource>{{(scans / "b.e57").string(), InputKind::Scan}}));

  const fs::path site = testing::freshFolder("e57");
  // Neither scan has a readable panorama, so the first name wins. The .insp in a subfolder adds
  // the whole site folder as a second input, not the subfolder.
  touch(site / "b.e57");
  touch(site / "a.e57");
  touch(site / "rig" / "IMG_1.insp");
  writePhoto(site / "photo.png", 6, 4);  // ordinary photos beside a scan are not taken
  EXPECT_EQ(inputsAt(site.string()),
            (std::vector<InputSource>{{(site / "a.e57").string(), InputKind::Scan},
                                      {site.string(), InputKind::DualFisheye}}));

  // Only the frames of a phone capture are media.
  const fs::path phone = testing::freshFolder("phone");
  touch(phone / "capture.json", R"({"format": "nimbrel.capture"})");
  writePhoto(phone / "images" / "0001.png", 6, 4);
  writePhoto(phone / "thumbnails" / "0001.png", 6, 4);
  EXPECT_EQ(listMediaFiles(phone.string(), false),
            std::vector<std::string>{(phone / "images" / "0001.png").string()});
}

// A photo is opened as its whole folder, but its own type sets the kind: a.jpg gives Images
// although b.insp lies beside it. Clips and scans keep their own path. A file of unknown type
// comes back as Video, and videoInputProblem then supplies the message for the user.
TEST_F(Classification, SingleFiles) {
  const fs::path folder = testing::freshFolder("single");
  for (const char* name : {"a.jpg", "b.insp", "c.Insp", "notes.txt", "clip.ts", "scan.LAS"})
    touch(folder / name);
  fs::copy_file(plain_, folder / "walk.mov");
  struct Case { const char* name; std::string path; InputKind kind; std::optional<std::string> problem; };
  const std::string dir = folder.string();
  const Case cases[] = {
      {"a.jpg", dir, InputKind::Images, {}},
      {"b.insp", dir, InputKind::DualFisheye, {}},
      {"c.Insp", dir + "/c.Insp", InputKind::Video,
       "c.Insp is not a file Quillane reads. Open photos, a video, an E57 lidar scan, or an FJD "
       "capture's folder."},
      {"notes.txt", dir + "/notes.txt", InputKind::Video,
       "notes.txt is not a file Quillane reads. Open photos, a video, an E57 lidar scan, or an "
       "FJD capture's folder."},
      {"clip.ts", dir + "/clip.ts", InputKind::Video, {}},
      {"scan.LAS", dir + "/scan.LAS", InputKind::Scan, {}},
      {"walk.mov", dir + "/walk.mov", InputKind::Video, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<InputSource> inputs = inputsAt(dir + "/" + c.name);
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].path, c.path);
    EXPECT_EQ(inputs[0].kind, c.kind);
    EXPECT_EQ(videoInputProblem(inputs[0]), c.problem);
  }
  touch(folder / "cloud.fjdslamp2");
  // With no problem reported, value_or yields an empty text in which rfind finds nothing, so the
  // check fails as it should.
  EXPECT_EQ(videoInputProblem({dir + "/cloud.fjdslamp2", InputKind::Video}).value_or("").rfind(
                "cloud.fjdslamp2 is the scanner's raw data, which only FJD's software reads.", 0),
            0u);
}

TEST_F(Classification, ResolveAndExtensions) {
  EXPECT_EQ(resolveInput(sphere_, "").kind, InputKind::Video360);
  // A kind given as text overrides what the shape of the clip suggests.
  EXPECT_EQ(resolveInput(sphere_, "fisheye").kind, InputKind::DualFisheye);
  EXPECT_EQ(resolveInput(sphere_, "Video").kind, InputKind::Images);  // unknown text
  EXPECT_EQ(resolveInput(clips_.string(), "").kind, InputKind::Images);
  // Made absolute without the file having to exist.
  EXPECT_TRUE(fs::path(resolveInput("relative.mp4", "video").path).is_absolute());

  // The extension starts at the last dot of the last path part: a dot in a folder name does not
  // count, nor does the leading dot of a hidden file.
  struct Case { const char* path; const char* extension; };
  for (const Case& c : {Case{"A/B.JPG", ".jpg"}, Case{"noext", ""}, Case{"dir.d/file", ""},
                        Case{"x.tar.GZ", ".gz"}, Case{"/a/.hidden", ""}})
    EXPECT_EQ(lowerExtension(c.path), c.extension) << c.path;
  EXPECT_TRUE(isVideoFile("/x/clip.M2TS"));
  EXPECT_FALSE(isVideoFile("/x/clip.ts"));
  // A missing folder gives an empty list instead of an exception.
  EXPECT_TRUE(listMediaFiles((clips_ / "missing").string(), true).empty());
}

}  // namespace
}  // namespace vesk
