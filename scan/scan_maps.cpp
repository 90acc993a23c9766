/*
 * Turns a scan's point cloud into inverse depth and normal images on disk, one pair per view. For
 * each target, writeMaps shrinks the view, has scanDepthMap project the points into it, blanks the
 * masked pixels, scales what is left to 16 bits and hands the same map to writeNormalMap. Targets
 * run in parallel and share a progress counter, the JSON parameters and the first error, with a
 * mutex guarding the last two. Failures are collected during the run and thrown after it, so the
 * parameters file is written only once all targets have succeeded.
 */
#include "scan/scan_maps.h"

#include "core/log_store.h"
#include "core/parallel_for.h"
#include "core/text.h"
#include "depth/mask_kit.h"
#include "files/image.h"
#include "files/image_io.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>

namespace vesk::ScanPlacement {

// Works as a z-buffer: one pass over the points keeps the nearest depth and its point index per
// pixel, then a pass over the pixels drops see-through hits and fills the map. The intrinsics must
// belong to the given width and height, not to the full-size image.
depth::DepthMap scanDepthMap(const E57File::Points& points, const depth::Mat3& rotation, const depth::D3& translation,
                             std::int32_t width, std::int32_t height, double fx, double fy, double cx, double cy) {
  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  std::vector<float> nearest(pixels, std::numeric_limits<float>::infinity());
  std::vector<std::int64_t> which(pixels, -1);
  const float r[9] = {static_cast<float>(rotation.rows[0].x), static_cast<float>(rotation.rows[0].y),
                      static_cast<float>(rotation.rows[0].z), static_cast<float>(rotation.rows[1].x),
                      static_cast<float>(rotation.rows[1].y), static_cast<float>(rotation.rows[1].z),
                      static_cast<float>(rotation.rows[2].x), static_cast<float>(rotation.rows[2].y),
                      static_cast<float>(rotation.rows[2].z)};
  const float t[3] = {static_cast<float>(translation.x), static_cast<float>(translation.y), static_cast<float>(translation.z)};
  const float ffx = static_cast<float>(fx), ffy = static_cast<float>(fy), fcx = static_cast<float>(cx),
              fcy = static_cast<float>(cy);
  const std::size_t n = points.positions.size() / 3;
  for (std::size_t i = 0; i < n; ++i) {
    const float* p = points.positions.data() + 3 * i;
    const float z = r[6] * p[0] + r[7] * p[1] + r[8] * p[2] + t[2];
    // The negated comparison also rejects NaN, and the bound keeps the divisions below away from
    // zero or negative depths.
    if (!(z > 0.05f)) continue;
    const float u = ffx * (r[0] * p[0] + r[1] * p[1] + r[2] * p[2] + t[0]) / z + fcx;
    if (!(u >= 0.0f)) continue;
    const float v = ffy * (r[3] * p[0] + r[4] * p[1] + r[5] * p[2] + t[1]) / z + fcy;
    if (!(v >= 0.0f) || !(u < static_cast<float>(width)) || !(v < static_cast<float>(height))) continue;
    // Both coordinates are known to be inside the image here, so the casts truncate to a valid
    // cell: u = 7.9 falls in column 7.
    const std::size_t at = static_cast<std::size_t>(v) * static_cast<std::size_t>(width) + static_cast<std::size_t>(u);
    if (z < nearest[at]) {
      nearest[at] = z;
      which[at] = static_cast<std::int64_t>(i);
    }
  }
  depth::DepthMap map;
  map.width = width;
  map.height = height;
  map.depth.assign(pixels, 0.0f);
  // Normals count only when there is one per position; otherwise map.normals stays empty, which
  // the writers below test for.
  const bool normals = !points.normals.empty() && points.normals.size() == points.positions.size();
  if (normals) map.normals.assign(pixels * 3, 0.0f);
  for (std::int32_t row = 0; row < height; ++row)
    for (std::int32_t column = 0; column < width; ++column) {
      const std::size_t at = static_cast<std::size_t>(row) * width + column;
      const float z = nearest[at];
      if (!std::isfinite(z)) continue;
      // Vote among up to 24 neighbours in a 5 x 5 window. For z = 10 a neighbour below 9 counts as
      // nearer, and with 6 filled neighbours 3 nearer ones drop the pixel. A pixel with no filled
      // neighbour is kept. The vote reads nearest, which this loop leaves unchanged, so the
      // visiting order does not matter.
      int valid = 0, nearer = 0;
      for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
          const int x = column + dx, y = row + dy;
          if ((dx == 0 && dy == 0) || x < 0 || y < 0 || x >= width || y >= height) continue;
          const float other = nearest[static_cast<std::size_t>(y) * width + x];
          if (!std::isfinite(other)) continue;
          ++valid;
          nearer += other < 0.9f * z;
        }
      if (valid > 0 && 2 * nearer >= valid) continue;  // seen through a gap to a farther surface
      map.depth[at] = 1.0f / z;
      if (normals && which[at] >= 0) {
        const float* m = points.normals.data() + 3 * which[at];
        float c[3] = {r[0] * m[0] + r[1] * m[1] + r[2] * m[2], r[3] * m[0] + r[4] * m[1] + r[5] * m[2],
                      r[6] * m[0] + r[7] * m[1] + r[8] * m[2]};
        // Dot product of the rotated normal with the ray through the pixel's centre; a positive
        // value means it points away from the camera, so it is flipped.
        const float facing = ((column + 0.5f - fcx) / ffx) * c[0] + ((row + 0.5f - fcy) / ffy) * c[1] + c[2];
        if (facing > 0) c[0] = -c[0], c[1] = -c[1], c[2] = -c[2];
        std::copy(c, c + 3, map.normals.begin() + static_cast<std::ptrdiff_t>(3 * at));
      }
    }
  return map;
}

