/*
 * Feeds the splat initialiser and the Poisson surface fit inputs whose right answer is known
 * beforehand, and reports how far the results agree. The line of points carries each point's index
 * in its x coordinate, so a splat's position tells which point it came from. The sphere has radius
 * 2 about the origin, so a vertex's error is its distance from that radius.
 */
#include "selfcheck/surface_checks.h"

#include "gs/train/initial_splats.h"
#include "gs/train/split_mix.h"
#include "mesh/poisson_surface.h"
#include "selfcheck/selfcheck_runner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace vesk {

void testInitialSplats() {
  std::vector<float> positions;
  std::vector<std::uint8_t> colours;
  for (int i = 0; i < 1000; ++i) {
    // x alone identifies the point, while y and z only repeat: point 537 lies at (537, 7, 5).
    positions.insert(positions.end(), {float(i), float(i % 10), float(i % 7)});
    colours.insert(colours.end(), {128, 128, 128});
  }
  gs::InitialSplatOptions options;
  options.count = 1000;
  options.randomSample = true;
  options.initialOpacity = 0.1f;
  options.scaleMultiplier = 1.0f;
  options.sceneRadius = 1.0f;
  options.sceneCentre = {0, 0, 0};
  options.fillSparse = true;
  options.seed = 7;
  const gs::SplatParams mcmc = gs::initialSplats(positions, colours, options);
  int later = 0;
  // Taking the points in order would give 0 here, as the first 300 all have x below 300. A uniform
  // sample gives about 150 with a spread of at most about 9, so the limits of 100 and 200 leave
  // wide room for chance.
  for (int i = 0; i < 300 && i < mcmc.count; ++i) later += mcmc.means()[3 * i] >= 500.0f;
  reportCheck(later > 100 && later < 200,
              "MCMC's first rows sample the whole cloud (" + std::to_string(later) + " of 300 from the later half)");

  options.randomSample = false;
  const gs::SplatParams vanilla = gs::initialSplats(positions, colours, options);
  // The count is tested first so the loop cannot read past a short result. Exact comparison works
  // because a float holds 0 to 9 without rounding.
  bool listed = vanilla.count >= 10;
  for (int i = 0; listed && i < 10; ++i) listed = vanilla.means()[3 * i] == float(i);
  reportCheck(listed, "Vanilla places the points as listed");
}

void testPoissonSurface() {
  constexpr int kPoints = 40000;
  std::uint64_t state = 5;
  std::vector<float> points, normals;
  points.reserve(3 * kPoints);
  normals.reserve(3 * kPoints);
  // Three independent normal draws, divided by their length, give directions spread evenly over
  // the sphere. A draw too short to divide by becomes the zero vector instead of NaN.
  for (int i = 0; i < kPoints; ++i) {
    const double z = gs::normalSample(state);
    const double y = gs::normalSample(state);
    const double x = gs::normalSample(state);
    const double length = std::sqrt(x * x + y * y + z * z);
    const double d[3] = {length > 1e-20 ? x / length : 0.0, length > 1e-20 ? y / length : 0.0,
                         length > 1e-20 ? z / length : 0.0};
    for (double c : d) {
      // The unit direction serves as the outward normal, and twice that direction as the point.
      points.push_back(static_cast<float>(2.0 * c));
      normals.push_back(static_cast<float>(c));
    }
  }
  PoissonSurface surface;
  const int status = poissonSurface(points.data(), normals.data(), kPoints, 7, 4.0f, 1.5f, &surface);
  reportCheck(status == 0 && surface.triangleCount > 1000,
              "oriented points on a sphere give a surface (" + std::to_string(surface.triangleCount) + " triangles)");

  double worst = 0.0;
  std::vector<float> densities;
  for (std::uint64_t v = 0; v < surface.vertexCount; ++v) {
    const float* p = surface.vertices + 3 * v;
    worst = std::max(worst, std::abs(std::sqrt(double(p[0]) * p[0] + double(p[1]) * p[1] + double(p[2]) * p[2]) - 2.0));
    // Densities that are not finite stay out, since a NaN would break the ordering that the sort
    // below relies on.
    if (std::isfinite(surface.densities[v])) densities.push_back(surface.densities[v]);
  }
  char worstText[64];
  std::snprintf(worstText, sizeof worstText, "%f", worst);
  // The vertex count is tested too, because an empty surface would leave worst at 0 and pass.
  reportCheck(surface.vertexCount > 0 && worst < 0.05, std::string("of the sphere's radius (worst ") + worstText + ")");

  bool even = !densities.empty();
  if (even) {
    std::sort(densities.begin(), densities.end());
    // The lowest density may lie at most 2.5 below the median: with a median of 8, a lowest value
    // of 5.5 still passes.
    even = densities.front() >= densities[densities.size() / 2] - 2.5f;
  }
  reportCheck(even, "evenly sampled: nothing to trim");
  // Comes after the last read of the vertices and densities, which belong to the surface.
  freePoissonSurface(&surface);

  const float two[6] = {0, 0, 0, 1, 0, 0};
  const float up[6] = {0, 0, 1, 0, 0, 1};
  PoissonSurface nothing;
  const int refused = poissonSurface(two, up, 2, 7, 4.0f, 1.5f, &nothing);
  reportCheck(refused != 0 && nothing.vertexCount == 0, "too few points to fit anything: a failure, not a crash");
  freePoissonSurface(&nothing);
}

}  // namespace vesk
