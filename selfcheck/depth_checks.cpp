/*
 * Checks the depth correction and the reuse of kept depth maps on synthetic input whose right
 * answer is known beforehand. The helpers build the points, an estimate and the lenses. The
 * correction group asks for the factor inside and outside the area that has points. The reuse
 * group goes from a file round trip, through the choice of whether a lens can be read, to warping
 * a map and the distortion formula itself.
 */
#include "selfcheck/depth_checks.h"

#include "core/text.h"
#include "depth/depth_correction.h"
#include "depth/depth_reuse.h"
#include "selfcheck/selfcheck_runner.h"

#include <cmath>
#include <filesystem>
#include <system_error>

namespace vesk {

namespace {

namespace fs = std::filesystem;
using depth::D2;
using depth::D3;

// Puts points every 10 pixels over the left half of a 960 x 960 image only, 48 columns by 96 rows,
// so the right half has to be extrapolated. Model depth is 0.5 and reference ratio * 0.5, which
// makes ratio the factor to expect.
std::optional<depth::DepthCorrection> correctionFixture(double ratio) {
  std::vector<D2> pixels;
  std::vector<double> model;
  std::vector<double> reference;
  for (int y = 5; y <= 955; y += 10) {
    for (int x = 5; x <= 475; x += 10) {
      pixels.push_back({static_cast<double>(x), static_cast<double>(y)});
      model.push_back(0.5);
      reference.push_back(ratio * 0.5);
    }
  }
  return depth::DepthCorrection::build(pixels, model, reference, {1.0, 0.0}, 960, 960);
}

// The depth ramp has different steps along rows and columns, so swapped or shifted pixels show.
// The first pixel is NaN to stand for a missing depth, and the normals have unit length (0.36 +
// 0.64).
depth::DepthEstimate syntheticEstimate(int w, int h) {
  depth::DepthEstimate estimate;
  estimate.width = w;
  estimate.height = h;
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j) estimate.depth.push_back(2.0f + 0.01f * j + 0.02f * i);
  estimate.depth[0] = std::nanf("");
  for (int p = 0; p < w * h; ++p) estimate.normals.insert(estimate.normals.end(), {0.6f, 0.0f, -0.8f});
  estimate.uv = {{0.1, -0.2}, {-0.3, 0.4}};
  estimate.points = {{0.2, -0.4, 2.0}, {-0.6, 0.8, 2.1}};
  estimate.scale = 0.5;
  return estimate;
}

gs::colmap::CameraModel lens(std::int32_t model, std::uint64_t w, std::uint64_t h, std::vector<double> params) {
  gs::colmap::CameraModel camera;
  camera.id = 1;
  camera.modelId = model;
  camera.width = w;
  camera.height = h;
  camera.params = std::move(params);
  return camera;
}

bool readsBack(const std::optional<depth::DepthEstimate>& loaded, const depth::DepthEstimate& kept) {
  if (!loaded || loaded->width != kept.width || loaded->height != kept.height || loaded->scale != kept.scale)
    return false;
  if (loaded->uv.size() != kept.uv.size() || loaded->points.size() != kept.points.size()) return false;
  for (std::size_t i = 0; i < kept.uv.size(); ++i) {
    if (loaded->uv[i].x != kept.uv[i].x || loaded->uv[i].y != kept.uv[i].y) return false;
    const D3& a = loaded->points[i];
    const D3& b = kept.points[i];
    if (a.x != b.x || a.y != b.y || a.z != b.z) return false;
  }
  if (!std::isnan(loaded->depth[0])) return false;
  // Starts at 1 because pixel 0 is the NaN tested above. The negated <= makes a NaN anywhere else
  // fail, which a plain > would let through.
  for (std::size_t i = 1; i < kept.depth.size(); ++i)
    if (!(std::abs(loaded->depth[i] - kept.depth[i]) <= 0.002f)) return false;
  for (std::size_t i = 0; i < kept.normals.size(); ++i)
    if (!(std::abs(loaded->normals[i] - kept.normals[i]) <= 0.005f)) return false;
  return true;
}

}  // namespace