bool writeNormalMap(const depth::DepthMap& map, const std::string& path) {
  const std::size_t pixels = static_cast<std::size_t>(map.width) * map.height;
  std::vector<std::uint8_t> rgba(pixels * 4, 0);
  // Without one normal per pixel, the image is still written but stays fully transparent.
  if (map.normals.size() == pixels * 3)
    for (std::size_t i = 0; i < pixels; ++i) {
      if (!(map.depth[i] > 0)) continue;
      // Maps -1..1 to a byte with rounding: -1 gives 0, 0 gives 128 and 1 gives 255. The clamp
      // keeps over-long normals from overflowing.
      for (int k = 0; k < 3; ++k)
        rgba[4 * i + k] = static_cast<std::uint8_t>((std::clamp(map.normals[3 * i + k], -1.0f, 1.0f) + 1) * 0.5f * 255 + 0.5f);
      rgba[4 * i + 3] = 255;
    }
  return gs::writePngRgba(path, map.width, map.height, rgba.data());
}

void writeMaps(const E57File::Points& points, const std::vector<MapTarget>& targets, const std::string& datasetFolder,
               LogStore* log, const std::function<void(const std::string&, std::optional<double>)>& progress) {
  namespace fs = std::filesystem;
  const fs::path dataset = pathFromUtf8(datasetFolder);
  fs::create_directories(dataset / "depths");
  fs::create_directories(dataset / "normals");
  nlohmann::json parameters = nlohmann::json::object();
  std::string error;
  std::atomic<std::size_t> done{0};
  std::mutex mutex;
  parallelFor(targets.size(), [&](std::uint64_t index) {
    const MapTarget& target = targets[index];
    bool written = true;
    try {
      // Names come from records and models: one that is absolute or climbs out is not written.
      if (target.name.empty() || target.name[0] == '/' || target.name.find("..") != std::string::npos ||
          target.width <= 0 || target.height <= 0)
        throw std::runtime_error("refused");
      // Shrinks but never enlarges: 4000 x 3000 gives k = 0.128 and a 512 x 384 map. The minimum
      // of 1 below keeps a very narrow image from rounding to zero pixels.
      const double k = std::min(1.0, 512.0 / std::max(target.width, target.height));
      const std::int32_t mw = std::max<std::int32_t>(1, static_cast<std::int32_t>(std::lround(target.width * k)));
      const std::int32_t mh = std::max<std::int32_t>(1, static_cast<std::int32_t>(std::lround(target.height * k)));
      // The intrinsics follow the rounded size rather than k, so each axis matches the map's real
      // pixels: going from 4000 to 512 columns, fx = 3000 becomes 384.
      depth::DepthMap map = scanDepthMap(points, target.rotation, target.translation, mw, mh, target.fx * mw / target.width,
                                         target.fy * mh / target.height, target.cx * mw / target.width,
                                         target.cy * mh / target.height);
      // Masked pixels are cleared before the largest value is taken, so they cannot set the scale
      // of the 16-bit image.
      if (!target.maskPath.empty())
        if (const auto mask = readMask(target.maskPath, mw, mh))
          for (std::size_t i = 0; i < mask->size(); ++i)
            if ((*mask)[i]) {
              map.depth[i] = 0;
              if (!map.normals.empty()) std::fill_n(map.normals.begin() + static_cast<std::ptrdiff_t>(3 * i), 3, 0.0f);
            }
      const float largest = map.depth.empty() ? 0.0f : *std::max_element(map.depth.begin(), map.depth.end());
      const fs::path depthFile = dataset / "depths" / pathFromUtf8(target.name + ".png");
      const fs::path normalFile = dataset / "normals" / pathFromUtf8(target.name + ".png");
      std::error_code ignored;
      fs::create_directories(depthFile.parent_path(), ignored);
      fs::create_directories(normalFile.parent_path(), ignored);
      // A map without depth gets no depth image and no parameters entry, which also avoids a
      // division by zero; its normal image is still written.
      if (largest > 0) {
        gs::Gray16Image grey;
        grey.width = mw;
        grey.height = mh;
        grey.samples.resize(map.depth.size());
        for (std::size_t i = 0; i < map.depth.size(); ++i)
          grey.samples[i] = static_cast<std::uint16_t>(std::min(65535.0, std::round(map.depth[i] / largest * 65535.0)));
        written = gs::writePng16(utf8FromPath(depthFile), grey);
        // Locked after the image is written, so encoding stays parallel. The lock must end with
        // this block, because the same non-recursive mutex is taken again below.
        const std::lock_guard<std::mutex> lock(mutex);
        // The largest inverse depth is stored as 65535. A sample divided by 65536 and multiplied
        // by this scale gives the value back: for largest = 0.5, the sample 65535 returns 0.5.
        parameters[target.name] = {{"offset", 0}, {"scale", largest * 65536.0 / 65535.0}};
      }
      // The call stands first in the && so that it runs even when the depth image failed.
      written = writeNormalMap(map, utf8FromPath(normalFile)) && written;
    } catch (const std::exception&) {
      written = false;  // nothing may escape to the fan-out's threads
    }
    // Counted before the lock is taken, so progress calls never overlap but may report their
    // counts out of order.
    const std::size_t finished = ++done;
    const std::lock_guard<std::mutex> lock(mutex);
    if (!written && error.empty()) error = "Could not write the depth or normal map of " + target.name;
    if (progress)
      progress("Lidar depth maps " + std::to_string(finished) + "/" + std::to_string(targets.size()),
               static_cast<double>(finished) / static_cast<double>(targets.size()));
  });
  if (!error.empty()) throw std::runtime_error(error);
  // The sparse/0 folder must already exist: it is not created here, and a failed open ends in the
  // exception below.
  std::ofstream out(dataset / "sparse" / "0" / "depth_params.json", std::ios::binary | std::ios::trunc);
  out << parameters.dump(2);
  if (!out) throw std::runtime_error("Could not write depth_params.json");
  if (log)
    log->add(0, "Depth and normal maps for " + std::to_string(targets.size()) +
                    " views from the scan's points \xE2\x80\x94 measured, for depth and normal guidance");
}

}  // namespace vesk::ScanPlacement
