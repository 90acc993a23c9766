/*
 * Colours points from the pictures that see them: each picture is handled in two passes, the first
 * projecting the points and noting the nearest depth per block of pixels, the second adding the
 * pixel's colour for points close to that depth. Workers keep separate sums, which are merged
 * after they finish, so no locks are needed. The points themselves are changed only in that last
 * step, while no worker is reading them.
 */
#include "scan/scan_recolour.h"

#include "core/parallel_for.h"
#include "core/text.h"
#include "depth/mask_kit.h"
#include "files/image_io.h"
#include "files/image_resize.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

namespace vesk::ScanPlacement {

std::uint64_t recoloured(std::vector<ColouredPoint>& points, const std::vector<MapTarget>& targets,
                         const std::string& imagesFolder) {
  if (points.empty() || targets.empty()) return 0;
  // Each worker holds six values a point, so their number stays small.
  const std::size_t workers = std::min<std::size_t>(targets.size(), 8);
  const std::size_t n = points.size();
  // One set of sums per worker, sized inside the worker; the outer lists do not grow while the
  // workers run.
  std::vector<std::vector<float>> sums(workers), weights(workers);
  parallelFor(workers, [&](std::uint64_t w) {
    std::vector<float>& sum = sums[w];
    std::vector<float>& weight = weights[w];
    sum.assign(n * 3, 0.0f);
    weight.assign(n, 0.0f);
    std::vector<std::int64_t> pixel(n);
    std::vector<float> depthOf(n);
    // Workers take the targets in turn: with 20 targets and 8 workers, worker 3 handles 3, 11 and
    // 19. No target is handled twice.
    for (std::size_t t = w; t < targets.size(); t += workers) {
      const MapTarget& target = targets[t];
      const std::string path = utf8FromPath(pathFromUtf8(imagesFolder) / pathFromUtf8(target.name + ".jpg"));
      std::optional<gs::RGB8Image> image = gs::readImage(path, false);
      if (!image || target.width <= 0 || target.height <= 0) continue;
      // Projection gives positions in the target's size, so the picture must have that size before
      // those positions can index it.
      if (image->width != target.width || image->height != target.height) {
        image = gs::resizeImage(*image, target.width, target.height);
      }
      std::optional<std::vector<std::uint8_t>> mask;
      if (!target.maskPath.empty()) mask = readMask(target.maskPath, target.width, target.height);
      // Blocks of 4 by 4 pixels, rounded up so that a partial block at the edge has a cell: 1401
      // pixels give 351. Single pixels would leave gaps between points through which hidden
      // surfaces show.
      const int cellsX = (target.width + 3) / 4, cellsY = (target.height + 3) / 4;
      std::vector<float> cells(static_cast<std::size_t>(cellsX) * cellsY, std::numeric_limits<float>::infinity());
      for (std::size_t i = 0; i < n; ++i) {
        // The array is reused for each target, so the position from the previous picture must be
        // cleared.
        pixel[i] = -1;
        const ColouredPoint& p = points[i];
        const depth::D3 c = target.rotation.apply({p.x, p.y, p.z});
        const double x = c.x + target.translation.x, y = c.y + target.translation.y, z = c.z + target.translation.z;
        // Drops points behind or almost at the camera before dividing by z. Written as a negation,
        // the test also refuses NaN, as do the ones below.
        if (!(z > 0.05)) continue;
        const double u = target.fx * x / z + target.cx;
        if (!(u >= 0)) continue;
        const double v = target.fy * y / z + target.cy;
        if (!(v >= 0) || !(u < target.width) || !(v < target.height)) continue;
        const int px = static_cast<int>(u), py = static_cast<int>(v);
        pixel[i] = static_cast<std::int64_t>(py) * target.width + px;
        depthOf[i] = static_cast<float>(z);
        // Masks are not looked at in this pass, so a point in a masked area still hides what lies
        // behind it.
        float& cell = cells[static_cast<std::size_t>(py / 4) * cellsX + px / 4];
        cell = std::min(cell, static_cast<float>(z));
      }
      // Needs a separate pass, because a cell's nearest depth is known only after the last point
      // has been projected.
      for (std::size_t i = 0; i < n; ++i) {
        if (pixel[i] < 0) continue;
        const auto at = static_cast<std::size_t>(pixel[i]);
        if (mask && (*mask)[at] != 0) continue;
        const int px = static_cast<int>(pixel[i] % target.width), py = static_cast<int>(pixel[i] / target.width);
        const float nearest = cells[static_cast<std::size_t>(py / 4) * cellsX + px / 4];
        // Allows 3% plus 0.01 behind the nearest point, for sloping surfaces and noise: with the
        // nearest at 2.0, a point at 2.06 is coloured and one at 2.08 is not.
        if (depthOf[i] > nearest * 1.03f + 0.01f) continue;
        const std::uint8_t* rgb = &image->pixels[at * 3];
        sum[i * 3] += rgb[0];
        sum[i * 3 + 1] += rgb[1];
        sum[i * 3 + 2] += rgb[2];
        weight[i] += 1.0f;
      }
    }
  });
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    float r = 0, g = 0, b = 0, total = 0;
    for (std::size_t w = 0; w < workers; ++w) {
      r += sums[w][i * 3], g += sums[w][i * 3 + 1], b += sums[w][i * 3 + 2];
      total += weights[w][i];
    }
    // A point that no view saw would divide by zero; it is skipped and not counted.
    if (!(total > 0)) continue;
    // Views weigh equally: red values of 100 and 201 average 150.5 and round to 151.
    points[i].r = static_cast<std::uint8_t>(std::lroundf(r / total));
    points[i].g = static_cast<std::uint8_t>(std::lroundf(g / total));
    points[i].b = static_cast<std::uint8_t>(std::lroundf(b / total));
    ++count;
  }
  return count;
}

}  // namespace vesk::ScanPlacement
