/*
 * Screens what goes into a solve and what comes out of it: folder layout, lens parameters and
 * camera positions, plus one text label. The functions share no state and report by return value,
 * so callers may use them in any order.
 */
#include "solve/camera_checks.h"

#include "core/text.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace vesk {

bool hasSubfolder(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::directory_iterator entries(pathFromUtf8(folder), error);
  if (error) return false;
  for (const fs::directory_entry& entry : entries) {
    if (entry.is_directory()) return true;
  }
  return false;
}

bool lensIsPlausible(int modelId, int width, int height, const std::vector<double>& params) {
  if (params.empty() || width <= 0 || height <= 0) return false;
  for (const double p : params) {
    if (!std::isfinite(p)) return false;
  }
  // The ids listed here keep one focal length at the front of params; any other id is read as
  // having two, so a new one-focal model must be added to the list.
  const bool oneFocal =
      modelId == 0 || modelId == 2 || modelId == 3 || modelId == 8 || modelId == 9;
  const std::size_t focals = oneFocal ? 1 : 2;
  if (params.size() < focals) return false;
  const double side = std::max(width, height);
  for (std::size_t i = 0; i < focals; ++i) {
    // With a 1920x1080 image, a focal length of 1500 gives 0.78 and passes, while 100 gives 0.05
    // and fails; negative values fail too.
    const double x = params[i] / side;
    if (x < 0.1 || x > 10.0) return false;
  }
  // Skips the two principal point entries, so distortion starts at index 3 with one focal length
  // and at 4 with two.
  for (std::size_t i = focals + 2; i < params.size(); ++i) {
    if (std::abs(params[i]) > 1.0) return false;
  }
  return true;
}

std::vector<std::size_t> strayCameras(const std::vector<CameraSample>& samples) {
  const std::size_t n = samples.size();
  if (n < 10) return {};
  const auto medianOf = [&](auto value) {
    std::vector<float> values;
    values.reserve(n);
    for (const CameraSample& s : samples) values.push_back(value(s));
    std::sort(values.begin(), values.end());
    return values[n / 2];
  };
  const float mx = medianOf([](const CameraSample& s) { return s.x; });
  const float my = medianOf([](const CameraSample& s) { return s.y; });
  const float mz = medianOf([](const CameraSample& s) { return s.z; });
  const auto distance = [](float ax, float ay, float az, float bx, float by, float bz) {
    const float dx = ax - bx, dy = ay - by, dz = az - bz;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
  };
  std::vector<float> d(n);
  for (std::size_t i = 0; i < n; ++i) {
    d[i] = distance(samples[i].x, samples[i].y, samples[i].z, mx, my, mz);
  }
  std::vector<float> sorted = d;
  std::sort(sorted.begin(), sorted.end());
  // For n = 10 this is index 8, the second largest distance, so a single far camera cannot stretch
  // the scale it is measured by.
  const float h = sorted[static_cast<std::size_t>(std::floor(0.9 * static_cast<double>(n - 1)))];
  // h is zero when about nine tenths of the cameras sit on the median centre; no multiple of it
  // could then tell far from near.
  if (!(h > 0.0f) || !std::isfinite(h)) return {};
  std::vector<std::int64_t> weights;
  weights.reserve(n);
  for (const CameraSample& s : samples) weights.push_back(s.weight);
  std::sort(weights.begin(), weights.end());
  const double w = static_cast<double>(weights[n / 2]);

  std::vector<std::size_t> strays;
  for (std::size_t i = 0; i < n; ++i) {
    // Written so that a distance that is not finite counts as far.
    if (!(d[i] > 3.0f * h) && std::isfinite(d[i])) continue;
    bool stray = static_cast<double>(samples[i].weight) < 0.25 * w;
    if (!stray) {
      bool neighbour = false;
      // One camera within h is enough to keep a well-weighted far camera, so a distant pair shot
      // close together survives.
      for (std::size_t j = 0; j < n && !neighbour; ++j) {
        if (j == i) continue;
        neighbour = distance(samples[i].x, samples[i].y, samples[i].z, samples[j].x,
                             samples[j].y, samples[j].z) <= h;
      }
      stray = !neighbour;
    }
    if (stray) strays.push_back(i);
  }
  return strays;
}

std::string sizeLabel(int width, int height) {
  return std::to_string(width) + "\xC3\x97" + std::to_string(height);
}

}  // namespace vesk
