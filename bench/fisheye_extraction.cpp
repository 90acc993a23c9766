// Dual-fisheye extraction: lens frames per second from a two-track 1440 x 1440 clip of 20 s at
// the default target of 200 frames, against the ffmpeg program splitting the same two tracks at
// the same rate. One run; it prints the figures and their ratio.

#include "bench/bench_timing.h"
#include "core/child_process.h"
#include "core/project.h"
#include "ingest/frame_extractor.h"
#include "ingest/video_info.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using vesk::bench::Clock;
using vesk::bench::jpegCount;
using vesk::bench::seconds;

namespace {

// Runs ffmpeg with the shared options first and reports whether it exited with 0. With -y it
// overwrites without asking, and -nostdin keeps it from waiting on the terminal.
bool ffmpeg(const std::vector<std::string>& arguments) {
  std::vector<std::string> all = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return vesk::runProcess("ffmpeg", all, {}).exitCode == 0;
}

}  // namespace

int main() {
  const fs::path folder = fs::temp_directory_path() / "vesk-bench-fisheye-extraction";
  fs::create_directories(folder);
  const fs::path clip = folder / "dual1440.insv";
  // The clip stays in the temporary folder, so later runs skip the encoding.
  if (!fs::exists(clip)) {
    std::printf("making %s\n", clip.c_str());
    // The second source has no end of its own, so -t 20 cuts it to the length of the first. The
    // two maps keep both pictures as separate video tracks, and -f mp4 names the container that
    // the .insv ending does not tell ffmpeg.
    if (!ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1440x1440:rate=30:duration=20", "-f",
                 "lavfi", "-i", "mandelbrot=size=1440x1440:rate=30", "-t", "20", "-map", "0",
                 "-map", "1", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
                 "-f", "mp4", clip.string()})) {
      std::fprintf(stderr, "could not make the clip\n");
      return 1;
    }
  }

  vesk::IngestSettings settings;  // defaults: 200 frames, 1920 px, quality scale 2
  settings.blurRejection = false;
  // Half the target goes to each lens: 200 frames ask for 100 a lens.
  const double rate = vesk::probeVideo(clip.string()).rateFor(settings.targetFrameCount / 2);

  const fs::path ourFolder = folder / "ours";
  auto start = Clock::now();
  // Built after the clock starts, so its construction counts in our time.
  vesk::FrameExtractor extractor(nullptr, "", nullptr);
  const std::size_t ourFrames =
      extractor.extract(clip.string(), vesk::InputKind::DualFisheye, settings, ourFolder.string(), {})
          .frames.size();
  const double ours = seconds(start);

  const fs::path theirFolder = folder / "ffmpeg";
  // Emptied because jpegCount later counts whatever lies in this folder, frames of an earlier run
  // included.
  fs::remove_all(theirFolder);
  fs::create_directories(theirFolder);
  char fps[32];
  std::snprintf(fps, sizeof fps, "fps=%.6f", rate);
  start = Clock::now();
  // One program run per lens, as the fallback does.
  for (int lens = 0; lens < 2; ++lens) {
    const std::string pattern =
        (theirFolder / ("f%05d_lens" + std::to_string(lens) + ".jpg")).string();
    // The map 0:v:0 takes the first video track and 0:v:1 the second.
    if (!ffmpeg({"-i", clip.string(), "-map", "0:v:" + std::to_string(lens), "-vf", fps, "-q:v",
                 "2", pattern})) {
      std::fprintf(stderr, "ffmpeg failed\n");
      return 1;
    }
  }
  // Covers both program runs, one after the other; the files are counted after it is read.
  const double theirs = seconds(start);
  const std::size_t theirFrames = jpegCount(theirFolder);

  const double ourRate = ourFrames / ours;
  const double theirRate = theirFrames / theirs;
  std::printf("dual-fisheye extraction, 2 x 1440x1440, 20 s, %.3f fps per lens\n", rate);
  std::printf("  ours:   %zu frames in %.2f s = %.1f frames/s\n", ourFrames, ours, ourRate);
  std::printf("  ffmpeg: %zu frames in %.2f s = %.1f frames/s\n", theirFrames, theirs, theirRate);
  // Above 1 means the extractor is faster.
  std::printf("  ratio ours/ffmpeg: %.2f\n", ourRate / theirRate);
  return 0;
}
