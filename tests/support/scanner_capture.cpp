#include "tests/support/scanner_capture.h"

#include "core/child_process.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace vesk::testsupport {

namespace fs = std::filesystem;

namespace {

void run(const std::string& program, const std::vector<std::string>& arguments) {
  const ProcessResult result = runProcess(program, arguments, [](const std::string&) {});
  std::string output;
  for (const std::string& line : result.lastLines) output += line + "\n";
  ASSERT_EQ(result.exitCode, 0) << program << " failed: " << result.error << output;
}

}  // namespace

std::string packTestCapture(const std::string& folder, const std::string& stem,
                            const std::vector<TestLasPoint>& points, const std::string& data) {
  const fs::path staging = fs::path(folder) / (".staging-" + stem);
  fs::create_directories(staging / stem);
  writeBytes((staging / stem / (stem + ".las")).string(), makeTestLas(points, 2, 3));
  writeBytes((staging / stem / (stem + ".fjdata")).string(), data);
  writeBytes((staging / stem / (stem + ".trajectory.las")).string(), makeTestLas({{0, 0, 0}}, 2, 3));
  const std::string archive = (fs::path(folder) / (stem + ".las.tgz")).string();
  run("tar", {"-czf", archive, "-C", staging.string(), stem});
  fs::remove_all(staging);
  return archive;
}

void makeDualFisheyeClip(const std::string& path, int side, int rate, double seconds) {
  const std::string source = "size=" + std::to_string(side) + "x" + std::to_string(side) +
                             ":rate=" + std::to_string(rate) + ":duration=" + std::to_string(seconds);
  run("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                 "testsrc2=" + source, "-f", "lavfi", "-i", "testsrc=" + source, "-map", "0:v",
                 "-map", "1:v", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                 "-f", "mp4", path});
}

}  // namespace vesk::testsupport
