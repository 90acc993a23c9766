#pragma once

#include "mesh/compute_mesh_buffers.h"
#include "mesh/mesh_types.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

// The fallback extractor: the depth maps of every camera fused into a truncated signed distance
// grid on the GPU, its zero level extracted with surface nets on the host.
namespace vesk::gs {

struct FusionGrid {
  float k = 0.0f;      // samples along the box's largest side, less one
  float voxel = 0.0f;  // scene units
  std::array<float, 3> origin{};
  std::array<std::int32_t, 3> dims{};
  std::uint64_t bytes = 0;  // one float a sample
};

// The grid for a box: as fine as grid asks, shrunk by 0.9 until one float a sample fits in
// maxBytes or K is 32 or less; 6 voxels of margin around the box.
FusionGrid fusionGrid(const std::array<float, 3>& minimum, const std::array<float, 3>& size, int grid,
                      std::uint64_t maxBytes);

// None when the scene gives nothing to measure (no splats, cameras or box).
std::optional<SurfaceMesh> fuseDepthSurface(const ComputeMeshBuffers& source, int grid, int viewSize,
                                            const Progress& progress, const Cancel& cancel);

// Zero level of the grid (x fastest, then y, then z); samples of weight 0 take no part. Triangles
// face the side where the distance is positive.
SurfaceMesh surfaceNets(const std::vector<float>& tsdf, const std::vector<float>& weight, int nx, int ny, int nz,
                        const std::array<double, 3>& origin, double voxel);

}  // namespace vesk::gs
