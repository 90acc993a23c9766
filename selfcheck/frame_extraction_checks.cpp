/*
 * Checks what happens to a project's frames before and around the solve. testFramesAndGrowth()
 * compares pure functions with fixed answers, then saves a project and loads it twice to see which
 * frame lists survive. testUprightVideo() makes its own input: it draws a two-colour picture,
 * wraps its JPEG in a rotated MOV through FFmpeg and runs the frame extractor on that clip. The
 * colours of the first extracted frame then show which way it was turned. Results go out through
 * reportCheck().
 */
#include "selfcheck/frame_extraction_checks.h"

#include "core/child_process.h"
#include "core/project.h"
#include "core/project_file.h"
#include "core/text.h"
#include "files/image_io.h"
#include "gs/train/trainer_options.h"
#include "ingest/frame_extractor.h"
#include "selfcheck/selfcheck_runner.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

namespace vesk {
namespace {

namespace fs = std::filesystem;

// The excluded names must come back in the same order, and the scan group's image must still be
// counted as a scan image.
bool sameProjectFrames(const Project& read, const std::vector<std::string>& excluded) {
  return read.excludedFrames == excluded && read.scanImages().count("scan_00.jpg") == 1;
}

// Ten copies of one JPEG as an MJPEG clip in a MOV whose display matrix turns it a quarter
// turn clockwise. False when any step of the writing fails.
bool writePortraitClip(const std::string& path, const std::string& jpeg) {
  // Steps that can fail break out of the do-while(false), so failure and success share the
  // clean-up below it. Only a failed allocation of the context returns early, when there is
  // nothing else to free.
  AVFormatContext* output = nullptr;
  if (avformat_alloc_output_context2(&output, nullptr, "mov", path.c_str()) < 0 || !output) return false;
  bool written = false;
  AVPacket* packet = nullptr;
  do {
    AVStream* stream = avformat_new_stream(output, nullptr);
    if (!stream) break;
    stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    stream->codecpar->codec_id = AV_CODEC_ID_MJPEG;
    stream->codecpar->width = 160;
    stream->codecpar->height = 120;
    stream->time_base = AVRational{1, 10};
    // FFmpeg 5.1 keeps a stream's display matrix as stream side data.
    std::uint8_t* side = av_stream_new_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, 36);
    if (!side) break;
    // The first entries are 16.16 fixed point, so 65536 is 1.0, and the last is 2.30, where
    // 1073741824 is 1.0. The matrix sends (x, y) to (-y, x): a step to the right becomes a step
    // down, so the left edge of the picture ends up on top.
    const std::int32_t matrix[9] = {0, 65536, 0, -65536, 0, 0, 0, 0, 1073741824};
    std::memcpy(side, matrix, sizeof matrix);
    if (!(output->oformat->flags & AVFMT_NOFILE) && avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE) < 0)
      break;
    if (avformat_write_header(output, nullptr) < 0) break;
    packet = av_packet_alloc();
    if (!packet) break;
    int sent = 0;
    for (; sent < 10; ++sent) {
      if (av_new_packet(packet, static_cast<int>(jpeg.size())) < 0) break;
      std::memcpy(packet->data, jpeg.data(), jpeg.size());
      packet->stream_index = 0;
      // Writing the header may change the stream's time base, so the times are converted from
      // tenths of a second to whatever it is now. With a base of 1/10240, frame 3 gets the
      // timestamp 3072.
      packet->pts = packet->dts = av_rescale_q(sent, AVRational{1, 10}, stream->time_base);
      packet->duration = av_rescale_q(1, AVRational{1, 10}, stream->time_base);
      packet->flags |= AV_PKT_FLAG_KEY;
      // The call takes over the packet's data and leaves the packet blank, which is why the same
      // packet can be filled again in the next round.
      if (av_interleaved_write_frame(output, packet) < 0) break;
    }
    // If a frame failed, sent is below 10 and the trailer is not attempted.
    written = sent == 10 && av_write_trailer(output) == 0;
  } while (false);
  // Freeing a null packet does nothing, so this also serves the breaks before its allocation. The
  // file is closed only if it was opened here, and before the context that holds its handle is
  // freed.
  av_packet_free(&packet);
  if (output->pb && !(output->oformat->flags & AVFMT_NOFILE)) avio_closep(&output->pb);
  avformat_free_context(output);
  return written;
}

// Gives red and blue only, as green is the same all over the test picture. The caller must keep x
// and y inside the image.
std::string pixelText(const gs::RGB8Image& image, int x, int y) {
  const std::size_t at = (static_cast<std::size_t>(y) * image.width + x) * 3;
  return std::to_string(image.pixels[at]) + "/" + std::to_string(image.pixels[at + 2]);
}

}  // namespace

