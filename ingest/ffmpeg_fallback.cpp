/*
 * Drives the external ffmpeg program: two builders turn a sampling job into an argument list, and
 * runFfmpeg starts the program and turns its output lines into frame counts. Both builders take
 * their file names from ffmpegOutputPattern, so frames are numbered and tagged alike whichever one
 * is used. Arguments are passed as a list of separate strings, with the input marked as a local
 * file.
 */
#include "ingest/ffmpeg_fallback.h"

#include "core/ingest_error.h"
#include "core/text.h"
#include "core/tool_discovery.h"
#include "ingest/frame_naming.h"

#include <algorithm>
#include <cstdlib>

namespace vesk {

namespace {
// The program reads the output name as a number pattern, in which "%%" stands for one literal
// percent sign: a folder "50%" is passed as "50%%" and still written to as "50%".
std::string doublePercents(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    escaped += c;
    if (c == '%') escaped += '%';
  }
  return escaped;
}
}  // namespace

std::string ffmpegOutputPattern(const std::string& outDir, const std::string& tag) {
  const std::string name =
      tag.empty() ? std::string("f%05d.jpg") : "f%05d_" + doublePercents(tag) + ".jpg";
  return utf8FromPath(pathFromUtf8(doublePercents(outDir)) / name);
}

std::vector<std::string> ffmpegVideoArguments(const std::string& input,
                                              const std::string& outDir, double rate,
                                              const std::vector<std::string>& viewFilters,
                                              const std::vector<std::string>& tags,
                                              int jpegQuality) {
  // The same whitelist as the in-process reader: nothing but local files.
  std::vector<std::string> arguments = {"-hide_banner", "-nostdin", "-y", "-protocol_whitelist",
                                        "file", "-i", "file:" + input};
  const std::size_t views = viewFilters.size();
  // For two views with filters A and B at rate 2 the graph becomes
  // "[0:v]fps=2.000000,split=2[t0][t1];[t0]A[o0];[t1]B[o1]". Sampling comes before the split, so
  // the views show the same moments.
  std::string graph = "[0:v]fps=" + formatFixed(rate, 6);
  if (views >= 2) {
    graph += ",split=" + std::to_string(views);
    for (std::size_t i = 0; i < views; ++i) graph += "[t" + std::to_string(i) + "]";
    for (std::size_t j = 0; j < views; ++j)
      graph += ";[t" + std::to_string(j) + "]" + viewFilters[j] + "[o" + std::to_string(j) + "]";
  } else {
    if (views == 1 && !viewFilters[0].empty()) graph += "," + viewFilters[0];
    graph += "[o0]";
  }
  arguments.push_back("-filter_complex");
  arguments.push_back(graph);
  // On the program's JPEG scale a lower number means better quality and larger files.
  const std::string quality = std::to_string(std::clamp(jpegQuality, 2, 31));
  // With no view filters there is still the one output [o0] to map. A view beyond the end of tags
  // gets an untagged name.
  for (std::size_t j = 0; j < std::max<std::size_t>(views, 1); ++j) {
    arguments.insert(arguments.end(), {"-map", "[o" + std::to_string(j) + "]", "-q:v", quality,
                                       ffmpegOutputPattern(outDir, j < tags.size() ? tags[j] : "")});
  }
  return arguments;
}

std::vector<std::string> ffmpegLensArguments(const std::string& input, const std::string& outDir,
                                             const std::string& stream,
                                             const std::string& filter, const std::string& tag,
                                             int jpegQuality) {
  return {"-hide_banner", "-nostdin", "-y", "-protocol_whitelist", "file", "-i", "file:" + input,
          "-map", stream, "-vf", filter, "-q:v", std::to_string(std::clamp(jpegQuality, 2, 31)),
          ffmpegOutputPattern(outDir, tag)};
}

int ffmpegFrameNumber(const std::string& line) {
  if (line.size() < 6) return -1;
  const std::size_t at = line.find("frame=");
  if (at == std::string::npos) return -1;
  // atoi skips the padding blanks and stops at the first non-digit, so "frame=  12 fps=5" gives
  // 12; with no digits after the sign it gives 0, not -1.
  return std::atoi(line.c_str() + at + 6);
}

ProcessResult runFfmpeg(const ToolLocation& ffmpeg, const std::vector<std::string>& arguments,
                        const std::atomic<bool>* cancel,
                        const std::function<void(int)>& onFrame) {
  ProcessOptions options;
  options.extraPath = ffmpeg.pathFolders;
  options.cancel = const_cast<std::atomic<bool>*>(cancel);  // the runner only reads it
  ProcessResult run = runProcess(
      ffmpeg.executable, arguments,
      [&](const std::string& line) {
        const int n = ffmpegFrameNumber(line);
        if (n >= 0) onFrame(n);
      },
      options);
  // Cancellation is tested first, so a cancelled run is reported as such whatever else its result
  // says.
  if (run.cancelled) throw IngestError("Cancelled");
  if (!run.started) throw IngestError("Could not run ffmpeg: " + run.error);
  return run;
}

}  // namespace vesk
