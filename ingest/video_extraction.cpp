/*
 * Samples a video at an even rate and writes JPEG frames, one per moment for an ordinary video and
 * a set of flat views per moment for a 360 one. Each view is a branch of one filter graph, which
 * an in-process decoder runs while a callback encodes the pictures. If that fails with an
 * IngestError and an ffmpeg program was found, the partial frames are deleted and the same filters
 * are handed to ffmpeg. Both ways end in one sorted list of files.
 */
#include "ingest/frame_extractor.h"

#include "core/child_process.h"
#include "core/text.h"
#include "core/tool_discovery.h"
#include "ingest/equirect_reprojection.h"
#include "ingest/ffmpeg_fallback.h"
#include "ingest/frame_decoder.h"
#include "ingest/frame_naming.h"
#include "core/ingest_error.h"
#include "ingest/jpeg_encoder.h"
#include "ingest/video_info.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

namespace vesk {

std::vector<SphereView> viewNames(const IngestSettings& settings) {
  const int n = std::max(settings.viewsPerFrame, 3);
  std::vector<SphereView> views;
  for (int i = 0; i < n; ++i) {
    double yaw = (360.0 / n) * i;
    // Keeps the yaw above -180 and at most 180. Eight views give 0, 45, 90, 135, 180, -135, -90
    // and -45.
    if (yaw > 180.0) yaw -= 360.0;
    char tag[16];
    std::snprintf(tag, sizeof tag, "v%02d", i);
    views.push_back({yaw, settings.pitchOffset, tag});
  }
  // The poles come on top of the ring and ignore the pitch offset, so eight views per frame become
  // ten.
  if (settings.includePoles) {
    views.push_back({0.0, 90.0, "vup"});
    views.push_back({0.0, -90.0, "vdn"});
  }
  return views;
}

namespace {

std::string viewFilter(bool is360, const SphereView& view, const IngestSettings& settings,
                       int width, int height, const VideoInfo& info) {
  const std::string w = std::to_string(width);
  const std::string h = std::to_string(height);
  if (!is360) {
    // An empty filter means the picture already has the right size; the graph must then leave out
    // the comma as well.
    if (width == info.width && height == info.height) return {};
    return "scale=" + w + ":" + h + ":flags=lanczos";
  }
  // The views are square, so one angle serves both directions.
  const std::string fov = formatFixed(settings.fieldOfView, 4);
  return "v360=input=e:output=flat:yaw=" + formatFixed(view.yaw, 4) +
         ":pitch=" + formatFixed(view.pitch, 4) + ":roll=0:h_fov=" + fov + ":v_fov=" + fov +
         ":w=" + w + ":h=" + h + ":interp=lanczos";
}

}  // namespace

ExtractionResult FrameExtractor::extractVideo(const std::string& input, const std::string& outDir,
                                              const IngestSettings& settings,
                                              const ExtractionProgress& progress, bool is360,
                                              int targetFrames) {
  const ToolLocation ffmpeg = findFfmpeg(ffmpegLocation);
  const VideoInfo video = probeVideo(input);
  info((is360 ? "360 video: " : "Video: ") + video.summary());
  if (is360 && !video.looksEquirect)
    warn("Input does not look equirectangular (expected a 2:1 aspect ratio); re-projecting "
         "anyway.");

  const std::vector<SphereView> views =
      is360 ? viewNames(settings) : std::vector<SphereView>{SphereView{}};
  const int viewCount = static_cast<int>(views.size());
  // For a 360 video the target counts finished views, not moments: 300 frames with 10 views ask
  // for 30 spheres. At least 8 are asked for however small the target.
  const double rate = video.rateFor(is360 ? std::max(8, targetFrames / viewCount) : targetFrames);
  int width = 0;
  int height = 0;
  if (is360) {
    // An even side suits the yuvj420p format used below, which halves the colour planes in both
    // directions.
    width = height = std::max(256, settings.viewResolution - settings.viewResolution % 2);
  } else {
    fitSize(video.width, video.height, settings.maxDimension, width, height);
  }
  // An estimate for messages and progress: 12.5 seconds at 2 fps gives 25. The minimum of 1 keeps
  // the progress division valid, and report caps the fraction in case more frames arrive.
  const int expected = std::max(1, static_cast<int>(video.duration * rate));
  info("Sampling " + formatFixed(rate, 3) + " fps -> ~" + std::to_string(expected) +
       (is360 ? " spheres x " + std::to_string(viewCount) + " views" : std::string(" frames")) +
       " at " + std::to_string(width) + "x" + std::to_string(height));

  std::vector<std::string> filters;
  for (const SphereView& view : views)
    filters.push_back(viewFilter(is360, view, settings, width, height, video));

  ExtractionResult result;
  std::vector<int> counters(views.size(), 0);
  const std::string progressText = is360 ? "Re-projecting sphere " : "Extracting frame ";
  auto report = [&](int n) {
    if (progress)
      progress(progressText + std::to_string(n) + "/" + std::to_string(expected),
               std::min(1.0, static_cast<double>(n) / expected));
  };

  try {
    std::string graph = "[in]fps=" + formatFixed(rate, 6);
    // Two views give [in]fps=…,split=2[t0][t1];[t0]…[out0];[t1]…[out1]. The number in each out
    // label is the view's index, which is how the callback finds the encoder, counter and tag for
    // a picture.
    if (viewCount >= 2) {
      graph += ",split=" + std::to_string(viewCount);
      for (int i = 0; i < viewCount; ++i) graph += "[t" + std::to_string(i) + "]";
      for (int j = 0; j < viewCount; ++j)
        graph += ";[t" + std::to_string(j) + "]" + filters[static_cast<std::size_t>(j)] +
                 ",format=yuvj420p[out" + std::to_string(j) + "]";
    } else {
      if (!filters[0].empty()) graph += "," + filters[0];
      graph += ",format=yuvj420p[out0]";
    }
    FrameDecoder decoder(input, graph, viewCount, -1);
    std::vector<std::unique_ptr<JpegEncoder>> encoders;
    for (int j = 0; j < viewCount; ++j)
      encoders.push_back(std::make_unique<JpegEncoder>(width, height, settings.jpegQuality));
    const std::filesystem::path folder = pathFromUtf8(outDir);
    decoder.run([&](int output, AVFrame* picture) {
      if (cancelled()) return false;
      const auto j = static_cast<std::size_t>(output);
      const int n = ++counters[j];
      const std::string file = utf8FromPath(folder / frameFileName(n, views[j].tag));
      if (writeJpegFrame(*encoders[j], picture, file)) result.frames.push_back(file);
      // Only the first view reports, so a moment counts once and not once per view.
      if (output == 0) report(n);
      return true;
    });
  } catch (const IngestError& error) {
    // Without an ffmpeg program to fall back on, the decoder's own error is passed on unchanged.
    if (ffmpeg.executable.empty()) throw;
    warn(std::string("In-process decoding failed (") + error.what() + "); retrying with ffmpeg.");
    // These must go before the retry, because its results are found by listing every .jpg in the
    // folder and leftovers would be counted among them.
    for (const std::string& frame : result.frames) removeFile(frame);
    result.frames.clear();
    std::fill(counters.begin(), counters.end(), 0);

    std::vector<std::string> tags;
    for (const SphereView& view : views) tags.push_back(view.tag);
    const std::vector<std::string> arguments =
        ffmpegVideoArguments(input, outDir, rate, filters, tags, settings.jpegQuality);
    info("$ " + commandLine("ffmpeg", arguments,
                            utf8FromPath(pathFromUtf8(outDir).parent_path())));
    const ProcessResult run = runFfmpeg(ffmpeg, arguments, cancel, report);
    if (run.exitCode != 0) {
      std::string message = "ffmpeg failed (exit " + std::to_string(run.exitCode) + ")";
      // Only the last five lines are quoted: of eight, those from index 3 on.
      const std::size_t from = run.lastLines.size() > 5 ? run.lastLines.size() - 5 : 0;
      for (std::size_t i = from; i < run.lastLines.size(); ++i) message += "\n" + run.lastLines[i];
      throw IngestError(message);
    }
    std::error_code listError;
    for (const auto& entry : std::filesystem::directory_iterator(pathFromUtf8(outDir), listError))
      if (entry.path().extension() == ".jpg") result.frames.push_back(utf8FromPath(entry.path()));
  }

  // The callback adds files as pictures arrive, with views interleaved, and a directory listing
  // has no set order. Sorting by path gives both ways the same order.
  std::sort(result.frames.begin(), result.frames.end());
  const std::string count = std::to_string(result.frames.size());
  if (is360) {
    const KnownIntrinsics camera = pinholeForFov(width, settings.fieldOfView);
    result.intrinsics = camera;
    info("Produced " + count + " rectilinear views (f=" + formatFixed(camera.fx, 1) + " px)");
    result.summary = count + " views";
  } else {
    info("Extracted " + count + " frames");
    result.summary = count + " frames @ " + std::to_string(width) + "x" + std::to_string(height);
  }
  return result;
}

}  // namespace vesk
