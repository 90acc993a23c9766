/*
 * Turns rendered depth views into a surface mesh. fitPoissonSurface renders each view, lets
 * orientedDepthSamples turn its pixels into world points with normals, and passes the gathered
 * samples to the Poisson reconstruction. What comes back is trimmed where sample density is low or
 * the surface leaves the box, then handed to the clean-up calls. extractSurface falls back to
 * depth fusion whenever the fit returns nothing.
 */
#include "mesh/surface_fit.h"

#include "gs/gpu/compute_recorder.h"
#include "gs/gpu/gpu_buffer.h"
#include "gs/gpu/transfer.h"
#include "mesh/depth_fusion.h"
#include "mesh/mesh_cleanup.h"
#include "mesh/meshing_views.h"
#include "mesh/poisson_surface.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace vesk::gs {
namespace {

constexpr std::uint64_t kSampleBudget = 6000000;

// Frees the arrays on each way out of the fit, early returns included. It must not be copied, or
// two records would release the same arrays.
struct PoissonResult {
  PoissonSurface surface;
  ~PoissonResult() { freePoissonSurface(&surface); }
};

}  // namespace

// Counts how often the value halves before reaching 1: 256 and 300 both give 8, while 32 gives 5
// and is raised to 6.
int poissonDepthFor(int grid) {
  int depth = 0;
  for (unsigned v = static_cast<unsigned>(std::max(grid, 2)); v > 1; v >>= 1) ++depth;
  return std::clamp(depth, 6, 10);
}

// Finds the smallest stride whose square times the budget covers all pixels. 24,000,000 pixels
// give exactly 2; one pixel more gives 3.
int sampleStride(std::uint64_t totalPixels) {
  int stride = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(totalPixels) / kSampleBudget)));
  // Guard the square root's rounding at the budget's edge.
  while (stride > 1 && static_cast<std::uint64_t>(stride - 1) * (stride - 1) * kSampleBudget >= totalPixels) --stride;
  while (static_cast<std::uint64_t>(stride) * stride * kSampleBudget < totalPixels) ++stride;
  // With no pixels the stride comes out as 0, which would stall the loops that step by it.
  return std::max(1, stride);
}

