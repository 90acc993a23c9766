/*
 * Fits a surface through points with normals by Open3D's Poisson reconstruction and returns it as
 * plain malloc'd arrays, so callers handle no Open3D types. The result is reset first and filled
 * last, and the caller releases it with freePoissonSurface. Exceptions from the fit become return
 * codes: 0 for success, 1 for unusable arguments, 2 when an output array cannot be allocated and 3
 * when the fit fails or throws.
 */
#include "mesh/poisson_surface.h"

#include <open3d/geometry/PointCloud.h>
#include <open3d/geometry/TriangleMesh.h>
#include <open3d/utility/Logging.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

namespace vesk {
namespace {

// Never a zero-byte block, so an empty array is still a real allocation.
void* allocate(std::uint64_t bytes) { return std::malloc(static_cast<std::size_t>(bytes | 1u)); }

}  // namespace

int poissonSurface(const float* points, const float* normals, std::uint64_t count, int depth, float pointWeight,
                   float samplesPerNode, PoissonSurface* result) {
  if (!result) return 1;
  *result = PoissonSurface{};
  if (!points || !normals || count < 16) return 1;
  // Open3D fixes its own screening weight and samples per node (see the header).
  (void)pointWeight;
  (void)samplesPerNode;
  try {
    // The verbosity is a setting of the whole library, so it is set once even if several threads
    // arrive here together.
    static std::once_flag quiet;
    std::call_once(quiet, [] { open3d::utility::SetVerbosityLevel(open3d::utility::VerbosityLevel::Error); });
    open3d::geometry::PointCloud cloud;
    cloud.points_.resize(count);
    cloud.normals_.resize(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      cloud.points_[i] = Eigen::Vector3d(points[3 * i], points[3 * i + 1], points[3 * i + 2]);
      cloud.normals_[i] = Eigen::Vector3d(normals[3 * i], normals[3 * i + 1], normals[3 * i + 2]);
    }
    // The library's own default takes every core and spins them: on a busy machine a small fit
    // then runs fifty times slower than on one thread.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // A cloud of 199,999 points runs on one thread; from 200,000 on it gets up to four, or two on
    // a machine with two cores.
    const int threads = count < 200000 ? 1 : static_cast<int>(std::min(4u, cores));
    auto [mesh, density] = open3d::geometry::TriangleMesh::CreateFromPointCloudPoisson(
        cloud, static_cast<std::size_t>(depth), 0.0f, 1.1f, false, threads);
    cloud.Clear();
    if (!mesh) return 3;
    const std::uint64_t vertexCount = mesh->vertices_.size();
    const std::uint64_t triangleCount = mesh->triangles_.size();
    result->vertices = static_cast<float*>(allocate(vertexCount * 3 * sizeof(float)));
    result->densities = static_cast<float*>(allocate(vertexCount * sizeof(float)));
    result->triangles = static_cast<std::int32_t*>(allocate(triangleCount * 3 * sizeof(std::int32_t)));
    // allocate asks for at least one byte, so null here means a failed allocation and not an empty
    // mesh.
    if (!result->vertices || !result->densities || !result->triangles) {
      freePoissonSurface(result);
      return 2;
    }
    for (std::uint64_t v = 0; v < vertexCount; ++v) {
      for (int k = 0; k < 3; ++k) result->vertices[3 * v + k] = static_cast<float>(mesh->vertices_[v][k]);
      // The density list is indexed only within its own size; a vertex beyond it gets 0.
      result->densities[v] = v < density.size() ? static_cast<float>(density[v]) : 0.0f;
    }
    for (std::uint64_t t = 0; t < triangleCount; ++t)
      for (int k = 0; k < 3; ++k) result->triangles[3 * t + k] = mesh->triangles_[t][k];
    // Set only once the arrays are filled, so a failure on the way never leaves counts without
    // data.
    result->vertexCount = vertexCount;
    result->triangleCount = triangleCount;
    return 0;
  } catch (...) {
    // Works at whichever step the exception came, since pointers not yet assigned are still null.
    freePoissonSurface(result);
    return 3;
  }
}

// Clearing the record afterwards makes a second call on it harmless, as free ignores null.
void freePoissonSurface(PoissonSurface* surface) {
  if (!surface) return;
  std::free(surface->vertices);
  std::free(surface->densities);
  std::free(surface->triangles);
  *surface = PoissonSurface{};
}

}  // namespace vesk
