/*
 * Runs the extractor on clips synthesized on the spot and checks what it leaves behind: the JPEG
 * files, the returned result and the log lines. The fixture encodes one plain clip for the whole
 * suite, while tests that need blur, a sphere or a rotation make their own clip in the same
 * folder. Log text is read back through logTexts and matched whole with hasLine, or by prefix
 * where it holds measured values. The last tests cover the route through the ffmpeg program, from
 * its arguments to its progress lines. Both ffmpeg and ffprobe must be on the search path.
 */
#include "ingest/frame_extractor.h"

#include "core/child_process.h"
#include "core/log_store.h"
#include "files/image_io.h"
#include "ingest/ffmpeg_fallback.h"
#include "core/ingest_error.h"
#include "media_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace vesk {
namespace {

std::vector<std::string> logTexts(const LogStore& log) {
  std::vector<std::string> texts;
  for (const LogLine& line : log.recentLines()) texts.push_back(line.text);
  return texts;
}

// Compares whole lines, so one changed digit or space in a log message fails the test.
bool hasLine(const std::vector<std::string>& lines, const std::string& text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

std::string fileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// The folder is emptied once per suite, not per test, so every test needs output names of its own.
// The log is an ordinary member, and since GoogleTest builds a new fixture object for each test,
// it starts empty every time.
class FrameExtraction : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = testing::freshFolder("extract");
    // 3 s at 10 fps, 320x240. The expected sizes, rates and log lines of the tests that use plain_
    // derive from these numbers.
    plain_ = testing::makeClip(folder_, "plain.mp4", "testsrc2=size=320x240:rate=10:duration=3");
  }
  std::string out(const std::string& name) { return (folder_ / name).string(); }
  static std::filesystem::path folder_;
  static std::string plain_;
  LogStore log_{100};
};
std::filesystem::path FrameExtraction::folder_;
std::string FrameExtraction::plain_;

TEST_F(FrameExtraction, OrdinaryClipAtTheFittedSize) {
  const std::string frames = out("plain-frames");
  std::filesystem::create_directories(frames);
  // Planted to show that extract clears old pictures from a folder it reuses. Otherwise a shorter
  // second run would leave frames of the first among its own.
  std::ofstream(frames + "/stale.jpg") << "from an earlier run";
  IngestSettings settings;
  settings.targetFrameCount = 12;
  settings.maxDimension = 200;
  // Rejection is on unless switched off, as the blur tests below rely on. Here it would make the
  // frame count depend on the picture content.
  settings.blurRejection = false;
  FrameExtractor extractor(&log_, "", nullptr);
  std::vector<double> fractions;
  const ExtractionResult result = extractor.extract(
      plain_, InputKind::Video, settings, frames,
      [&](const std::string&, std::optional<double> f) { fractions.push_back(f.value_or(-1)); });

  // Resampling may gain or lose a frame at the ends of the clip, so one either side of 12 is
  // accepted, and the texts below are built from the real count.
  ASSERT_GE(result.frames.size(), 11u);
  ASSERT_LE(result.frames.size(), 13u);
  EXPECT_EQ(fileName(result.frames.front()), "f00001.jpg");
  EXPECT_TRUE(std::is_sorted(result.frames.begin(), result.frames.end()));
  EXPECT_FALSE(std::filesystem::exists(frames + "/stale.jpg"));
  // Counts everything in the folder, so a leftover temporary file would fail here too.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(frames), {}),
            static_cast<long>(result.frames.size()));
  const std::string n = std::to_string(result.frames.size());
  EXPECT_EQ(result.summary, n + " frames @ 200x150");
  EXPECT_FALSE(result.intrinsics);
  const auto lines = logTexts(log_);
  EXPECT_TRUE(hasLine(lines, "Video: 320x240, 10.00 fps, 0m03s, h264"));
  // 12 frames over 3 s give 4 fps. The longer side shrinks from 320 to 200, a factor of 0.625,
  // which takes 240 to 150.
  EXPECT_TRUE(hasLine(lines, "Sampling 4.000 fps -> ~12 frames at 200x150"));
  EXPECT_TRUE(hasLine(lines, "Extracted " + n + " frames"));
  EXPECT_FALSE(fractions.empty());
  // Progress reports without a fraction were stored as -1, so only the upper bound can be checked.
  EXPECT_LE(*std::max_element(fractions.begin(), fractions.end()), 1.0);

  // ffprobe judges the frame: a baseline JPEG at the fitted size.
  const std::string probe = out("probe.txt");
  // std::system hands back only an exit status, so the output goes through a file.
  ASSERT_EQ(std::system(("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 \"" +
                         result.frames.front() + "\" > \"" + probe + "\"").c_str()), 0);
  std::string described;
  std::getline(std::ifstream(probe), described);
  EXPECT_EQ(described, "mjpeg,200,150");
}

