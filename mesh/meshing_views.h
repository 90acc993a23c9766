#pragma once

#include "files/splat_params.h"
#include "files/view_camera.h"
#include "mesh/compute_mesh_buffers.h"
#include "mesh/mesh_types.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// How both surface extractors measure the scene: a box around what the cameras look at and one
// depth map of the splats a camera, rendered at a reduced size.
namespace vesk::gs {

class GpuBuffer;
class ComputeRecorder;

struct MeshingBox {
  std::array<float, 3> minimum{};
  std::array<float, 3> size{};
  float largestSide() const { return std::max({size[0], size[1], size[2]}); }
};

// The 1st to 99th percentile box of the visible splat centres near the cameras, padded by 2 %
// of its largest span. False (no box) with fewer than 8 usable centres.
bool meshingBounds(const SplatParams& splats, const std::vector<ViewCamera>& cameras, std::array<float, 3>& minimum,
                   std::array<float, 3>& size);

// Each camera shrunk to at most largestSide pixels on its long side; smaller ones are copied.
std::vector<ViewCamera> capViewSize(const std::vector<ViewCamera>& cameras, int largestSide);

// The start checks of an extraction: splats, cameras and a box. No GPU work.
bool meshingStart(const ComputeMeshBuffers& source, MeshingBox& box);

// Names of the depth pass's three buffers.
struct DepthPassNames {
  std::string depth, alpha, rays;
};

// Renders the depth of every capped camera in order (polling cancel, reporting "Measuring the
// surface i/n") and hands each view to step, which must submit the recording and wait. The depth
// buffer then holds the view's width × height depths, 0 where the splats never reach half opacity.
void runDepthPass(const ComputeMeshBuffers& source, const std::vector<ViewCamera>& cameras,
                  const DepthPassNames& names, const Progress& progress, const Cancel& cancel,
                  const std::function<void(const ViewCamera&, ComputeRecorder&, GpuBuffer& depth)>& step);

}  // namespace vesk::gs
