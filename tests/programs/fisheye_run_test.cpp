// Runs the built QuillaneCLI from a dual-fisheye clip and from a folder of 360 photos to a
// trained scene, and lets COLMAP read the dataset the solve leaves.
#include "core/child_process.h"
#include "tests/support/quillane_cli.h"
#include "core/text.h"
#include "files/colmap_model.h"
#include "files/image_io.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

namespace vesk {
namespace {

namespace fs = std::filesystem;

// The process id keeps runs side by side apart, and the name keeps the tests of one process apart.
// Clearing first matters because ids get reused: leftovers under the same id could satisfy the
// existence checks. The folder comes back empty and stays on disk after the test.
fs::path scratch(const std::string& name) {
  const fs::path folder =
      fs::temp_directory_path() / ("vesk_fisheye_run_" + std::to_string(::getpid())) / name;
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

// On a non-zero exit the message shows the tool's last line, or the error text of the run when it
// printed nothing.
void runTool(const std::string& program, const std::vector<std::string>& arguments) {
  const ProcessResult run = runProcess(program, arguments, {});
  ASSERT_EQ(run.exitCode, 0) << program << ": "
                             << (run.lastLines.empty() ? run.error : run.lastLines.back());
}

struct CliRun {
  int exitCode = -1;
  std::string output;
};

// The config folder lies inside the test's own folder, so the user's settings neither steer the
// run nor get changed by it, and Qt's offscreen platform needs no display. The output lines are
// joined so that tests can both search them and print them on failure.
CliRun runCli(const fs::path& home, const std::vector<std::string>& arguments) {
  ProcessOptions options;
  options.environment["XDG_CONFIG_HOME"] = (home / "config").string();
  options.environment["QT_QPA_PLATFORM"] = "offscreen";
  const ProcessResult run = runProcess(cliPath(), arguments, {}, options);
  CliRun result{run.exitCode, {}};
  for (const std::string& line : run.lastLines) result.output += line + "\n";
  return result;
}

// The dataset's model is what COLMAP itself can read.
void expectColmapReads(const fs::path& project) {
  // An empty path means no model was found, so the check stops here before COLMAP is started on
  // nothing.
  const std::string model = gs::colmap::findModel((project / "dataset").string());
  ASSERT_FALSE(model.empty());
  const fs::path text = project / "converted";
  fs::create_directories(text);
  ProcessOptions options;
  options.environment["QT_QPA_PLATFORM"] = "offscreen";
  const ProcessResult converted =
      runProcess("colmap", {"model_converter", "--input_path", model, "--output_path",
                            text.string(), "--output_type", "TXT"},
                 {}, options);
  ASSERT_EQ(converted.exitCode, 0);
  // Both models go through the same reader, so equal counts mean COLMAP kept as many images as the
  // dataset lists. Poses and points are not compared.
  EXPECT_EQ(gs::colmap::readReconstruction(text.string(), false).images.size(),
            gs::colmap::readReconstruction(model, false).images.size());
}

TEST(FisheyeRun, ADualFisheyeClipTrainsFromItsLensViews) {
  const fs::path folder = scratch("clip");
  const std::string texture = (folder / "texture.png").string();
  const std::string detailed = (folder / "detailed.png").string();
  // The fixed seeds here and in the next call make the texture repeatable from run to run.
  runTool("convert", {"-seed", "1", "-size", "1600x800", "plasma:fractal", "-blur", "0x1", texture});
  runTool("convert", {texture, "(", "-size", "1600x800", "xc:gray", "-seed", "1", "+noise",
                      "Random", "-blur", "0x2", ")", "-compose", "overlay", "-composite", detailed});
  // Two square lens tracks sliding over the texture, one above the other.
  const std::string clip = (folder / "walk.insv").string();
  // Each crop moves 60 pixels a second, about 6 per frame at 10 frames a second, and 4 seconds
  // give 40 frames. The right edge ends near 100 + 240 + 256 = 596, well inside the 1600 wide
  // picture. The rows 100 to 355 and 450 to 705 don't overlap, so the tracks show different
  // content. A looped still never ends, hence -t, and the container is named because ffmpeg can't
  // derive it from this extension.
  runTool("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-loop", "1", "-i",
                     detailed, "-loop", "1", "-i", detailed, "-filter_complex",
                     "[0:v]crop=256:256:x='100+t*60':y=100,format=yuv420p[a];"
                     "[1:v]crop=256:256:x='100+t*60':y=450,format=yuv420p[b]",
                     "-map", "[a]", "-map", "[b]", "-t", "4", "-r", "10", "-c:v", "libx264",
                     "-preset", "ultrafast", "-f", "mp4", clip});

  const CliRun run = runCli(folder, {"run", clip, "--out", (folder / "out").string(), "--kind",
                                     "dualfisheye", "--frames", "24", "--iterations", "30",
                                     "--max-dimension", "256", "--resolution", "320"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const fs::path project = folder / "out" / "walk_quillane";
  EXPECT_TRUE(fs::exists(project / "output" / "scene.ply")) << run.output;
  EXPECT_NE(run.output.find("fisheye frames made"), std::string::npos) << run.output;
  std::vector<std::string> suffixes;
  for (const auto& entry : fs::directory_iterator(project / "dataset" / "images")) {
    const std::string stem = entry.path().stem().string();
    // The last two characters tell the kind of picture: a stem ending in "_l" gives "_l". Stems
    // need at least two characters, or substr throws.
    suffixes.push_back(stem.substr(stem.size() - 2));
  }
  for (const char* suffix : {"_c", "_l", "_r", "_u", "_d"})
    EXPECT_NE(std::find(suffixes.begin(), suffixes.end(), suffix), suffixes.end()) << suffix;
  EXPECT_EQ(std::count(suffixes.begin(), suffixes.end(), "s0") + std::count(suffixes.begin(), suffixes.end(), "s1"), 0);  // no lens frame left
  expectColmapReads(project);
}

// Value noise of a few octaves at a point of a wall: blobs of several sizes for features.
double wallNoise(double a, double b, int face) {
  // Hashes a lattice corner to a value from 0 to 1. It depends on nothing but its arguments, so
  // neighbouring cells agree on their shared corners and the noise has no jumps. The face is mixed
  // in to give each wall its own pattern, and negative indices wrap harmlessly as unsigned
  // numbers.
  auto lattice = [face](long i, long j) {
    std::uint64_t h = static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull ^
                      static_cast<std::uint64_t>(j) * 0xC2B2AE3D27D4EB4Full ^
                      static_cast<std::uint64_t>(face) * 0x165667B19E3779F9ull;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return static_cast<double>(h & 0xFFFF) / 65535.0;
  };
  double value = 0;
  double weight = 0;
  for (const double scale : {0.05, 0.13, 0.4}) {
    const double x = a / scale;
    const double y = b / scale;
    // Floor, not truncation, keeps the fractions in 0 to 1 left of zero: a = -0.03 at scale 0.05
    // gives x = -0.6, i = -1 and fx = 0.4, where truncation would give fx = -0.6.
    const long i = static_cast<long>(std::floor(x));
    const long j = static_cast<long>(std::floor(y));
    const double fx = x - i;
    const double fy = y - j;
    const double top = lattice(i, j) * (1 - fx) + lattice(i + 1, j) * fx;
    const double bottom = lattice(i, j + 1) * (1 - fx) + lattice(i + 1, j + 1) * fx;
    // Each octave counts by its blob size, so the largest holds 0.4 / 0.58, about 69 percent.
    // Dividing by the summed weight brings the result back to 0 to 1.
    value += (top * (1 - fy) + bottom * fy) * scale;
    weight += scale;
  }
  return value / weight;
}

// An equirectangular picture from inside a 4 × 3 × 4 box with noisy walls, taken at (x, 0, z):
// y up, the centre column looking along -z, columns advancing toward +x.
gs::RGB8Image roomPanorama(double cameraX, double cameraZ, int width) {
  const int height = width / 2;
  gs::RGB8Image image;
  image.width = width;
  image.height = height;
  image.pixels.resize(static_cast<std::size_t>(width) * height * 3);
  const double half[3] = {2.0, 1.5, 2.0};
  const double origin[3] = {cameraX, 0.0, cameraZ};
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      // Sampling at pixel centres keeps the first and last columns from showing the same direction
      // at the seam.
      const double lon = ((column + 0.5) / width - 0.5) * 2 * std::numbers::pi;
      const double lat = (0.5 - (row + 0.5) / height) * std::numbers::pi;
      const double d[3] = {std::cos(lat) * std::sin(lon), std::sin(lat), -std::cos(lat) * std::cos(lon)};
      double nearest = 1e30;
      int axis = 0;
      // For each axis the ray can leave only through the wall it heads for, and the smallest
      // distance is the real exit. From x = 0.3 straight along +x that is (2 - 0.3) / 1 = 1.7. The
      // camera must be inside the box. Near-zero components are skipped before the division; a
      // unit vector always has a larger one left.
      for (int k = 0; k < 3; ++k) {
        if (std::fabs(d[k]) < 1e-12) continue;
        const double t = ((d[k] > 0 ? half[k] : -half[k]) - origin[k]) / d[k];
        if (t > 0 && t < nearest) {
          nearest = t;
          axis = k;
        }
      }
      const double p[3] = {origin[0] + nearest * d[0], origin[1] + nearest * d[1], origin[2] + nearest * d[2]};
      const int face = axis * 2 + (d[axis] > 0 ? 1 : 0);
      // The wall's two in-plane coordinates are room positions, not angles, so a spot looks the
      // same from every camera, which matching between photos relies on.
      const double a = p[(axis + 1) % 3];
      const double b = p[(axis + 2) % 3];
      const double n = wallNoise(a, b, face);
      std::uint8_t* out = image.pixels.data() + (static_cast<std::size_t>(row) * width + column) * 3;
      // Red can reach 40 + 200 + 50 = 290 on face 5, so it is clamped before the narrowing cast.
      out[0] = static_cast<std::uint8_t>(std::clamp(40 + 200 * n + 10 * face, 0.0, 255.0));
      out[1] = static_cast<std::uint8_t>(std::clamp(255 * n, 0.0, 255.0));
      out[2] = static_cast<std::uint8_t>(std::clamp(230 - 180 * n, 0.0, 255.0));
    }
  }
  return image;
}

TEST(FisheyeRun, AFolderOf360PhotosTrainsFromItsViews) {
  const fs::path folder = scratch("photos360");
  const fs::path photos = folder / "room";
  fs::create_directories(photos);
  for (int i = 0; i < 4; ++i) {
    const std::string name = "pano_" + std::to_string(i) + ".jpg";
    // The cameras stand at x = -0.3, -0.1, 0.1 and 0.3 with z alternating between 0 and 0.2, so
    // their centres don't lie on one line.
    ASSERT_TRUE(gs::writeJpeg((photos / name).string(), roomPanorama(-0.3 + 0.2 * i, 0.2 * (i % 2), 1024), 92));
  }
  const CliRun run = runCli(folder, {"run", photos.string(), "--out", (folder / "out").string(),
                                     "--kind", "photos360", "--iterations", "30", "--resolution", "320"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const fs::path project = folder / "out" / "room_quillane";
  EXPECT_TRUE(fs::exists(project / "output" / "scene.ply")) << run.output;
  EXPECT_TRUE(fs::exists(project / "dataset" / "images" / "f00001_v00.jpg") ||
              fs::exists(project / "dataset" / "images" / "f00002_v00.jpg"));
  expectColmapReads(project);
}

}  // namespace
}  // namespace vesk
