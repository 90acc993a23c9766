// Frames extracted per second from a 1080p 30 s clip at the default target of 200 frames,
// against the ffmpeg program sampling the same clip at the same rate. Not a test: it prints
// the figures and their ratio.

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

int main(int argc, char** argv) {
  // The first argument sets the rounds. Text that is not a number reads as 0 and is raised to 1,
  // so the loops below run at least once and the best times get a real value.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path folder = fs::temp_directory_path() / "vesk-bench-frame-extraction";
  fs::create_directories(folder);
  const fs::path clip = folder / "clip1080p30s.mp4";
  // Made once and left in the temporary folder for later runs.
  if (!fs::exists(clip)) {
    std::printf("making %s\n", clip.c_str());
    const vesk::ProcessResult made = vesk::runProcess(
        "ffmpeg",
        {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
         "testsrc2=size=1920x1080:rate=30:duration=30", "-c:v", "libx264", "-preset", "veryfast",
         "-pix_fmt", "yuv420p", clip.string()},
        {});
    if (made.exitCode != 0) {
      std::fprintf(stderr, "could not make the clip\n");
      return 1;
    }
  }

  vesk::IngestSettings settings;  // defaults: 200 frames, 1920 px, quality scale 2
  settings.blurRejection = false;  // the ffmpeg program scores nothing either
  // The ffmpeg program gets this same rate in its fps filter, so that both sides sample the clip
  // equally densely.
  const double rate = vesk::probeVideo(clip.string()).rateFor(settings.targetFrameCount);

  // Larger than a real time, so the first round replaces it. The shortest round is kept as the one
  // least disturbed by other work.
  double ours = 1e30;
  std::size_t ourFrames = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    // A new extractor each round, so that no round gains from what an earlier one left in the
    // object; building it is part of the time.
    vesk::FrameExtractor extractor(nullptr, "", nullptr);
    ourFrames = extractor
                    .extract(clip.string(), vesk::InputKind::Video, settings,
                             (folder / "ours").string(), {})
                    .frames.size();
    ours = std::min(ours, seconds(start));
  }

  double theirs = 1e30;
  std::size_t theirFrames = 0;
  char fps[32];
  std::snprintf(fps, sizeof fps, "fps=%.6f", rate);
  for (int round = 0; round < rounds; ++round) {
    // Cleared before the clock starts: the deletion is not timed, and jpegCount finds only this
    // round's files.
    fs::remove_all(folder / "theirs");
    fs::create_directories(folder / "theirs");
    const auto start = Clock::now();
    const vesk::ProcessResult run = vesk::runProcess(
        "ffmpeg",
        {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", clip.string(), "-vf", fps,
         "-q:v", "2", (folder / "theirs" / "out%05d.jpg").string()},
        {});
    // Read before the exit code is checked, which does no harm as a failed run ends the program
    // without printing a figure.
    theirs = std::min(theirs, seconds(start));
    if (run.exitCode != 0) {
      std::fprintf(stderr, "ffmpeg failed\n");
      return 1;
    }
    // Counted outside the timed span.
    theirFrames = jpegCount(folder / "theirs");
  }

  // The frame count is the last round's and the time is the best round's, which fits together
  // because each round samples the same clip at the same rate.
  const double ourRate = ourFrames / ours;
  const double theirRate = theirFrames / theirs;
  std::printf("sampling %.3f fps, best of %d rounds\n", rate, rounds);
  std::printf("in-process extraction: %zu frames in %.2f s = %.1f frames/s\n", ourFrames, ours,
              ourRate);
  std::printf("ffmpeg program:        %zu frames in %.2f s = %.1f frames/s\n", theirFrames, theirs,
              theirRate);
  std::printf("ratio (ours / ffmpeg): %.2f\n", ourRate / theirRate);
  return 0;
}