void testFramesAndGrowth() {
  // Numbers are expected to count by value and case not at all: F1, then the twos, then f10, with
  // the subfolder last. A plain byte comparison would put f002b.jpg ahead of f02.jpg and f10.jpg
  // ahead of f2.jpg.
  std::vector<std::string> names{"f10.jpg", "f2.jpg", "F1.jpg", "f002b.jpg", "lens1/f3.jpg", "f02.jpg"};
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return naturalLess(a, b); });
  std::string order;
  for (const std::string& name : names) order += name + " ";
  reportCheck(names[0] == "F1.jpg" && names[1] == "f02.jpg" && names[3] == "f002b.jpg" && names[4] == "f10.jpg",
              "frames sort as a file browser lists them (" + order + ")");

  reportCheck(gs::pacedGrowthSpacing(300) == 2 && gs::pacedGrowthSpacing(1302) == 7,
              "paced growth: unchanged under 300 photos, 7 for 1,302");

  const fs::path temp = selfTestTempFolder();
  const fs::path project = temp / "Temple_quillane";  // need not exist
  // Covers four kinds of argument: a path inside the project becomes relative, one with a space is
  // also quoted, one outside the project shrinks to its file name, and a plain option stays as it
  // is.
  const std::string shown =
      commandLine("colmap",
                  {"bundle_adjuster", "--input_path", (project / "colmap" / "depmap" / "in").string(), "--output_path",
                   (project / "my out").string(), "--vocab", (temp / "vt.bin").string(), "-q"},
                  project.string());
  // Built through fs::path so that the expected text has the platform's own separators.
  const std::string inside = (fs::path("colmap") / "depmap" / "in").string();
  reportCheck(shown == "colmap bundle_adjuster --input_path " + inside + " --output_path \"my out\" --vocab vt.bin -q",
              "the log shows a command's paths from the project folder (" + shown + ")");

  const SelfTestFolder folder("vesk_selftest_excluded");
  Project first;
  first.name = "Excluded";
  first.folder = folder.path();
  CameraGroup scan;
  scan.kind = "scan";
  scan.images = {"scan_00.jpg"};
  first.groups = {scan};
  first.excludedFrames = {"f00004.jpg", "sub/f00005.jpg"};
  first.save();
  const Project read = loadProject(folder.path());
  bool kept = sameProjectFrames(read, first.excludedFrames) && !read.solveExcludedFrames;
  // An empty set differs from no set: the first load must find the value absent, and this second
  // round must bring it back present but empty.
  first.solveExcludedFrames = std::vector<std::string>{};
  first.save();
  const Project again = loadProject(folder.path());
  kept = kept && again.solveExcludedFrames && again.solveExcludedFrames->empty();
  reportCheck(kept, "the project keeps the frames left out of the solve, and the set its solve used");
}

void testUprightVideo() {
  const SelfTestFolder folder("vesk_selftest_upright");
  gs::RGB8Image picture;
  picture.width = 160;
  picture.height = 120;
  picture.pixels.resize(160 * 120 * 3);
  // Red on the left half, blue on the right. After a clockwise quarter turn red must be on top and
  // blue at the bottom; a turn the other way would swap them, and no turn would leave them side by
  // side.
  for (int y = 0; y < 120; ++y)
    for (int x = 0; x < 160; ++x) {
      std::uint8_t* p = picture.pixels.data() + (static_cast<std::size_t>(y) * 160 + x) * 3;
      const bool red = x < 80;
      p[0] = red ? 220 : 20;
      p[1] = 20;
      p[2] = red ? 20 : 220;
    }
  gs::writeJpeg(folder.file("frame.jpg"), picture, 95);
  const std::string jpeg = readWholeFile(folder.file("frame.jpg"));
  const std::string clip = folder.file("portrait.mov");
  if (jpeg.empty() || !writePortraitClip(clip, jpeg)) {
    reportCheck(false, "upright video: could not write the test clip");
    return;
  }

  // The turned clip is 120 x 160, so a limit of 80 on the longer side gives 60 x 80. Blur
  // rejection is off so that these flat, identical frames are not judged by sharpness.
  IngestSettings settings;
  settings.targetFrameCount = 4;
  settings.maxDimension = 80;
  settings.blurRejection = false;
  std::string failure;
  std::optional<gs::RGB8Image> frame;
  try {
    FrameExtractor extractor(nullptr, "", nullptr);
    const ExtractionResult result = extractor.extract(
        clip, InputKind::Video, settings, folder.file("frames"), [](const std::string&, std::optional<double>) {}, 0,
        nullptr);
    if (!result.frames.empty()) frame = gs::readImage(result.frames.front(), false);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  std::string label = "upright video: a portrait clip turned before it is scaled";
  bool upright = false;
  // The size test keeps the fixed sample points, the furthest at (30, 70), inside the image. A
  // smaller frame is reported by its size alone, and no frame at all by the error text.
  if (frame && frame->width > 30 && frame->height > 70) {
    label += " (" + std::to_string(frame->width) + "x" + std::to_string(frame->height) + ", top " +
             pixelText(*frame, 30, 10) + ", bottom " + pixelText(*frame, 30, 70) + ", left " +
             pixelText(*frame, 10, 40) + ")";
    const auto at = [&](int x, int y, int c) {
      return frame->pixels[(static_cast<std::size_t>(y) * frame->width + x) * 3 + c];
    };
    // The samples lie well away from the colour border at y = 40, and the limits of 150 and 100
    // sit far from the drawn 220 and 20, leaving room for JPEG and scaling losses.
    upright = frame->width == 60 && frame->height == 80 && at(30, 10, 0) > 150 && at(30, 10, 2) < 100 &&
              at(30, 70, 2) > 150 && at(30, 70, 0) < 100;
  } else if (frame) {
    label += " (" + std::to_string(frame->width) + "x" + std::to_string(frame->height) + ")";
  } else {
    label += " (" + failure + ")";
  }
  reportCheck(upright, label);
}

}  // namespace vesk