// The clip is stored as 320x240 with a 90 degree turn in its side data, so it is shown as 240x320.
// Fitting that to 160 halves it to 120x160; ignoring the turn would give 160x120. This run also
// shows that a null log and an empty progress callback are accepted.
TEST_F(FrameExtraction, TurnedClipComesOutUpright) {
  const std::string turned = out("turned.mp4");
  ASSERT_TRUE(testing::remuxWithSideData(plain_, turned, {90.0, {}}));
  IngestSettings settings;
  settings.targetFrameCount = 3;
  settings.maxDimension = 160;
  const ExtractionResult result =
      FrameExtractor(nullptr, "", nullptr).extract(turned, InputKind::Video, settings, out("turned-frames"), {});
  ASSERT_FALSE(result.frames.empty());
  int w = 0, h = 0;
  ASSERT_TRUE(gs::imageSize(result.frames.front(), w, h));
  EXPECT_EQ(w, 120);
  EXPECT_EQ(h, 160);
}

// Frame n of a 4 s clip sampled 20 times is taken near (n - 1) / 5 s. Blur from 1 to 1.99 s
// therefore hits frames 6 to 10, and the table allows one more on either side because sampling may
// shift by a frame.
TEST_F(FrameExtraction, BlurryStretchesAreRejectedWithinTheCap) {
  struct Case {
    const char* name;
    const char* blurredSeconds;  // of a 4 s clip at 10 fps
    int target;
    std::size_t fewest, most;    // frames rejected
    int firstBlurred, lastBlurred;  // frame numbers that may be rejected
  };
  const Case cases[] = {
      {"stretch", "between(t,1,1.99)", 20, 4, 6, 5, 11},
      // 9 of 20 sampled frames are blurred, but at most floor(0.4 × 20) = 8 go.
      {"long", "between(t,0,1.79)", 20, 8, 8, 1, 10},
      // Eight frames are too few to judge.
      {"few", "between(t,1,1.99)", 8, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The single quotes keep the commas inside between() from ending the filter in ffmpeg's filter
    // syntax.
    const std::string clip = testing::makeClip(
        folder_, std::string(c.name) + ".mp4", "testsrc2=size=320x240:rate=10:duration=4",
        std::string("boxblur=8:enable='") + c.blurredSeconds + "'");
    IngestSettings settings;
    settings.targetFrameCount = c.target;
    LogStore log(100);
    const ExtractionResult result = FrameExtractor(&log, "", nullptr)
        .extract(clip, InputKind::Video, settings, out(std::string(c.name) + "-frames"), {});
    EXPECT_GE(result.rejected.size(), c.fewest);
    EXPECT_LE(result.rejected.size(), c.most);
    // Rejected frames are not replaced by others: kept and rejected together still make up the
    // target.
    EXPECT_EQ(result.frames.size() + result.rejected.size(), static_cast<std::size_t>(c.target));
    for (const std::string& frame : result.rejected) {
      EXPECT_FALSE(std::filesystem::exists(frame)) << frame;
      // "f00005.jpg" gives "00005", which stoi reads as decimal 5 despite the leading zeros.
      const int number = std::stoi(fileName(frame).substr(1, 5));
      EXPECT_GE(number, c.firstBlurred) << frame;
      EXPECT_LE(number, c.lastBlurred) << frame;
    }
    const auto lines = logTexts(log);
    if (c.most == 0) {
      EXPECT_EQ(result.summary.find("blurry"), std::string::npos);
      continue;
    }
    const std::string k = std::to_string(result.rejected.size());
    // The summary leads with the number sampled, not the number kept: with 8 rejected it reads "20
    // frames @ 320x240 (8 blurry rejected)".
    EXPECT_EQ(result.summary, std::to_string(c.target) + " frames @ 320x240 (" + k +
                                  " blurry rejected)");
    // The median score depends on the decoded pixels, so only the text before it and the closing
    // bracket are fixed.
    const auto rejectedLine = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.rfind("Rejected " + k + " blurry frames (median score ", 0) == 0;
    });
    ASSERT_NE(rejectedLine, lines.end());
    EXPECT_EQ(rejectedLine->back(), ')');
    // The remark about directions belongs to sphere views; an ordinary clip has a single sequence
    // to judge.
    EXPECT_EQ(rejectedLine->find("directions"), std::string::npos);
  }
}

