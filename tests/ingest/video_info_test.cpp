/*
 * Checks what the probing code reports for real clips, which ffmpeg generates into one folder
 * shared by the suite. Most tests build a file, pass its path to probeVideo and compare the
 * returned VideoInfo field by field. The refusal and silence tests also use tryProbeVideo, which
 * gives an empty result where probeVideo throws IngestError. The last test needs no file: it fills
 * in a VideoInfo by hand and checks the text and the sampling rate worked out from it.
 */
#include "ingest/video_info.h"

#include "core/ingest_error.h"
#include "media_fixtures.h"

#include <gtest/gtest.h>

#include <fstream>

namespace vesk {
namespace {

using testing::SideData;

class VideoProbe : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, so the plain clip is encoded a single time. Both
  // members are static for that reason, and tests that add files to the folder must pick names
  // that no other test uses.
  static void SetUpTestSuite() {
    folder_ = testing::freshFolder("probe");
    plain_ = testing::makeClip(folder_, "plain.mp4", "testsrc2=size=320x240:rate=10:duration=3");
  }
  static std::filesystem::path folder_;
  static std::string plain_;
};
std::filesystem::path VideoProbe::folder_;
std::string VideoProbe::plain_;

// The duration gets a tolerance because a container may round it to its own time base, while the
// frame rate must be exactly 10. Nothing in a plain 4:3 clip may hint at a panorama or a lens
// pair.
TEST_F(VideoProbe, ReadsAnOrdinaryClip) {
  const VideoInfo info = probeVideo(plain_);
  EXPECT_EQ(info.width, 320);
  EXPECT_EQ(info.height, 240);
  EXPECT_NEAR(info.duration, 3.0, 0.05);
  EXPECT_DOUBLE_EQ(info.fps, 10.0);
  EXPECT_EQ(info.codec, "h264");
  EXPECT_FALSE(info.hasSpherical);
  EXPECT_FALSE(info.looksEquirect);
  EXPECT_FALSE(info.projection);
  EXPECT_EQ(info.videoTrackCount, 1);
  EXPECT_FALSE(info.squarePair);
  EXPECT_EQ(info.summary(), "320x240, 10.00 fps, 0m03s, h264");
}

// Side data cannot be asked of the test source itself, so each case encodes a clip first and then
// remuxes it with the rotation or projection attached. A quarter turn either way swaps the
// reported width and height, and a half turn leaves them alone.
TEST_F(VideoProbe, DisplayRotationAndSphericalMetadata) {
  struct Case {
    const char* name;
    const char* size;
    SideData side;
    int width, height;
    bool looksEquirect;
    std::optional<std::string> projection;
  };
  // The last two rows have no side data and are both exactly 2:1, yet only 2048x1024 counts as
  // equirectangular. The shape alone is therefore not enough: 1920x960 is too small to be taken
  // for a panorama.
  const Case cases[] = {
      {"turned90", "320x240", {90.0, {}}, 240, 320, false, {}},
      {"turnedMinus90", "320x240", {-90.0, {}}, 240, 320, false, {}},
      {"turned180", "320x240", {180.0, {}}, 320, 240, false, {}},
      {"equirect", "320x240", {{}, AV_SPHERICAL_EQUIRECTANGULAR}, 320, 240, true, "equirectangular"},
      {"cubemap", "320x240", {{}, AV_SPHERICAL_CUBEMAP}, 320, 240, false, "cubemap"},
      {"tiled", "320x240", {{}, AV_SPHERICAL_EQUIRECTANGULAR_TILE}, 320, 240, false,
       "tiled-equirectangular"},
      // Metadata that says cubemap wins over a 2:1 picture.
      {"wideCubemap", "2048x1024", {{}, AV_SPHERICAL_CUBEMAP}, 2048, 1024, false, "cubemap"},
      {"wide", "2048x1024", {}, 2048, 1024, true, "equirectangular"},
      {"narrowWide", "1920x960", {}, 1920, 960, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The source and the remuxed file need different names, since one is read while the other is
    // written.
    const std::string source = testing::makeClip(
        folder_, std::string(c.name) + "-src.mp4",
        std::string("testsrc2=size=") + c.size + ":rate=2:duration=1");
    const std::string path = (folder_ / (std::string(c.name) + ".mp4")).string();
    ASSERT_TRUE(testing::remuxWithSideData(source, path, c.side));
    const VideoInfo info = probeVideo(path);
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, c.height);
    EXPECT_EQ(info.looksEquirect, c.looksEquirect);
    EXPECT_EQ(info.projection, c.projection);
    // This follows the metadata and not the guess: the "wide" case has a projection, but
    // hasSpherical stays false because the file itself declares none.
    EXPECT_EQ(info.hasSpherical, c.side.projection.has_value());
  }
}

// Both tracks are 64x64, so the pair is recognised and lensSide is the common edge length. Each
// -map takes one of the two inputs, which puts two video streams into a single file.
TEST_F(VideoProbe, TwoSquareTracksAreALensPair) {
  const std::string path = (folder_ / "pair.mkv").string();
  testing::runFfmpeg(
      "-f lavfi -i testsrc2=size=64x64:rate=5:duration=1 -f lavfi -i "
      "testsrc2=size=64x64:rate=5:duration=1 -map 0 -map 1 -c:v libx264 -preset ultrafast \"" +
      path + "\"");
  const VideoInfo info = probeVideo(path);
  EXPECT_EQ(info.videoTrackCount, 2);
  EXPECT_TRUE(info.squarePair);
  EXPECT_EQ(info.lensSide, 64);
  EXPECT_FALSE(info.looksEquirect);
}

TEST_F(VideoProbe, RefusesWhatIsNotAVideo) {
  const std::string text = (folder_ / "notes.mp4").string();
  std::ofstream(text) << "just some words, not a video\n";
  const std::string audio = (folder_ / "tone.m4a").string();
  testing::runFfmpeg("-f lavfi -i sine=duration=0.5 -c:a aac \"" + audio + "\"");
  // A playlist and a concat list name other files; they are refused, not followed.
  testing::runFfmpeg("-i \"" + plain_ + "\" -c copy -f hls -hls_time 1 \"" +
                     (folder_ / "list.m3u8").string() + "\"");
  const std::string concat = (folder_ / "joined.mp4").string();
  std::ofstream(concat) << "ffconcat version 1.0\nfile 'plain.mp4'\n";

  struct Case {
    std::string path;
    std::string message;
  };
  // The messages carry the full path, and they tell two failures apart: the sound file opens
  // properly but has no video track, while the others cannot be read as a video at all. The concat
  // list is named .mp4, so its extension must not hide what it contains.
  for (const Case& c : {Case{text, "Could not read video metadata from " + text + "."},
                        Case{audio, audio + " has no video track."},
                        Case{(folder_ / "list.m3u8").string(),
                             "Could not read video metadata from " + (folder_ / "list.m3u8").string() + "."},
                        Case{concat, "Could not read video metadata from " + concat + "."},
                        Case{(folder_ / "missing.mp4").string(),
                             "Could not read video metadata from " + (folder_ / "missing.mp4").string() + "."}}) {
    SCOPED_TRACE(c.path);
    // ADD_FAILURE does not end the test, so a file that is wrongly accepted still lets the
    // remaining cases run.
    try {
      probeVideo(c.path);
      ADD_FAILURE() << "no exception";
    } catch (const IngestError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_FALSE(tryProbeVideo(c.path));
  }
}

TEST_F(VideoProbe, TheLibrariesPrintNothingOfTheirOwn) {
  // Empty clips, as a scanner's folder may hold: each container's reader has its own complaint.
  for (const char* name : {"empty.mp4", "empty.mkv"}) {
    SCOPED_TRACE(name);
    const std::string path = (folder_ / name).string();
    // The temporary stream creates the file and closes it at once, leaving zero bytes for the
    // probe to open.
    std::ofstream{path};
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(tryProbeVideo(path));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

TEST(VideoInfoText, SummaryAndSamplingRate) {
  VideoInfo info;
  info.width = 1920;
  info.height = 1080;
  info.fps = 29.97;
  info.codec = "hevc";
  info.duration = 125.9;
  // Seconds are cut, not rounded: 125.9 s is 2 minutes and 5.9 seconds, shown as 2m05s.
  EXPECT_EQ(info.summary(), "1920x1080, 29.97 fps, 2m05s, hevc");

  struct Case { double duration, fps; int target; double rate; };
  // The rate is target / duration, held between 0.05 and the clip's own frame rate. 200 frames
  // from 240 s gives 0.833 a second; 200 from 10 s gives 20, but a 12 fps clip stops at 12; 100
  // from 3600 s would be 0.028 and is raised to 0.05. A duration of zero or less cannot be divided
  // by and gives 2.
  for (const Case& c : {Case{240, 30, 200, 200.0 / 240}, Case{10, 30, 200, 20},
                        Case{10, 12, 200, 12}, Case{3600, 30, 100, 0.05},
                        Case{0, 30, 200, 2}, Case{-1, 30, 200, 2}}) {
    SCOPED_TRACE(c.duration);
    info.duration = c.duration;
    info.fps = c.fps;
    EXPECT_NEAR(info.rateFor(c.target), c.rate, 1e-9);
  }
}

}  // namespace
}  // namespace vesk
