/*
 * Tests the geometric judgements made about a set of cameras: where they look, how large the scene
 * is, which of them are misplaced, and how far they look compared with their spread. Each group
 * builds simple layouts such as rings, lines and tight clusters, whose answer can be worked out by
 * hand, and pairs a typical case with its opposite. The last group also reads depth at an outline
 * from a small hand-made map.
 */
#include "selfcheck/scene_geometry_checks.h"

#include "depth/depmap_mapper.h"
#include "depth/depth_map.h"
#include "files/geometry_kit.h"
#include "gs/train/dataset.h"
#include "gs/train/focus_region.h"
#include "selfcheck/selfcheck_runner.h"
#include "solve/camera_checks.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace vesk {
namespace {

// One full turn in radians.
constexpr double kTurn = 6.28318530717958;

std::string printed(float value) {
  char text[64];
  std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
  return text;
}

// Fifty cameras on a unit circle, each seeing 1000 points.
std::vector<CameraSample> cameraRing() {
  std::vector<CameraSample> ring;
  for (int i = 0; i < 50; ++i) {
    const float a = static_cast<float>(i) / 50.0f * 2.0f * 3.1415927f;
    ring.push_back({std::cos(a), 0.0f, std::sin(a), 1000});
  }
  return ring;
}

}  // namespace

// Twelve cameras circle (1, 2) at radius 4 and height 1.5. Their directions aren't normalised, so
// the finder has to cope with lengths other than 1.
void testFocusRegion() {
  std::vector<gs::FocusRay> views;
  for (int i = 0; i < 12; ++i) {
    const double t = i * kTurn / 12.0;
    gs::FocusRay ray;
    ray.start = {4.0 * std::cos(t) + 1.0, 4.0 * std::sin(t) + 2.0, 1.5};
    ray.direction = {1.0 - ray.start[0], 2.0 - ray.start[1], -1.0};  // every line passes (1, 2, 0.5)
    views.push_back(ray);
  }
  const std::optional<gs::FocusRegion> found = gs::findFocusRegion(views, 1.0f);
  reportCheck(found && std::abs(found->centre[0] - 1.0f) < 0.001f && std::abs(found->centre[1] - 2.0f) < 0.001f &&
                  std::abs(found->centre[2] - 0.5f) < 0.001f,
              "the cameras' common point is found");
  // The reversed rays lie on the same lines and still meet at the same point, but behind the
  // cameras. A finder that looked only at lines would wrongly accept it.
  for (gs::FocusRay& ray : views)
    for (double& d : ray.direction) d = -d;
  reportCheck(!gs::findFocusRegion(views, 1.0f), "cameras looking outward have no focus");
}

void testSceneExtent() {
  // The dataset's scene radius is the extent training scales by.
  std::vector<std::array<float, 3>> around;
  for (int i = 0; i < 12; ++i) {
    const double t = i * kTurn / 12.0;
    around.push_back({static_cast<float>(4.0 * std::cos(t)), 0.0f, static_cast<float>(4.0 * std::sin(t))});
  }
  // A flat patch at the centre of the ring, running from -1 to 0.8 both ways, well inside the
  // cameras' radius of 4. The extent should therefore stay 4.
  std::vector<float> board;
  for (int j = 0; j < 500; ++j)
    board.insert(board.end(), {static_cast<float>((j % 10) * 0.2 - 1.0), static_cast<float>((j / 50) * 0.2 - 1.0), 0.0f});
  const float aroundExtent = gs::sceneRadius(around, board);
  reportCheck(std::abs(gs::sceneRadius(around, board) - 4.0f) < 1e-5f,
              "cameras around a subject keep their spread (" + printed(aroundExtent) + ")");

  std::vector<std::array<float, 3>> spot;
  // The angle is `j` radians, which doesn't space the cameras evenly, so the spread is only
  // roughly 0.1.
  for (int j = 0; j < 20; ++j)
    spot.push_back({static_cast<float>(0.1 * std::cos(j)), static_cast<float>(0.02 * std::sin(j)),
                    static_cast<float>(0.1 * std::sin(j))});
  std::vector<float> ring;
  for (int j = 0; j < 2000; ++j) {
    const double f = j * kTurn / 2000.0;
    ring.insert(ring.end(), {static_cast<float>(5.0 * std::cos(f)), static_cast<float>((j % 7) * 0.1),
                             static_cast<float>(5.0 * std::sin(f))});
  }
  // The points lie about 5 away, far more than the cameras' spread, so half that distance, 2.5, is
  // expected. The points' varying height is one reason for the wide tolerance.
  const float spotExtent = gs::sceneRadius(spot, ring);
  reportCheck(std::abs(spotExtent - 2.5f) < 0.1f,
              "cameras at one spot take half how far they look (" + printed(spotExtent) + ")");
  // Without points there is no viewing distance to use, and the result falls back to the spread of
  // about 0.1.
  reportCheck(std::abs(gs::sceneRadius(spot, {}) - 0.1f) < 0.01f, "with no points, the spread as before");
}

