#pragma once

#include "files/view_camera.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vesk::gs {

// The ball most cameras look toward, with the factors training uses inside it.
struct FocusRegion {
  std::array<float, 3> centre{0.0f, 0.0f, 0.0f};  // world position the cameras look toward
  float radius = 0.0f;                            // world units
  float lossBoost = 2.0f;     // loss weight inside
  float growInside = 4.0f;    // factor on the mean gradient inside (Vanilla growth)
  float growOutside = 0.75f;  // ... and far outside
  float sampleBoost = 6.0f;   // factor on the MCMC sampling weights inside
  double moveShare = 0.4;     // share of outside splats MCMC moves in; floor of targetShare
  double targetShare = 0.25;  // share of all splats that should lie inside

  // 1 inside the radius, 0 beyond 1.5 times it, smooth between.
  float weight(float x, float y, float z) const;
  float weight(const std::array<float, 3>& p) const { return weight(p[0], p[1], p[2]); }
  // Points (x, y, z triples) no farther than the radius from the centre.
  std::uint64_t countInside(const float* xyz, std::size_t count) const;
};

struct FocusRay {
  std::array<double, 3> start{0.0, 0.0, 0.0};
  std::array<double, 3> direction{0.0, 0.0, 1.0};  // any length; zero length is ignored
};

// The region of the point closest to all rays, when enough of them look toward it from
// around it; none otherwise. sizeFactor multiplies the median distance to give the radius.
// Rays with non-finite values are ignored.
std::optional<FocusRegion> findFocusRegion(const std::vector<FocusRay>& rays, float sizeFactor);

// The region of a set of training views (one ray per camera along its viewing axis), with its
// targetShare raised by the share of the sparse points (x, y, z triples) already inside.
std::optional<FocusRegion> focusRegionOfViews(const std::vector<ViewCamera>& cameras,
                                              const float* points, std::size_t pointCount,
                                              float sizeFactor);

}  // namespace vesk::gs
