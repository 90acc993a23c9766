#include "files/camera_set.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace vesk {
namespace {

bool digitsAfterPrefix(const std::string& token, char prefix) {
  if (token.size() < 2 || token[0] != prefix) return false;
  return std::all_of(token.begin() + 1, token.end(), [](char c) { return c >= '0' && c <= '9'; });
}

float medianOfCopy(std::vector<float> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  if (n == 0) return 0;
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

float distance(const gs::Vec3& a, const gs::Vec3& b) {
  const float x = a[0] - b[0], y = a[1] - b[1], z = a[2] - b[2];
  return std::sqrt(x * x + y * y + z * z);
}

}  // namespace

std::optional<std::string> splitImageName(const std::string& name) {
  std::string folder, stem = name;
  if (const std::size_t slash = name.rfind('/'); slash != std::string::npos) {
    folder = name.substr(0, slash + 1);
    stem = name.substr(slash + 1);
  }
  if (const std::size_t dot = stem.rfind('.'); dot != std::string::npos) stem.resize(dot);
  std::vector<std::string> tokens;
  std::size_t start = 0;
  for (;;) {
    const std::size_t cut = stem.find('_', start);
    tokens.push_back(stem.substr(start, cut == std::string::npos ? cut : cut - start));
    if (cut == std::string::npos) break;
    start = cut + 1;
  }
  const bool sequence = digitsAfterPrefix(tokens[0], 's');
  const std::size_t i = sequence ? 1 : 0;
  if (tokens.size() > i + 1 && digitsAfterPrefix(tokens[i], 'f'))
    return folder + tokens[0] + (sequence ? "_" + tokens[1] : std::string());
  return std::nullopt;
}

std::vector<std::uint64_t> selectFrusta(const CameraSet& set, float& depth) {
  const float D = std::max(0.001f, set.size);
  depth = 0.03f * D;
  const std::size_t n = set.cameras.size();
  if (n == 0) return {};

  std::vector<float> xs, ys, zs;
  for (const SolvedCamera& c : set.cameras) {
    xs.push_back(c.centre[0]);
    ys.push_back(c.centre[1]);
    zs.push_back(c.centre[2]);
  }
  const gs::Vec3 m{medianOfCopy(xs), medianOfCopy(ys), medianOfCopy(zs)};
  float o = 0;
  if (n >= 2) {
    std::vector<float> d;
    for (const SolvedCamera& c : set.cameras) d.push_back(distance(c.centre, m));
    std::sort(d.begin(), d.end());
    o = d[std::min(9 * n / 10, n - 1)];
  }
  const double cell = std::max({0.001 * o, 1e-6 * D, 1e-6});

  // Shots: views of one moment by their frame's name, others by where they stand.
  std::map<std::string, std::size_t> groupOf;
  std::vector<std::vector<std::uint64_t>> groups;
  for (std::size_t i = 0; i < n; ++i) {
    const SolvedCamera& c = set.cameras[i];
    std::string key;
    if (std::optional<std::string> shot = splitImageName(c.name)) {
      key = "f" + *shot;
    } else {
      key = "p";
      for (int k = 0; k < 3; ++k) {
        if (k) key += ",";
        key += std::to_string(static_cast<long long>(std::round(c.centre[k] / cell)));
      }
    }
    auto [it, added] = groupOf.emplace(key, groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(i);
  }

  const std::size_t G = groups.size();
  std::vector<std::size_t> sizes;
  for (const auto& g : groups) sizes.push_back(g.size());
  std::sort(sizes.begin(), sizes.end());
  const std::size_t med = sizes[G / 2];
  const std::size_t K = 220 / std::max<std::size_t>(1, med);
  const std::size_t divisor = std::max<std::size_t>(1, std::min<std::size_t>(K, 44));
  const std::size_t step = std::max<std::size_t>(1, G / divisor);

  std::vector<std::uint64_t> chosen;
  std::vector<gs::Vec3> means;
  for (std::size_t g = 0; g < G; g += step) {
    gs::Vec3 mean{0, 0, 0};
    for (std::uint64_t i : groups[g]) {
      chosen.push_back(i);
      for (int k = 0; k < 3; ++k) mean[k] += set.cameras[i].centre[k];
    }
    for (float& v : mean) v /= static_cast<float>(groups[g].size());
    means.push_back(mean);
  }

  if (o <= 0.001f * D) return chosen;  // the cameras barely spread
  std::vector<float> nearest;
  for (std::size_t a = 0; a < means.size(); ++a) {
    float best = std::numeric_limits<float>::infinity();
    for (std::size_t b = 0; b < means.size(); ++b) {
      if (a == b) continue;
      const float d = distance(means[a], means[b]);
      if (d > 0.001f * o) best = std::min(best, d);
    }
    if (std::isfinite(best)) nearest.push_back(best);
  }
  if (nearest.empty()) {
    depth = 0.12f * o;
    return chosen;
  }
  std::vector<float> tangents;
  for (const SolvedCamera& c : set.cameras) {
    const float t = std::tan(c.fov / 2);
    tangents.push_back(std::max(t, t / std::max(0.1f, c.aspect)));
  }
  std::sort(nearest.begin(), nearest.end());
  std::sort(tangents.begin(), tangents.end());
  const float N = nearest[nearest.size() / 2], T = tangents[tangents.size() / 2];
  depth = std::min(0.12f * o, std::max({N * 0.5f / std::max(0.5f, T), 0.02f * o, 0.002f * D}));
  return chosen;
}

}  // namespace vesk