void testMisplacedCameras() {
  struct Case {
    std::vector<CameraSample> cameras;
    std::vector<std::size_t> expected;
    const char* label;
  };
  // The ring fills indices 0 to 49, so added cameras start at 50, which is what the expected lists
  // refer to.
  const auto ringWith = [](std::vector<CameraSample> extra) {
    std::vector<CameraSample> cameras = cameraRing();
    cameras.insert(cameras.end(), extra.begin(), extra.end());
    return cameras;
  };
  // Cameras 0.3 apart from x = 20 outward: near each other, but far from the unit ring.
  const auto group = [](int count, std::int64_t seen) {
    std::vector<CameraSample> cameras;
    for (int k = 0; k < count; ++k) cameras.push_back({20.0f + 0.3f * static_cast<float>(k), 0.0f, 0.0f, seen});
    return cameras;
  };
  // Evenly spaced over about 10 units, so the end cameras are far from the middle yet have close
  // neighbours.
  std::vector<CameraSample> walk;
  for (int i = 0; i < 100; ++i) walk.push_back({0.1f * static_cast<float>(i), 0.0f, 0.0f, 1000});
  std::vector<CameraSample> few;
  for (int j = 0; j < 6; ++j) {
    const float b = static_cast<float>(j) / 6.0f * 2.0f * 3.1415927f;
    few.push_back({std::cos(b), 0.0f, std::sin(b), 1000});
  }
  // With the ring of six this makes seven cameras. The last is as far out and sees as little as a
  // stray, but the set is too small to judge by.
  few.push_back({20.0f, 0.0f, 0.0f, 10});
  const Case cases[] = {
      {ringWith({{20.0f, 0.0f, 0.0f, 100}}), {50}, "a far camera seeing little is left out"},
      {ringWith({{0.0f, 15.0f, 0.0f, 1200}}), {50}, "a far camera on its own is left out, however much it sees"},
      {ringWith(group(5, 900)), {}, "a far group that sees plenty stays"},
      {ringWith(group(3, 80)), {50, 51, 52}, "a far group that sees little is left out"},
      {walk, {}, "a walk keeps its ends"},
      {ringWith({{1.5f, 0.0f, 0.0f, 20}}), {}, "a camera near the rest stays, however little it sees"},
      {few, {}, "too few cameras to tell"},
  };
  // The lists are compared whole, so the order of the indices counts as well.
  for (const Case& c : cases) reportCheck(strayCameras(c.cameras) == c.expected, c.label);
}

// The ratio sets viewing distance against camera spread. Roughly, the ring of radius 2 looks 2
// units inward, a ratio near 1, while the cluster of radius 0.1 looks 5 units outward, near 50.
void testCameraSpread() {
  using depth::D3;
  constexpr double kTau = 2 * 3.14159265358979;
  std::vector<D3> ring, spot;
  for (int j = 0; j < 30; ++j) {
    const double a = j / 30.0 * kTau;
    ring.push_back({2 * std::cos(a), 0, 2 * std::sin(a)});
    spot.push_back({0.1 * std::cos(a), 0, 0.1 * std::sin(a)});
  }
  std::vector<D3> subject, around;
  for (int i = 0; i < 500; ++i) subject.push_back({(i % 10) * 0.05 - 0.25, (i / 50) * 0.05, 0});
  for (int k = 0; k < 720; ++k) {
    const double b = k / 720.0 * kTau;
    around.push_back({5 * std::cos(b), (k % 7) * 0.3 - 1, 5 * std::sin(b)});
  }
  const double g = depth::cameraSpread(ring, subject);
  char label[160];
  std::snprintf(label, sizeof label, "around a subject the cameras look about as far as they spread (%f)", g);
  reportCheck(g < 3 && std::fabs(g - 0.9) < 0.2, label);
  reportCheck(depth::cameraSpread(spot, around) > 20, "from one spot the cameras look far past their spread");

  // Identical positions have no spread, and the expected answer is infinity; an empty camera list
  // must give 0 instead.
  const std::vector<D3> together(5, D3{1, 2, 3});
  bool infinite = depth::cameraSpread(together, {D3{4, 5, 6}}) == std::numeric_limits<double>::infinity();
  if (infinite) infinite = depth::cameraSpread({}, {D3{4, 5, 6}}) == 0.0;
  reportCheck(infinite, "cameras in one place look infinitely far");

  depth::DepthMap map;
  map.width = map.height = 40;
  map.depth.resize(40 * 40);
  for (int y = 0; y < 40; ++y) {
    for (int k = 0; k < 40; ++k) {
      // A vertical band around column 20: depth value 1 up to two columns away, 0.25 from five on,
      // and a ramp between, with 0.75 at column 23 and 0.5 at column 24. The ramp imitates a
      // blurred outline, whose values belong to neither surface.
      const int d = std::abs(k - 20);
      map.depth[static_cast<std::size_t>(y * 40 + k)] =
          d <= 2 ? 1.0f : d >= 5 ? 0.25f : static_cast<float>(1 - (d - 2) * 0.75 / 3);
    }
  }
  bool sides = true;
  // Position x = 23 lies on the band's side of the ramp and must give 1, and 24.5 on the far side
  // must give 0.25, not the blended sample. The middle of the band, with no outline near, keeps
  // its 1.
  for (const auto& [x, y, want] : {std::array<double, 3>{23, 20.5, 1}, {24.5, 20.5, 0.25}, {20.5, 20.5, 1}}) {
    const double sampled = depth::sampleBilinear(map, x, y, 40, 40);
    if (std::fabs(depth::depthAtOutline(map, {x, y}, sampled, 40, 40, 3) - want) > 1e-6) {
      sides = false;
      break;
    }
  }
  reportCheck(sides, "a keypoint at an outline takes the side it is on");
}

}  // namespace vesk