void orientedDepthSamples(const float* depth, const ViewCamera& camera, int stride,
                          const std::array<float, 3>& minimum, const std::array<float, 3>& maximum,
                          std::vector<float>& positions, std::vector<float>& normals) {
  const int w = camera.width, h = camera.height, s = std::max(1, stride);
  const auto at = [&](int x, int y) { return depth[static_cast<std::size_t>(y) * w + x]; };
  // Takes a pixel's centre back through the pinhole model into camera space, where z is the depth
  // itself.
  const auto point = [&](int x, int y, float z) {
    return std::array<float, 3>{(x + 0.5f - camera.cx) / camera.fx * z, (y + 0.5f - camera.cy) / camera.fy * z, z};
  };
  const auto& R = camera.rotation;
  const std::array<float, 3> centre = camera.centre();
  // Starts half a stride in, so samples sit mid-block: stride 3 visits 1, 4, 7 and so on.
  for (int r = s / 2; r < h; r += s) {
    for (int c = s / 2; c < w; c += s) {
      const float d = at(c, r);
      if (!(d > 0.0f) || !std::isfinite(d)) continue;
      bool smooth = true;
      const int offsets[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
      for (const auto& o : offsets) {
        const int x = c + o[0], y = r + o[1];
        if (x < 0 || y < 0 || x >= w || y >= h) {
          smooth = false;
          break;
        }
        const float n = at(x, y);
        // A step of 5% or more of the depth is taken as a break between surfaces; a normal taken
        // across it would belong to neither. Neighbours are one pixel away whatever the stride,
        // and border pixels fail for lack of one.
        if (!(n > 0.0f) || !std::isfinite(n) || !(std::abs(n - d) < 0.05f * d)) {
          smooth = false;
          break;
        }
      }
      if (!smooth) continue;
      const auto right = point(c + 1, r, at(c + 1, r)), left = point(c - 1, r, at(c - 1, r));
      const auto down = point(c, r + 1, at(c, r + 1)), up = point(c, r - 1, at(c, r - 1));
      const float dx[3] = {right[0] - left[0], right[1] - left[1], right[2] - left[2]};
      const float dy[3] = {down[0] - up[0], down[1] - up[1], down[2] - up[2]};
      float n[3] = {dx[1] * dy[2] - dx[2] * dy[1], dx[2] * dy[0] - dx[0] * dy[2], dx[0] * dy[1] - dx[1] * dy[0]};
      const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
      if (!(length > 0.0f)) continue;
      for (float& v : n) v /= length;
      // Depth grows along +z, so a normal facing the camera has a negative z. The reconstruction
      // needs consistent sides to tell inside from outside.
      if (n[2] > 0.0f)
        for (float& v : n) v = -v;
      const auto p = point(c, r, d);
      std::array<float, 3> world{}, worldNormal{};
      for (int k = 0; k < 3; ++k) {
        // Multiplies by the transpose of the row-major rotation, which undoes world-to-camera. The
        // normal is a direction and takes no centre.
        world[k] = R[k] * p[0] + R[3 + k] * p[1] + R[6 + k] * p[2] + centre[k];
        worldNormal[k] = R[k] * n[0] + R[3 + k] * n[1] + R[6 + k] * n[2];
      }
      bool inside = true;
      for (int k = 0; k < 3; ++k)
        if (!(world[k] >= minimum[k] && world[k] <= maximum[k])) inside = false;
      if (!inside) continue;
      positions.insert(positions.end(), world.begin(), world.end());
      normals.insert(normals.end(), worldNormal.begin(), worldNormal.end());
    }
  }
}

std::optional<SurfaceMesh> fitPoissonSurface(const ComputeMeshBuffers& source, int grid, int viewSize,
                                             const Progress& progress, const Cancel& cancel) {
  MeshingBox box;
  if (!meshingStart(source, box)) return std::nullopt;
  std::array<float, 3> maximum{};
  for (int k = 0; k < 3; ++k) maximum[k] = box.minimum[k] + box.size[k];
  const float extent = box.largestSide();

  const std::vector<ViewCamera> cameras = capViewSize(source.cameras, viewSize);
  std::uint64_t pixels = 0, largest = 0;
  for (const ViewCamera& camera : cameras) {
    const std::uint64_t p = static_cast<std::uint64_t>(camera.width) * camera.height;
    pixels += p;
    largest = std::max(largest, p);
  }
  const int stride = sampleStride(pixels);
  std::vector<float> positions, normals;
  positions.reserve(3 * std::min(pixels, kSampleBudget));
  normals.reserve(3 * std::min(pixels, kSampleBudget));
  // Sized for the largest view and reused for each one.
  std::vector<float> host(largest);
  {
    Transfer transfer(*source.context);
    runDepthPass(source, cameras, {"surface depth", "surface alpha", "surface rays"}, progress, cancel,
                 [&](const ViewCamera& camera, ComputeRecorder& recorder, GpuBuffer& depth) {
                   // The recorded depth work must finish before the download reads its buffer.
                   recorder.submitAndWait();
                   const std::uint64_t count = static_cast<std::uint64_t>(camera.width) * camera.height;
                   transfer.download(depth, host.data(), count * 4);
                   orientedDepthSamples(host.data(), camera, stride, box.minimum, maximum, positions, normals);
                 });
  }
  const std::uint64_t samples = positions.size() / 3;
  if (samples < 64) return std::nullopt;
  report(progress, "Fitting the surface");
  const int depth = poissonDepthFor(grid);
  PoissonResult result;
  const int status = poissonSurface(positions.data(), normals.data(), samples, depth, 4.0f, 1.5f, &result.surface);
  // Swapping with an empty vector gives the memory back, which clear would not. At six million
  // samples the two arrays hold 144 MB.
  std::vector<float>().swap(positions);
  std::vector<float>().swap(normals);
  const PoissonSurface& r = result.surface;
  if (status != 0 || r.vertexCount == 0 || r.triangleCount == 0) return std::nullopt;
  pollCancel(cancel);

  std::vector<float> finite;
  // NaN has no place in an ordering, so nth_element may see only finite values.
  for (std::uint64_t v = 0; v < r.vertexCount; ++v)
    if (std::isfinite(r.densities[v])) finite.push_back(r.densities[v]);
  if (finite.empty()) return std::nullopt;
  const std::size_t middle = finite.size() / 2;
  std::nth_element(finite.begin(), finite.begin() + static_cast<std::ptrdiff_t>(middle), finite.end());
  // The cut is relative to the median, so it follows the overall sampling. Densities 3, 7, 8, 9
  // have their middle at index 2, giving 8 - 2.5 = 5.5, and the vertex at 3 goes.
  const float threshold = finite[middle] - 2.5f;

  const float margin = 0.05f * extent;
  SurfaceMesh mesh;
  mesh.positions.resize(r.vertexCount);
  std::vector<char> kept(r.vertexCount);
  for (std::uint64_t v = 0; v < r.vertexCount; ++v) {
    // Poisson closes the surface even where nothing was sampled; low density marks those parts. A
    // vertex without a finite density is judged by the box alone.
    bool keep = !std::isfinite(r.densities[v]) || r.densities[v] >= threshold;
    for (int k = 0; k < 3; ++k) {
      const float x = r.vertices[3 * v + k];
      mesh.positions[v][k] = x;
      if (!(x >= box.minimum[k] - margin && x <= maximum[k] + margin)) keep = false;
    }
    kept[v] = keep;
  }
  for (std::uint64_t t = 0; t < r.triangleCount; ++t) {
    const std::int32_t* tri = r.triangles + 3 * t;
    bool keep = true;
    // The range checks must come before the lookup in kept. Dropped vertices stay in the list
    // unreferenced, so indices carry over unchanged.
    for (int k = 0; k < 3; ++k)
      if (tri[k] < 0 || static_cast<std::uint64_t>(tri[k]) >= r.vertexCount || !kept[tri[k]]) keep = false;
    if (keep) mesh.triangles.push_back({tri[0], tri[1], tri[2]});
  }
  fillSmallHoles(mesh, 0.1 * extent);
  dropSmallPieces(mesh, 0.05);
  // Cell width at the finest octree level, with the box's longest side standing for the extent and
  // 1.1 matching the reconstruction's scale. An extent of 2 at depth 8 gives 2.2 / 256, about
  // 0.0086.
  mesh.spacing = static_cast<float>(extent * 1.1 / std::ldexp(1.0, depth));
  return mesh;
}

std::optional<SurfaceMesh> extractSurface(const ComputeMeshBuffers& source, int grid, int viewSize,
                                          const Progress& progress, const Cancel& cancel) {
  if (std::optional<SurfaceMesh> fitted = fitPoissonSurface(source, grid, viewSize, progress, cancel)) return fitted;
  return fuseDepthSurface(source, grid, viewSize, progress, cancel);
}

}  // namespace vesk::gs
