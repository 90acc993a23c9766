/*
 * Runs the frame extractor on dual-fisheye clips produced with the ffmpeg program and checks the
 * frames, their names, times, lens intrinsics and log lines. The main clip has a red and a blue
 * square track with a green preview between them, so the mean colour of a frame tells which track
 * it came from. Other tests cover a clip with a single track, the fallback to an external ffmpeg
 * program, a frame that can't be written, and the arguments built for reading one lens. The ffmpeg
 * program must be on the path, since the fixture and several tests call it by name.
 */
#include "ingest/frame_extractor.h"

#include "core/child_process.h"
#include "core/ingest_error.h"
#include "core/log_store.h"
#include "files/image_io.h"
#include "ingest/ffmpeg_fallback.h"
#include "media_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>

namespace vesk {
namespace {

std::vector<std::string> logTexts(const LogStore& log) {
  std::vector<std::string> texts;
  for (const LogLine& line : log.recentLines()) texts.push_back(line.text);
  return texts;
}

// Matches a whole log line, not a part of one, so the wording and numbers of the messages are
// pinned down.
bool hasLine(const std::vector<std::string>& lines, const std::string& text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

std::vector<std::string> namesOf(const std::vector<std::string>& paths) {
  std::vector<std::string> names;
  for (const std::string& path : paths) names.push_back(std::filesystem::path(path).filename().string());
  return names;
}

// Must return void because of the ASSERT inside. A failure there leaves only this helper, so the
// caller goes on and its later checks may fail as well.
void ffmpegRun(const std::vector<std::string>& arguments) {
  // -nostdin keeps ffmpeg from waiting for keyboard input, and -y lets it replace an existing file
  // without asking.
  std::vector<std::string> all = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  const ProcessResult run = runProcess("ffmpeg", all, {});
  ASSERT_EQ(run.exitCode, 0) << (run.lastLines.empty() ? run.error : run.lastLines.back());
}

// Two square lens tracks, red and blue, with a small preview stream between them, as a camera
// may store one.
std::string makeDualFisheyeClip(const std::filesystem::path& folder, int side, double seconds) {
  const std::string path = (folder / "clip.insv").string();
  const std::string size = std::to_string(side) + "x" + std::to_string(side);
  const std::string length = std::to_string(seconds);
  // The order of the -map options fixes the track order: red is video stream 0, green 1 and blue
  // 2. The container is named with -f mp4 because ffmpeg can't derive it from the .insv ending.
  ffmpegRun({"-f", "lavfi", "-i", "color=red:size=" + size + ":rate=10:duration=" + length,
             "-f", "lavfi", "-i", "color=green:size=64x32:rate=10:duration=" + length,
             "-f", "lavfi", "-i", "color=blue:size=" + size + ":rate=10:duration=" + length,
             "-map", "0", "-map", "1", "-map", "2", "-c:v", "libx264", "-preset", "ultrafast",
             "-pix_fmt", "yuv420p", "-f", "mp4", path});
  return path;
}

std::array<int, 3> meanColour(const std::string& path) {
  // An unreadable file becomes an empty image; its sums stay 0 and the divisor is held at 1, so
  // the result is black instead of a division by zero.
  const gs::RGB8Image image = gs::readImage(path, false).value_or(gs::RGB8Image{});
  std::array<long, 3> sum{};
  for (std::size_t i = 0; i < image.pixels.size(); ++i) sum[i % 3] += image.pixels[i];
  const long n = std::max<long>(1, static_cast<long>(image.pixels.size() / 3));
  return {static_cast<int>(sum[0] / n), static_cast<int>(sum[1] / n), static_cast<int>(sum[2] / n)};
}

// The clip is encoded once for the suite and then only read, while each test writes under its own
// names in the shared folder. The log is an ordinary member and so starts empty for each test.
class FisheyeExtraction : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = testing::freshFolder("fisheye");
    clip_ = makeDualFisheyeClip(folder_, 98, 3.0);
  }
  std::string out(const std::string& name) { return (folder_ / name).string(); }
  static std::filesystem::path folder_;
  static std::string clip_;
  LogStore log_{200};
};
std::filesystem::path FisheyeExtraction::folder_;
std::string FisheyeExtraction::clip_;

TEST_F(FisheyeExtraction, OneFramePerLensFromTheSquareTracksOnly) {
  IngestSettings settings;
  settings.maxDimension = 64;
  settings.blurRejection = false;
  settings.fisheyeFieldOfView = 190;
  FrameExtractor extractor(&log_, "", nullptr);
  std::vector<double> fractions;
  // A missing progress fraction is recorded as -1, so the range check further down fails if a
  // report comes without one.
  const ExtractionResult result = extractor.extract(
      clip_, InputKind::DualFisheye, settings, out("frames"),
      [&](const std::string&, std::optional<double> f) { fractions.push_back(f.value_or(-1)); }, 6);

  // Target 6 over 2 lenses: 1 fps for 3 s.
  const std::vector<std::string> expected = {"f00001_lens0.jpg", "f00001_lens1.jpg",
                                             "f00002_lens0.jpg", "f00002_lens1.jpg",
                                             "f00003_lens0.jpg", "f00003_lens1.jpg"};
  EXPECT_EQ(namesOf(result.frames), expected);
  // Sorting by name keeps the two lenses of one moment next to each other, with lens 0 first.
  EXPECT_TRUE(std::is_sorted(result.frames.begin(), result.frames.end()));
  // The preview stream between the lenses is no lens: lens 1 is the blue track.
  const auto lens0 = meanColour(result.frames[0]);
  const auto lens1 = meanColour(result.frames[1]);
  // Video and JPEG compression shift pure colours a little, so the limits leave room while still
  // telling red from blue.
  EXPECT_GT(lens0[0], 200);
  EXPECT_LT(lens0[2], 60);
  EXPECT_GT(lens1[2], 200);
  EXPECT_LT(lens1[0], 60);
  int w = 0, h = 0;
  ASSERT_TRUE(gs::imageSize(result.frames[0], w, h));
  EXPECT_EQ(w, 64);
  EXPECT_EQ(h, 64);

  ASSERT_TRUE(result.lensIntrinsics.has_value());
  EXPECT_EQ(result.lensIntrinsics->cameraModel, "OPENCV_FISHEYE");
  // In the equidistant model the radius is focal length times angle. Half of 190° is 95° = 1.658
  // rad, and it reaches the image edge at 32 pixels, so the focal length is 32 / 1.658 = 19.3,
  // which the log shows as 19.
  EXPECT_NEAR(result.lensIntrinsics->fx, 32.0 / (95.0 * 3.14159265358979 / 180.0), 1e-6);
  EXPECT_DOUBLE_EQ(result.lensIntrinsics->cx, 32.0);
  EXPECT_EQ(result.lensSize, 64);
  EXPECT_EQ(result.summary, "6 frames from 2 lenses @ 64x64");
  EXPECT_TRUE(std::all_of(fractions.begin(), fractions.end(), [](double f) { return f >= 0 && f <= 1; }));

  const auto lines = logTexts(log_);
  EXPECT_TRUE(hasLine(lines, "Sampling 1.000 fps -> ~6 frames (3 per lens x 2) at 64x64"));
  EXPECT_TRUE(hasLine(lines, "Lens 0: 3 frames"));
  EXPECT_TRUE(hasLine(lines, "Lens 1: 3 frames"));
  // The escapes are the UTF-8 bytes of the degree sign and the dash. A hex escape takes in
  // following hex digits, so the spaces after them also end the escapes.
  EXPECT_TRUE(hasLine(lines, "Fisheye lens assumed 190\xC2\xB0 \xE2\x80\x94 starting focal 19 px "
                             "(COLMAP refines it)"));
}

TEST_F(FisheyeExtraction, FrameTimesKeepOneFramePerIntervalFromTheStart) {
  IngestSettings settings;
  settings.blurRejection = false;
  std::map<std::string, double> times;
  FrameExtractor extractor(&log_, "", nullptr);
  const ExtractionResult result =
      extractor.extract(clip_, InputKind::DualFisheye, settings, out("timed"), {}, 6, &times);
  ASSERT_EQ(result.frames.size(), 6u);
  ASSERT_EQ(times.size(), 6u);
  // At 1 fps the three intervals start at 0, 1 and 2 seconds. The map is keyed by file name
  // without its folder, and both lenses have entries of their own.
  EXPECT_NEAR(times.at("f00001_lens0.jpg"), 0.0, 1e-6);
  EXPECT_NEAR(times.at("f00002_lens0.jpg"), 1.0, 1e-6);
  EXPECT_NEAR(times.at("f00003_lens1.jpg"), 2.0, 1e-6);
  // The lens side 98 is under the limit and even: no scaling.
  int w = 0, h = 0;
  ASSERT_TRUE(gs::imageSize(result.frames[0], w, h));
  EXPECT_EQ(w, 98);
}

TEST_F(FisheyeExtraction, OneTrackIsOneLensAndProgramFailuresNameTheLens) {
  IngestSettings settings;
  settings.blurRejection = false;
  {
    // A log of its own keeps these messages apart from those of the second half of the test.
    LogStore log(100);
    const std::string plain = testing::makeClip(folder_, "plain.mp4", "testsrc2=size=96x64:rate=10:duration=2");
    const ExtractionResult result =
        FrameExtractor(&log, "", nullptr).extract(plain, InputKind::DualFisheye, settings, out("one"), {}, 4);
    // A target of 4 for one lens over 2 seconds means 2 fps. The 96x64 picture ends up as a 64x64
    // lens image, the length of its shorter side.
    ASSERT_EQ(result.frames.size(), 4u);
    EXPECT_EQ(namesOf(result.frames).front(), "f00001_lens0.jpg");
    EXPECT_EQ(result.lensSize, 64);
    EXPECT_EQ(result.summary, "4 frames from 1 lenses @ 64x64");
    EXPECT_TRUE(hasLine(logTexts(log), "This clip has no pair of square lens tracks; treating its "
                                       "one track as a single fisheye lens."));
  }
  // Cover art only: the in-process decoder refuses it, so the ffmpeg program takes over.
  const std::string art = out("art.png");
  const std::string song = out("song.insv");
  ffmpegRun({"-f", "lavfi", "-i", "color=red:size=48x32", "-frames:v", "1", art});
  ffmpegRun({"-f", "lavfi", "-i", "sine=duration=0.5", "-i", art, "-map", "0:a", "-map", "1:v",
             "-c:v", "png", "-disposition:v", "attached_pic", "-f", "mp4", song});
  const std::string failing = out("fake-ffmpeg");
  // The stream is a temporary, so the script is flushed and closed at the end of this statement,
  // before it is started; some systems refuse to run a file still open for writing. It reports one
  // frame and then exits with 1, so output alone must not count as success.
  std::ofstream(failing) << "#!/bin/sh\necho frame=1\nexit 1\n";
  // A newly written file has no execute permission, and without it the program would fail to start
  // rather than exit with 1.
  std::filesystem::permissions(failing, std::filesystem::perms::owner_all);
  LogStore log(100);
  try {
    FrameExtractor(&log, failing, nullptr).extract(song, InputKind::DualFisheye, settings, out("failing"), {});
    ADD_FAILURE() << "no exception";
  } catch (const IngestError& e) {
    EXPECT_EQ(std::string(e.what()), "ffmpeg failed on lens 0 (exit 1)");
  }
  EXPECT_TRUE(hasLine(logTexts(log), "In-process decoding failed (" + song +
                                         " has no decodable video track.); retrying with ffmpeg."));
}

TEST_F(FisheyeExtraction, AFrameThatCannotBeWrittenFailsTheStepByItsName) {
  IngestSettings settings;
  settings.maxDimension = 64;
  settings.blurRejection = false;
  const std::filesystem::path frames = out("unwritable");
  const std::filesystem::path blocked = frames / "f00002_lens0.jpg";
  // The extraction makes its folder afresh; once the first frame is out, a folder takes the
  // second one's place.
  const ExtractionProgress plant = [&](const std::string&, std::optional<double>) {
    std::filesystem::create_directories(blocked / "x");
  };
  try {
    FrameExtractor(&log_, "", nullptr).extract(clip_, InputKind::DualFisheye, settings, frames.string(), plant, 6);
    ADD_FAILURE() << "no exception";
  } catch (const IngestError& e) {
    EXPECT_EQ(std::string(e.what()), "Could not write the frame " + blocked.string() + ".");
  }
}

TEST_F(FisheyeExtraction, ProgramArgumentsEscapePercentsAndReadOneLens) {
  // The folder name contains percent signs that ffmpeg would read as part of its numbering
  // pattern. Doubled, they stand for themselves, and only the %05d in the file name still counts
  // frames.
  const std::string frames = out("50%_d%05d");
  // ffmpeg doesn't create missing output folders, so this one has to exist before the run.
  std::filesystem::create_directories(frames);
  const std::vector<std::string> arguments =
      ffmpegLensArguments(clip_, frames, "0:v:2", "fps=1.000000", "lens1", 2);
  EXPECT_EQ(arguments.back(), out("50%%_d%%05d") + "/f%05d_lens1.jpg");
  const ProcessResult run = runProcess("ffmpeg", arguments, {});
  ASSERT_EQ(run.exitCode, 0);
  ASSERT_TRUE(std::filesystem::exists(frames + "/f00001_lens1.jpg"));
  // A high blue mean proves that stream 0:v:2 was read, and not the green preview before it.
  EXPECT_GT(meanColour(frames + "/f00001_lens1.jpg")[2], 200);
}

}  // namespace
}  // namespace vesk
