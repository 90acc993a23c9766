#pragma once

#include "files/view_camera.h"
#include "mesh/compute_mesh_buffers.h"
#include "mesh/mesh_types.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

// The one way the builders get a surface: the Poisson fit of oriented depth samples first,
// depth fusion when the fit gives nothing.
namespace vesk::gs {

std::optional<SurfaceMesh> extractSurface(const ComputeMeshBuffers& source, int grid, int viewSize,
                                          const Progress& progress, const Cancel& cancel);

// None when there is nothing to fit or the reconstruction fails; the caller falls back.
std::optional<SurfaceMesh> fitPoissonSurface(const ComputeMeshBuffers& source, int grid, int viewSize,
                                             const Progress& progress, const Cancel& cancel);

// Appends a world point and unit normal (facing the camera) for every stride-th pixel whose
// depth is smooth with its four neighbours and whose point lies inside the box.
void orientedDepthSamples(const float* depth, const ViewCamera& camera, int stride,
                          const std::array<float, 3>& minimum, const std::array<float, 3>& maximum,
                          std::vector<float>& positions, std::vector<float>& normals);

// ⌊log₂(max(grid, 2))⌋ within [6, 10].
int poissonDepthFor(int grid);
// Every stride-th pixel each way keeps the samples of all views near six million.
int sampleStride(std::uint64_t totalPixels);

}  // namespace vesk::gs