TEST_F(FrameExtraction, EquirectangularClipBecomesPinholeViews) {
  const std::string clip =
      testing::makeClip(folder_, "sphere.mp4", "testsrc2=size=2048x1024:rate=2:duration=2");
  IngestSettings settings;
  settings.viewsPerFrame = 4;
  settings.includePoles = true;
  settings.viewResolution = 100;  // raised to 256
  LogStore log(100);
  const ExtractionResult result =
      FrameExtractor(&log, "", nullptr).extract(clip, InputKind::Video360, settings, out("sphere-frames"), {});
  ASSERT_EQ(result.frames.size(), 24u);  // 4 spheres × 6 views
  // Looks at the fourth and last sphere, which shows that the numbering counts spheres while the
  // tag tells the views of one sphere apart.
  for (const char* tag : {"v00", "v01", "v02", "v03", "vup", "vdn"})
    EXPECT_TRUE(std::filesystem::exists(out("sphere-frames") + "/f00004_" + tag + ".jpg")) << tag;
  int w = 0, h = 0;
  ASSERT_TRUE(gs::imageSize(result.frames.front(), w, h));
  EXPECT_EQ(w, 256);
  EXPECT_EQ(h, 256);
  ASSERT_TRUE(result.intrinsics);
  EXPECT_EQ(result.intrinsics->cameraModel, "PINHOLE");
  // A 90 degree view has a focal length of half its width: 128 / tan(45°) = 128. The tolerance
  // absorbs rounding in the tangent.
  EXPECT_NEAR(result.intrinsics->fx, 128.0, 1e-9);
  EXPECT_NEAR(result.intrinsics->fy, 128.0, 1e-9);
  EXPECT_EQ(result.intrinsics->cx, 128.0);
  EXPECT_EQ(result.intrinsics->cy, 128.0);
  EXPECT_EQ(result.summary, "24 views");
  const auto lines = logTexts(log);
  // 2 s at 2 fps hold only four frames, so all of them are used.
  EXPECT_TRUE(hasLine(lines, "Sampling 2.000 fps -> ~4 spheres x 6 views at 256x256"));
  EXPECT_TRUE(hasLine(lines, "Produced 24 rectilinear views (f=128.0 px)"));
  // Views of four frames each are too few to judge, whatever the total.
  EXPECT_TRUE(hasLine(lines, "No frames fell below the blur threshold"));
}

// Nine frames per direction are just enough, since eight are too few to judge. The filter counts
// frames from 0 and the file names from 1, so n = 4 is f00005.
TEST_F(FrameExtraction, EachViewDirectionIsJudgedOnItsOwn) {
  // Nine spheres, the fifth blurred: each of the three views loses that one frame.
  const std::string clip = testing::makeClip(
      folder_, "blurred-sphere.mp4", "testsrc2=size=2048x1024:rate=3:duration=3",
      "boxblur=10:enable='between(n,4,4)'");
  IngestSettings settings;
  settings.viewsPerFrame = 3;
  settings.viewResolution = 256;
  settings.targetFrameCount = 27;
  LogStore log(100);
  const ExtractionResult result = FrameExtractor(&log, "", nullptr)
      .extract(clip, InputKind::Video360, settings, out("blurred-sphere-frames"), {});
  std::vector<std::string> rejected;
  for (const std::string& frame : result.rejected) rejected.push_back(fileName(frame));
  EXPECT_EQ(rejected, (std::vector<std::string>{"f00005_v00.jpg", "f00005_v01.jpg", "f00005_v02.jpg"}));
  EXPECT_EQ(result.frames.size(), 24u);
  EXPECT_EQ(result.summary, "27 views (3 blurry rejected)");
  const auto lines = logTexts(log);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("Rejected 3 blurry frames (median score ", 0) == 0 &&
           l.find(", each of 3 directions judged on its own)") != std::string::npos;
  }));
}

