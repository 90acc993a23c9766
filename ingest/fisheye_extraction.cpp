/*
 * Extracts still frames from each lens track of a fisheye video. It works out the lens count,
 * sampling rate and frame size once, then decodes the lenses one after another through a filter
 * graph and writes JPEGs tagged "lens0", "lens1" and so on. If decoding in the process fails, that
 * lens can be redone with the external ffmpeg program using the same sampling, crop and scale. The
 * frames of the lenses end up in one sorted list, with a starting camera estimate for the size
 * written.
 */
#include "ingest/frame_extractor.h"

#include "core/child_process.h"
#include "core/ingest_error.h"
#include "core/text.h"
#include "core/tool_discovery.h"
#include "ingest/ffmpeg_fallback.h"
#include "ingest/frame_decoder.h"
#include "ingest/frame_naming.h"
#include "ingest/jpeg_encoder.h"
#include "ingest/video_info.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <system_error>

namespace vesk {

namespace {

constexpr int kMostLenses = 4;

bool endsWith(const std::string& text, const std::string& end) {
  // The length test comes first because the subtraction is unsigned and would wrap for a text
  // shorter than the ending.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

// A non-null frameTimes changes how frames are chosen: the graph then has no fps step, the handler
// picks pictures by their timestamps, and the ffmpeg program is not used as a fallback because it
// reports no times.
ExtractionResult FrameExtractor::extractFisheye(const std::string& input,
                                                const std::string& outDir,
                                                const IngestSettings& settings,
                                                const ExtractionProgress& progress,
                                                int targetFrames,
                                                std::map<std::string, double>* frameTimes) {
  const ToolLocation ffmpeg = findFfmpeg(ffmpegLocation);
  const VideoInfo video = probeVideo(input);
  info("Dual-fisheye video: " + video.summary());

  // Only square tracks are lenses: a clip may carry a preview stream beside them.
  int lenses = 1;
  if (video.squarePair) {
    lenses = static_cast<int>(video.squareTracks.size());
  } else {
    warn("This clip has no pair of square lens tracks; treating its one track as a single "
         "fisheye lens.");
  }
  lenses = std::clamp(lenses, 1, kMostLenses);

  // The target is for the whole clip, so it is shared out: 300 frames over 2 lenses asks for 150
  // from each. The floor of 1 covers a target smaller than the lens count.
  const double rate = video.rateFor(std::max(1, targetFrames / lenses));
  const int side = video.lensSide > 0 ? video.lensSide : std::min(video.width, video.height);
  int lensFrame = 0;
  int unused = 0;
  fitSize(side, side, settings.maxDimension, lensFrame, unused);
  // An estimate used for messages and progress only; it does not limit the frames written. It is
  // at least 1 because report divides by it.
  const int expected = std::max(1, static_cast<int>(video.duration * rate));
  const std::string size = std::to_string(lensFrame) + "x" + std::to_string(lensFrame);
  info("Sampling " + formatFixed(rate, 3) + " fps -> ~" + std::to_string(expected * lenses) +
       " frames (" + std::to_string(expected) + " per lens x " + std::to_string(lenses) + ") at " +
       size);

  // Each optional step carries its own trailing comma, so an empty one simply drops out of the
  // graph.
  const std::string scaleStep = lensFrame != side ? "scale=" + std::to_string(lensFrame) + ":" +
                                                        std::to_string(lensFrame) +
                                                        ":flags=lanczos,"
                                                  : std::string();
  // A single track that is not square keeps its centred square, or no frame would fit the
  // square encoder.
  const bool square = video.squarePair || video.width == video.height;
  const std::string cropStep =
      square ? std::string() : "crop=" + std::to_string(side) + ":" + std::to_string(side) + ",";
  const std::string rateStep = frameTimes ? std::string() : "fps=" + formatFixed(rate, 6) + ",";
  // The graph has to begin with "[in]", since FrameDecoder inserts the clip's rotation right after
  // that label. A 2880 pixel lens reduced to 1600 at rate 2 gives
  // "[in]fps=2.000000,scale=1600:1600:flags=lanczos,format=yuvj420p[out0]".
  const std::string graph = "[in]" + rateStep + cropStep + scaleStep + "format=yuvj420p[out0]";
  const std::filesystem::path folder = pathFromUtf8(outDir);

  ExtractionResult result;
  for (int lens = 0; lens < lenses; ++lens) {
    if (cancelled()) throw IngestError("Cancelled");
    const std::string tag = "lens" + std::to_string(lens);
    // A track of -1 leaves the choice of video stream to the decoder.
    const int track = video.squarePair ? video.squareTracks[static_cast<std::size_t>(lens)] : -1;
    std::vector<std::string> written;
    std::string unwritten;  // a frame the in-process writer could not write
    auto report = [&](int n) {
      if (progress)
        progress("Extracting lens " + std::to_string(lens + 1) + "/" + std::to_string(lenses) +
                     ", frame " + std::to_string(n) + "/" + std::to_string(expected),
                 std::min(1.0, (static_cast<double>(n) / expected + lens) / lenses));
    };
    try {
      FrameDecoder decoder(input, graph, 1, track);
      JpegEncoder encoder(lensFrame, lensFrame, settings.jpegQuality);
      // Without a usable rate the interval is so long that only the first timed picture is kept.
      const double interval = rate > 0 ? 1.0 / rate : 1e300;
      double nextWanted = 0.0;
      int count = 0;
      decoder.run([&](int output, AVFrame* picture) {
        if (cancelled()) return false;
        double seconds = -1.0;
        if (frameTimes) {
          seconds = decoder.pictureSeconds(output, picture);
          // A negative time means the picture cannot be placed on the clip's timeline, so it is
          // skipped; the small tolerance absorbs rounding in the timestamps.
          if (seconds < 0 || nextWanted > seconds + 1e-6) return true;
          // Stepping from the wanted time, not the actual one, prevents drift: with an interval of
          // 0.5, a picture taken at 0.52 for 0.5 still leaves 1.0 as the next. After a gap the
          // first term wins: a picture at 3.0 when 1.0 was wanted moves on to 3.25, avoiding a
          // burst of catch-up frames.
          nextWanted = std::max(seconds + interval / 2, nextWanted + interval);
        }
        const std::string name = frameFileName(++count, tag);
        const std::string file = utf8FromPath(folder / name);
        if (!writeJpegFrame(encoder, picture, file)) {
          unwritten = file;
          return false;
        }
        written.push_back(file);
        if (frameTimes) (*frameTimes)[name] = seconds;
        report(count);
        return true;
      });
    } catch (const IngestError& error) {
      if (ffmpeg.executable.empty() || frameTimes) throw;
      warn(std::string("In-process decoding failed (") + error.what() + "); retrying with ffmpeg.");
      // Leftovers from the failed attempt would otherwise be found by the folder listing below and
      // counted as the program's frames.
      for (const std::string& frame : written) removeFile(frame);
      written.clear();

      // The same steps as the graph, but without labels, so the trailing commas are cut off here.
      std::string filter = "fps=" + formatFixed(rate, 6);
      if (!cropStep.empty()) filter += "," + cropStep.substr(0, cropStep.size() - 1);
      if (!scaleStep.empty()) filter += "," + scaleStep.substr(0, scaleStep.size() - 1);
      const std::string stream =
          "0:v:" + std::to_string(video.squarePair ? track : 0);
      const std::vector<std::string> arguments =
          ffmpegLensArguments(input, outDir, stream, filter, tag, settings.jpegQuality);
      info("$ " + commandLine("ffmpeg", arguments, utf8FromPath(folder.parent_path())));
      const ProcessResult run = runFfmpeg(ffmpeg, arguments, cancel, report);
      if (run.exitCode != 0)
        throw IngestError("ffmpeg failed on lens " + std::to_string(lens) + " (exit " +
                          std::to_string(run.exitCode) + ")");
      // The program does not report the names it wrote, so they are found by their ending. If the
      // folder cannot be listed, the loop has no entries and the lens counts 0 frames.
      const std::string ending = "_" + tag + ".jpg";
      std::error_code listError;
      for (const auto& entry : std::filesystem::directory_iterator(folder, listError)) {
        const std::string name = utf8FromPath(entry.path().filename());
        if (name.size() > ending.size() && endsWith(name, ending))
          written.push_back(utf8FromPath(entry.path()));
      }
    }
    // Not in the decoder's catch: the ffmpeg program would write to the same place.
    if (!unwritten.empty()) throw IngestError("Could not write the frame " + unwritten + ".");
    info("Lens " + std::to_string(lens) + ": " + std::to_string(written.size()) + " frames");
    result.frames.insert(result.frames.end(), written.begin(), written.end());
  }

  // In names like "f00001_lens0.jpg" the number comes before the tag, so sorting places the
  // lenses' frames of the same number side by side.
  std::sort(result.frames.begin(), result.frames.end());
  // Computed for the scaled frame, not the source track, so that it matches the files on disk.
  result.lensIntrinsics = fisheyeIntrinsics(lensFrame, settings.fisheyeFieldOfView);
  result.lensSize = lensFrame;
  info("Fisheye lens assumed " + formatFixed(settings.fisheyeFieldOfView, 0) +
       "\xC2\xB0 \xE2\x80\x94 starting focal " + formatFixed(result.lensIntrinsics->fx, 0) +
       " px (COLMAP refines it)");
  result.summary = std::to_string(result.frames.size()) + " frames from " +
                   std::to_string(lenses) + " lenses @ " + size;
  return result;
}

}  // namespace vesk
