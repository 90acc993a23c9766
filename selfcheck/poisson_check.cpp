/*
 * Samples a sphere of radius 2 with outward normals, fits a surface, and measures the result
 * against the known radius. The later checks read the arrays of that surface, so it is freed only
 * after the last of them. A second fit on two points covers the failure path.
 */
#include "selfcheck/poisson_check.h"

#include "gs/train/split_mix.h"
#include "mesh/poisson_surface.h"
#include "selfcheck/selfcheck_runner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace vesk {

void testPoissonSurface() {
  constexpr int kPoints = 40000;
  std::uint64_t state = 5;
  std::vector<float> points, normals;
  points.reserve(3 * kPoints);
  normals.reserve(3 * kPoints);
  for (int i = 0; i < kPoints; ++i) {
    // Three normal draws, divided by their length, spread evenly over the sphere. Separate
    // statements fix the order in which they advance the shared state, which keeps the points
    // repeatable.
    const double z = gs::normalSample(state);
    const double y = gs::normalSample(state);
    const double x = gs::normalSample(state);
    const double length = std::sqrt(x * x + y * y + z * z);
    const double d[3] = {length > 1e-20 ? x / length : 0.0, length > 1e-20 ? y / length : 0.0,
                         length > 1e-20 ? z / length : 0.0};
    for (double c : d) {
      points.push_back(static_cast<float>(2.0 * c));
      normals.push_back(static_cast<float>(c));
    }
  }
  PoissonSurface surface;
  const int status = poissonSurface(points.data(), normals.data(), kPoints, 7, 4.0f, 1.5f, &surface);
  reportCheck(status == 0 && surface.triangleCount > 1000,
              "oriented points on a sphere give a surface (" + std::to_string(surface.triangleCount) + " triangles)");

  // The largest distance of a vertex from radius 2; 0.05 allows 2.5 percent. Without vertices it
  // would stay 0, so the check also asks for a vertex.
  double worst = 0.0;
  std::vector<float> densities;
  for (std::uint64_t v = 0; v < surface.vertexCount; ++v) {
    const float* p = surface.vertices + 3 * v;
    worst = std::max(worst, std::abs(std::sqrt(double(p[0]) * p[0] + double(p[1]) * p[1] + double(p[2]) * p[2]) - 2.0));
    if (std::isfinite(surface.densities[v])) densities.push_back(surface.densities[v]);
  }
  char worstText[64];
  std::snprintf(worstText, sizeof worstText, "%f", worst);
  reportCheck(surface.vertexCount > 0 && worst < 0.05, std::string("of the sphere's radius (worst ") + worstText + ")");

  bool even = !densities.empty();
  if (even) {
    std::sort(densities.begin(), densities.end());
    // The lowest density may lie at most 2.5 below the median, meaning that no part of the sphere
    // is thinly supported.
    even = densities.front() >= densities[densities.size() / 2] - 2.5f;
  }
  reportCheck(even, "evenly sampled: nothing to trim");
  freePoissonSurface(&surface);

  const float two[6] = {0, 0, 0, 1, 0, 0};
  const float up[6] = {0, 0, 1, 0, 0, 1};
  PoissonSurface nothing;
  const int refused = poissonSurface(two, up, 2, 7, 4.0f, 1.5f, &nothing);
  reportCheck(refused != 0 && nothing.vertexCount == 0, "too few points to fit anything: a failure, not a crash");
  freePoissonSurface(&nothing);
}

}  // namespace vesk
