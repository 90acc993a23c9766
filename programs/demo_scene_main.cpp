// vesk_demo_scene FOLDER: writes a small scene with known cameras (images and a COLMAP text
// model) for the demo script to import and train.
// vesk_demo_scene --clip FILE.mp4: films a textured room along a smooth camera path and encodes
// it with ffmpeg, a video for the demo to run the whole road on.
#include "core/child_process.h"
#include "platform/error.h"
#include "core/tool_discovery.h"
#include "files/image_io.h"
#include "selfcheck/synthetic_dataset.h"
#include "selfcheck/textured_room.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kClipFrames = 90;      // 3 s at 30 fps
constexpr int kClipRate = 30;        // frames per second
constexpr double kPathRadius = 3.0;  // room units from the block
constexpr double kPathSpan = 80.0 * 3.14159265358979323846 / 180.0;

int writeDataset(const std::string& folder) {
  vesk::SyntheticDatasetOptions options;
  const vesk::SyntheticDataset dataset = vesk::makeSyntheticDataset(options);
  vesk::writeSyntheticDataset(dataset, folder, options.sparsePoints);
  std::printf("Wrote %zu views of %dx%d and a COLMAP model to %s\n", dataset.images.size(),
              options.width, options.height, folder.c_str());
  return 0;
}

// Removes the frames folder however the clip ends.
struct ScratchFolder {
  fs::path path;
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

int writeClip(const std::string& target) {
  const vesk::ToolLocation ffmpeg = vesk::findFfmpeg("");
  if (ffmpeg.executable.empty()) {
    throw vesk::Error("ffmpeg was not found; install it to make the demo clip.");
  }
  const fs::path output = fs::absolute(target);
  if (!output.has_filename() || !fs::is_directory(output.parent_path())) {
    throw vesk::Error("The clip's folder " + output.parent_path().string() + " does not exist.");
  }

  ScratchFolder frames;
  {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(std::random_device{}()));
    const fs::path folder =
        output.parent_path() / (output.filename().string() + ".frames-" + suffix);
    if (!fs::create_directory(folder)) {
      throw vesk::Error("Could not make the folder " + folder.string() + ".");
    }
    frames.path = folder;
  }
  const std::vector<vesk::RoomCamera> path = vesk::roomArc(kClipFrames, kPathRadius, kPathSpan);
  for (int i = 0; i < kClipFrames; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%05d.png", i + 1);
    const std::string file = (frames.path / name).string();
    if (!vesk::gs::writePng(file, vesk::renderRoom(path[static_cast<std::size_t>(i)]))) {
      throw vesk::Error("Could not write the frame " + file + ".");
    }
  }

  // Encoded beside the clip and renamed over it, so a failed run leaves any old clip whole.
  const fs::path partial = output.parent_path() / (output.filename().string() + ".partial");
  const auto encode = [&](const std::vector<std::string>& codec) {
    std::vector<std::string> arguments{"-hide_banner", "-loglevel", "error", "-y",
                                       "-framerate", std::to_string(kClipRate),
                                       "-i", "f%05d.png"};
    arguments.insert(arguments.end(), codec.begin(), codec.end());
    for (const char* tail : {"-pix_fmt", "yuv420p", "-movflags", "+faststart", "-f", "mp4"}) {
      arguments.emplace_back(tail);
    }
    arguments.push_back(partial.string());
    // Run in the frames folder: a '%' in its path would read as part of the pattern.
    vesk::ProcessOptions options;
    options.workingDirectory = frames.path.string();
    return vesk::runProcess(ffmpeg.executable, arguments, [](const std::string&) {}, options);
  };
  vesk::ProcessResult result = encode({"-c:v", "libx264", "-crf", "16", "-preset", "medium"});
  if (result.started && result.exitCode != 0) {
    // An ffmpeg built without x264 still has its own MPEG-4 encoder.
    result = encode({"-c:v", "mpeg4", "-q:v", "2"});
  }
  if (!result.started || result.exitCode != 0) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    std::string detail = result.error;
    if (detail.empty() && !result.lastLines.empty()) detail = result.lastLines.back();
    throw vesk::Error("ffmpeg could not encode the demo clip " + output.string() +
                      (detail.empty() ? std::string(".") : " (" + detail + ")."));
  }
  fs::rename(partial, output);
  std::printf("Wrote %d frames of %dx%d at %d fps to %s\n", kClipFrames, path.front().width,
              path.front().height, kClipRate, output.string().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool clip = argc == 3 && std::string(argv[1]) == "--clip";
  if (!clip && (argc != 2 || argv[1][0] == '-')) {
    std::fprintf(stderr, "usage: vesk_demo_scene FOLDER\n       vesk_demo_scene --clip FILE.mp4\n");
    return 2;
  }
  try {
    return clip ? writeClip(argv[2]) : writeDataset(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}
