/*
 * Turns a solved COLMAP model into what the viewport draws: cameras with pose and field of view, a
 * centre and size, a spread-out choice of frusta and a thinned point cloud. solvedCameraSet comes
 * first; selectFrusta then works on its result and returns indices into set.cameras, so that
 * vector must keep its order while they are in use. Medians and 90th percentiles keep a few badly
 * placed cameras from stretching the result. No state is kept between calls.
 */
#include "files/camera_set.h"

#include "files/colmap_model.h"
#include "files/orbit_camera.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace vesk {
namespace {

// Needs at least one digit and nothing else after the prefix: "s01" passes, "s" and "s1a" do not.
bool digitsAfterPrefix(const std::string& token, char prefix) {
  if (token.size() < 2 || token[0] != prefix) return false;
  return std::all_of(token.begin() + 1, token.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Sorts its own copy, so callers keep their order. An even count averages the middle two: 1, 2, 4,
// 8 gives 3; an empty list gives 0.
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

// "a/s01_f00012_left.jpg" splits into folder "a/" and tokens s01, f00012, left, and gives
// "a/s01_f00012". "f00012.jpg" has one token and gives nothing.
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
  // The size test comes first: it demands a view token after the frame and also makes tokens[i]
  // valid.
  if (tokens.size() > i + 1 && digitsAfterPrefix(tokens[i], 'f'))
    return folder + tokens[0] + (sequence ? "_" + tokens[1] : std::string());
  return std::nullopt;
}

std::vector<std::uint64_t> selectFrusta(const CameraSet& set, float& depth) {
  const float D = std::max(0.001f, set.size);
  // Set before any return, so an empty set still yields a depth.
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
  // Centres that round to the same cell count as one standing place. With o = 10 and D = 12 the
  // cell is 0.01, so 1.234 becomes 123. The last term keeps the division below from being by zero.
  const double cell = std::max({0.001 * o, 1e-6 * D, 1e-6});

  // Shots: views of one moment by their frame's name, others by where they stand.
  std::map<std::string, std::size_t> groupOf;
  std::vector<std::vector<std::uint64_t>> groups;
  for (std::size_t i = 0; i < n; ++i) {
    const SolvedCamera& c = set.cameras[i];
    std::string key;
    if (std::optional<std::string> shot = splitImageName(c.name)) {
      // The leading "f" or "p" keeps name keys and position keys from colliding.
      key = "f" + *shot;
    } else {
      key = "p";
      for (int k = 0; k < 3; ++k) {
        if (k) key += ",";
        key += std::to_string(static_cast<long long>(std::round(c.centre[k] / cell)));
      }
    }
    // The map holds only an index, so groups stay in order of first appearance and the even
    // stepping below follows the camera order.
    auto [it, added] = groupOf.emplace(key, groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(i);
  }

  const std::size_t G = groups.size();
  std::vector<std::size_t> sizes;
  for (const auto& g : groups) sizes.push_back(g.size());
  std::sort(sizes.begin(), sizes.end());
  const std::size_t med = sizes[G / 2];
  // 100 shots of one view give K = 220, divisor 44 and step 2, so 50 shots. 100 shots of 10 views
  // give K = 22 and step 4, so 25 shots. A median above 220 makes K zero, and only the first shot
  // is drawn.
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

  // A single camera also ends here with o = 0, keeping the depth of 0.03 · D.
  if (o <= 0.001f * D) return chosen;  // the cameras barely spread
  std::vector<float> nearest;
  for (std::size_t a = 0; a < means.size(); ++a) {
    float best = std::numeric_limits<float>::infinity();
    for (std::size_t b = 0; b < means.size(); ++b) {
      if (a == b) continue;
      const float d = distance(means[a], means[b]);
      // Shots closer than this count as standing in the same place and would otherwise force the
      // depth towards zero.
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
    // Takes the larger of the horizontal and vertical half-angle tangents: for a portrait aspect
    // of 0.5, t = 0.5 becomes 1.
    tangents.push_back(std::max(t, t / std::max(0.1f, c.aspect)));
  }
  std::sort(nearest.begin(), nearest.end());
  std::sort(tangents.begin(), tangents.end());
  const float N = nearest[nearest.size() / 2], T = tangents[tangents.size() / 2];
  // A frustum's half-extent at a depth is depth · T, so N / 2 / T makes neighbours just meet. With
  // N = 1, T = 1 and o = D = 5 that is 0.5, between the floor of 0.1 and the cap of 0.6.
  depth = std::min(0.12f * o, std::max({N * 0.5f / std::max(0.5f, T), 0.02f * o, 0.002f * D}));
  return chosen;
}

CameraSet solvedCameraSet(const gs::colmap::Reconstruction& model) {
  CameraSet set;
  double A[3][3] = {}, b[3] = {};
  for (const gs::colmap::Image& image : model.images) {
    const auto camera = model.cameras.find(image.cameraId);
    if (camera == model.cameras.end()) continue;
    SolvedCamera solved;
    solved.name = image.name;
    solved.rotation = image.rotation();
    solved.centre = image.centre();
    double fx = 0, fy = 0, cx = 0, cy = 0;
    const double width = static_cast<double>(camera->second.width);
    // Without a usable focal length the image width stands in, which gives a field of view of
    // about 53 degrees.
    if (!camera->second.intrinsics(fx, fy, cx, cy) || fx <= 0) fx = std::max(1.0, width);
    solved.fov = static_cast<float>(2 * std::atan((width / 2) / fx));
    solved.aspect = static_cast<float>(
        width / static_cast<double>(camera->second.height ? camera->second.height : 1));
    // The third row of a world-to-camera rotation is the viewing direction in world space.
    const double d[3] = {solved.rotation[6], solved.rotation[7], solved.rotation[8]};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        // m removes the part along the viewing direction. Summed over the cameras, A x = b is the
        // least-squares condition for the point nearest to all the lines.
        const double m = (i == j ? 1.0 : 0.0) - d[i] * d[j];
        A[i][j] += m;
        b[i] += m * solved.centre[j];
      }
    set.cameras.push_back(std::move(solved));
  }
  if (set.cameras.empty()) return set;
  const std::size_t n = set.cameras.size();
  gs::Vec3 m;
  for (int a = 0; a < 3; ++a) {
    std::vector<float> values;
    for (const SolvedCamera& c : set.cameras) values.push_back(c.centre[a]);
    m[a] = medianOfCopy(values);
  }
  auto percentile90 = [n](std::vector<float> v) {
    std::sort(v.begin(), v.end());
    return v[std::min(9 * n / 10, n - 1)];
  };
  std::vector<float> spread;
  for (const SolvedCamera& c : set.cameras) spread.push_back(gs::length(gs::sub(c.centre, m)));
  const float f = percentile90(spread);

  // The point nearest to every viewing line, when the lines cross somewhere near the cameras.
  const double det = A[0][0] * (A[1][1] * A[2][2] - A[1][2] * A[2][1]) -
                     A[0][1] * (A[1][0] * A[2][2] - A[1][2] * A[2][0]) +
                     A[0][2] * (A[1][0] * A[2][1] - A[1][1] * A[2][0]);
  bool placed = false;
  const double nd = static_cast<double>(n);
  // A is a sum of n matrices, so its determinant grows with n cubed and the limit does too.
  // Parallel views make it zero, as no single point is nearest.
  if (std::abs(det) > nd * nd * nd * 1e-6) {
    gs::Vec3 x;
    // Cramer's rule: each coordinate replaces its column of A with b.
    for (int col = 0; col < 3; ++col) {
      double M[3][3];
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) M[i][j] = j == col ? b[i] : A[i][j];
      const double d = M[0][0] * (M[1][1] * M[2][2] - M[1][2] * M[2][1]) -
                       M[0][1] * (M[1][0] * M[2][2] - M[1][2] * M[2][0]) +
                       M[0][2] * (M[1][0] * M[2][1] - M[1][1] * M[2][0]);
      x[col] = static_cast<float>(d / det);
    }
    // Nearly parallel lines can meet very far away, so a point beyond about five spreads from the
    // median is refused: with f = 2 the limit is 10.001.
    if (gs::length(gs::sub(x, m)) < 5 * std::max(0.001f, f) + 0.001f) {
      set.centre = x;
      placed = true;
    }
  }
  if (!placed) {
    gs::Vec3 sum{0, 0, 0};
    for (const SolvedCamera& c : set.cameras)
      sum = gs::add(sum, {c.rotation[6], c.rotation[7], c.rotation[8]});
    // At least one unit ahead, so cameras that all stand in one spot still get a centre away from
    // themselves.
    set.centre = gs::add(m, gs::mul(gs::normalised(sum), std::max(1.0f, f)));
  }
  std::vector<float> reach;
  for (const SolvedCamera& c : set.cameras)
    reach.push_back(gs::length(gs::sub(c.centre, set.centre)));
  set.size = std::max(0.001f, percentile90(reach));
  return set;
}

std::vector<gs::Vec3> thinnedPoints(const gs::colmap::Reconstruction& model) {
  const std::vector<float>& xyz = model.points.positions;
  const std::size_t points = xyz.size() / 3;
  // 39,999 points give k = 1 and all are kept; 50,000 give k = 2 and 25,000 are kept.
  const std::size_t k = std::max<std::size_t>(1, points / 20000);
  std::vector<gs::Vec3> sample;
  sample.reserve(points / k + 1);
  for (std::size_t i = 0; i < points; i += k) sample.push_back({xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]});
  return sample;
}

}  // namespace vesk