// Yaws are spread evenly from 0 and wrapped to the half-open range above -180 up to 180: with six
// views, 240 becomes -120 and 300 becomes -60, while 180 stays.
TEST(SphereViews, AroundTheHorizonAndThePoles) {
  IngestSettings settings;
  std::vector<SphereView> views = viewNames(settings);
  ASSERT_EQ(views.size(), 6u);
  const double yaws[] = {0, 60, 120, 180, -120, -60};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(views[i].yaw, yaws[i], 1e-9);
  EXPECT_EQ(views[5].tag, "v05");
  // Two views are raised to three, at 0, 120 and -120, and the poles make five. The pitch offset
  // tilts the horizon views only; the upper pole stays at 90.
  settings.viewsPerFrame = 2;
  settings.pitchOffset = -10;
  settings.includePoles = true;
  views = viewNames(settings);
  ASSERT_EQ(views.size(), 5u);
  EXPECT_NEAR(views[2].yaw, -120, 1e-9);
  EXPECT_EQ(views[1].pitch, -10);
  EXPECT_EQ(views[3].tag, "vup");
  EXPECT_EQ(views[3].pitch, 90);
  EXPECT_EQ(views[4].tag, "vdn");
}

TEST_F(FrameExtraction, FailuresAUserCanMeet) {
  const std::string text = out("notes.mp4");
  std::ofstream(text) << "just some words, not a video\n";
  const std::string blocker = out("a-file");
  // A plain file where a parent folder is needed makes creating the output folder fail on any
  // system. The reason after the prefix is the system's own wording, so an empty message in the
  // table stands for a prefix check.
  std::ofstream(blocker) << "x";
  // Already set before extract starts, so the outcome does not depend on timing. The table keeps a
  // pointer to it, so it must outlive the loop.
  std::atomic<bool> cancelled{true};
  struct Case { std::string input; InputKind kind; std::string outDir; const std::atomic<bool>* cancel; std::string message; };
  const Case cases[] = {
      {text, InputKind::Video, out("e1"), nullptr, "Could not read video metadata from " + text + "."},
      {plain_, InputKind::Video, blocker + "/frames", nullptr, ""},  // starts "Could not create "
      {plain_, InputKind::Video, out("e3"), &cancelled, "Cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outDir);
    try {
      FrameExtractor(nullptr, "", c.cancel).extract(c.input, c.kind, IngestSettings{}, c.outDir, {});
      ADD_FAILURE() << "no exception";
    } catch (const IngestError& e) {
      if (c.message.empty())
        EXPECT_EQ(std::string(e.what()).rfind("Could not create " + c.outDir + ": ", 0), 0u) << e.what();
      else
        EXPECT_EQ(e.what(), c.message);
    }
  }
}

// An MP3 with a cover picture has a video stream but no footage. The in-process decoder refuses
// it, the refusal is logged, and the ffmpeg program gets its turn; its failure is the one the
// caller sees.
TEST_F(FrameExtraction, FallsBackToTheFfmpegProgram) {
  // The in-process decoder takes no cover art for footage, so this file goes to the program.
  const std::string art = out("art.png");
  const std::string song = out("song.mp3");
  testing::runFfmpeg("-f lavfi -i color=red:size=32x32 -frames:v 1 \"" + art + "\"");
  testing::runFfmpeg("-f lavfi -i sine=duration=0.5 -i \"" + art +
                     "\" -map 0:a -map 1:v -c:v png -disposition:v attached_pic \"" + song + "\"");
  // Stands in for ffmpeg: prints seven lines and exits with 3. The error keeps the last five,
  // line3 to line7, which bounds the message however much the program prints.
  const std::string failing = out("fake-ffmpeg");
  std::ofstream(failing) << "#!/bin/sh\nfor i in 1 2 3 4 5 6 7; do echo line$i; done\nexit 3\n";
  // Without the execute permission the script could not be started, and the test would see a
  // different error.
  std::filesystem::permissions(failing, std::filesystem::perms::owner_all);

  struct Case { std::string program; std::string message; };
  for (const Case& c : {Case{"", "Frame extraction produced no images."},
                        Case{failing, "ffmpeg failed (exit 3)\nline3\nline4\nline5\nline6\nline7"}}) {
    SCOPED_TRACE(c.program);
    LogStore log(100);
    try {
      FrameExtractor(&log, c.program, nullptr)
          .extract(song, InputKind::Video, IngestSettings{}, out("fallback-frames"), {});
      ADD_FAILURE() << "no exception";
    } catch (const IngestError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    const auto lines = logTexts(log);
    EXPECT_TRUE(hasLine(lines, "In-process decoding failed (" + song +
                                   " has no decodable video track.); retrying with ffmpeg."));
    // The logged command says "ffmpeg" even when another program path was set. Only the fixed
    // start is compared, as paths follow.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("$ ffmpeg -hide_banner -nostdin -y -protocol_whitelist file -i ", 0) == 0;
    }));
  }
}