void testDepthCorrection() {
  const auto fivesixths = correctionFixture(5.0 / 6.0);
  reportCheck(fivesixths && std::abs(fivesixths->factorAt(240, 480) - 5.0 / 6.0) <= 0.005,
              "depth correction: where there are points the correction is theirs");
  // The last column of points is at x = 475, so 500 lies just past them and 940 almost at the far
  // edge.
  reportCheck(fivesixths && std::abs(fivesixths->factorAt(500, 480) - 5.0 / 6.0) <= 0.005 &&
                  std::abs(fivesixths->factorAt(940, 480) - 5.0 / 6.0) <= 0.005,
              "depth correction: where there are none it carries on from beside them");
  reportCheck(!correctionFixture(1.0), "depth correction: none where the fit is right");
}

void testDepthReuse() {
  const SelfTestFolder fixture("vesk_selftest_reuse");
  const fs::path folder = pathFromUtf8(fixture.path()) / "kept";
  const std::string kept = utf8FromPath(folder);

  const depth::DepthEstimate estimate = syntheticEstimate(12, 8);
  depth::DepthReuse::keep(kept, estimate, "sub/f00001.jpg");
  const bool back = readsBack(depth::DepthReuse::load(kept, "sub/f00001.jpg"), estimate);
  reportCheck(back && !depth::DepthReuse::load(kept, "f00002.jpg"), "depth reuse: what is kept reads back");

  const gs::colmap::CameraModel lensP = lens(4, 24, 16, {30, 30, 12, 8, 0, 0, 0, 0});
  depth::DepthReuse reuse({{"sub/f00001.jpg", lensP}}, {{"sub/f00001.jpg", lensP}});
  const bool plain = reuse.depthFor(kept, "sub/f00001.jpg").has_value();
  // Index 4 is the first distortion coefficient, after two focal lengths and the centre; the four
  // were zero until here.
  reuse.target["sub/f00001.jpg"].params[4] = 0.1;
  reportCheck(plain && !reuse.depthFor(kept, "sub/f00001.jpg"),
              "depth reuse: an undistorted lens with no distortion is read, one with distortion is not");

  const depth::DepthMap map = depth::toDepthMap(syntheticEstimate(40, 30), 50.0);
  const gs::colmap::CameraModel lensQ = lens(1, 80, 60, {50, 50, 40, 30});
  const depth::DepthReuse::Distortion mapping = depth::DepthReuse::distortion(lensQ);
  bool same = false;
  if (mapping) {
    const depth::DepthMap warped = depth::DepthReuse::warp(map, lensQ, mapping, {80, 60, 50, 50, 40, 30});
    same = warped.width == 40 && warped.height == 30 && std::abs(warped.normals[(15 * 40 + 20) * 3] - 0.6f) <= 1e-6f;
    // Leaves out the outermost pixels, and with them the NaN in the corner, which would fail the
    // comparison.
    for (int i = 1; same && i <= 28; ++i)
      for (int j = 1; same && j <= 38; ++j)
        same = std::abs(warped.depth[i * 40 + j] - map.depth[i * 40 + j]) <= 1e-5f;
  }
  reportCheck(same, "depth reuse: no distortion leaves the maps as they were");

  gs::colmap::CameraModel lensR = lens(4, 640, 480, {500, 480, 320, 240, 0.1, -0.05, 0.001, -0.002});
  bool opencv = false;
  if (const depth::DepthReuse::Distortion r = depth::DepthReuse::distortion(lensR)) {
    // COLMAP's OPENCV model written out by hand: r2 = 0.09 + 0.04 = 0.13 and d = 1.012155, which
    // gives u = 471.45325 and v = 143.04912. Unequal focal lengths and centres make a mix-up of
    // the axes show.
    const double x = 0.3, y = -0.2, r2 = 0.13, d = 1 + 0.1 * r2 - 0.05 * r2 * r2;
    const double u = 500 * (x * d + 2 * 0.001 * x * y + -0.002 * (r2 + 2 * x * x)) + 320;
    const double v = 480 * (y * d + 0.001 * (r2 + 2 * y * y) + 2 * -0.002 * x * y) + 240;
    const D2 pixel = r({x, y});
    opencv = std::abs(pixel.x - u) <= 1e-9 && std::abs(pixel.y - v) <= 1e-9;
  }
  // Only the model id changes, so the refusal must come from the id and not from the parameters.
  lensR.modelId = 5;
  reportCheck(opencv && !depth::DepthReuse::distortion(lensR),
              "depth reuse: OpenCV distortion is COLMAP's; a fisheye is not read");
}

}  // namespace vesk
