#pragma once

#include "core/child_process.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace vesk {

// The output pattern of one view for the ffmpeg program: outDir / "f%05d.jpg", or
// "f%05d_" + tag + ".jpg", with every "%" of the folder and the tag doubled so the program's
// numbering touches only its own "%05d".
std::string ffmpegOutputPattern(const std::string& outDir, const std::string& tag);

// The ffmpeg program's arguments that sample `input` at `rate`, pass each sampled picture
// through the view filters (an empty filter keeps the picture as it is) and write each view's
// frames with its tag. The input is opened as a local file only.
std::vector<std::string> ffmpegVideoArguments(const std::string& input,
                                              const std::string& outDir, double rate,
                                              const std::vector<std::string>& viewFilters,
                                              const std::vector<std::string>& tags,
                                              int jpegQuality);

// The ffmpeg program's arguments that sample one lens track (`stream`, e.g. "0:v:1") at `rate`
// through `filter` into outDir / "f%05d_" + tag + ".jpg". Local files only, as above.
std::vector<std::string> ffmpegLensArguments(const std::string& input, const std::string& outDir,
                                             const std::string& stream,
                                             const std::string& filter, const std::string& tag,
                                             int jpegQuality);

// The frame count of one line of the program's progress output ("frame=  12 fps=..."); -1 when
// the line has none.
int ffmpegFrameNumber(const std::string& line);

struct ToolLocation;

// Runs the ffmpeg program of `ffmpeg` with those arguments, passing each progress frame count to
// onFrame. Throws IngestError "Cancelled"
// or "Could not run ffmpeg: …"; a failed exit is the caller's to word.
ProcessResult runFfmpeg(const ToolLocation& ffmpeg, const std::vector<std::string>& arguments,
                        const std::atomic<bool>* cancel,
                        const std::function<void(int)>& onFrame);

}  // namespace vesk