TEST(FfmpegFallback, ArgumentsKeepToLocalFilesAndEscapePercents) {
  const auto folder = testing::freshFolder("fallback");
  const std::string clip = testing::makeClip(folder, "plain.mp4", "testsrc2=size=160x120:rate=10:duration=1");
  // The folder name itself looks like a frame pattern. Its percent signs have to be doubled in the
  // output argument, or ffmpeg would put the frame number into the folder name.
  const std::string frames = (folder / "100%_done_%05d").string();
  std::filesystem::create_directories(frames);
  const std::vector<std::string> arguments =
      ffmpegVideoArguments(clip, frames, 4.0, {"scale=80:60:flags=lanczos"}, {""}, 2);
  const auto input = std::find(arguments.begin(), arguments.end(), "-i");
  ASSERT_NE(input, arguments.end());
  // ffmpeg applies an option to the next input, so the whitelist has to stand before -i. The
  // search stops at input, which makes a result equal to input mean "not found".
  const auto whitelist = std::find(arguments.begin(), input, "-protocol_whitelist");
  ASSERT_NE(whitelist, input);
  EXPECT_EQ(*(whitelist + 1), "file");
  // The explicit file: keeps ffmpeg from reading a colon in a path as the end of a protocol name.
  EXPECT_EQ(*(input + 1), "file:" + clip);
  // Frames are dropped to the target rate before scaling, so that only the ones kept are scaled.
  EXPECT_TRUE(std::find(arguments.begin(), arguments.end(), "[0:v]fps=4.000000,scale=80:60:flags=lanczos[o0]") != arguments.end());
  EXPECT_EQ(arguments.back(), (folder / "100%%_done_%%05d" / "f%05d.jpg").string());
  EXPECT_EQ(ffmpegOutputPattern("/p", "v03"), "/p/f%05d_v03.jpg");

  // Runs the real program to show that the doubled percents end up in the literal folder. 1 s at 4
  // fps gives the four files.
  const ProcessResult run = runProcess("ffmpeg", arguments, {});
  ASSERT_EQ(run.exitCode, 0);
  EXPECT_TRUE(std::filesystem::exists(frames + "/f00001.jpg"));
  EXPECT_TRUE(std::filesystem::exists(frames + "/f00004.jpg"));
  int w = 0, h = 0;
  ASSERT_TRUE(gs::imageSize(frames + "/f00001.jpg", w, h));
  EXPECT_EQ(w, 80);

  // Spaces after the equals sign are skipped; a line without a frame number gives -1, which no
  // real frame has.
  struct Case { const char* line; int frame; };
  for (const Case& c : {Case{"frame=   12 fps=0.0 q=2.0", 12}, Case{"frame=7", 7},
                        Case{"size=N/A time=00:00:01.00", -1}, Case{"frame", -1}})
    EXPECT_EQ(ffmpegFrameNumber(c.line), c.frame) << c.line;
}

}  // namespace
}  // namespace vesk
