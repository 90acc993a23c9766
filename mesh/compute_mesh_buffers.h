#pragma once

#include "files/view_camera.h"

#include <array>
#include <cstdint>
#include <vector>

namespace vesk {

namespace gs {
class VulkanContext;
class KernelRegistry;
class ModelBuffers;
struct SplatParams;
}  // namespace gs

// What the mesh builders read: the trainer's live splats on the GPU and on the host, and the
// cameras of every view. Only the cameras are owned; the rest belongs to the trainer, which
// keeps it alive for the whole build.
struct ComputeMeshBuffers {
  const gs::VulkanContext* context = nullptr;
  gs::KernelRegistry* kernels = nullptr;
  const gs::ModelBuffers* model = nullptr;
  const gs::SplatParams* splats = nullptr;
  std::vector<gs::ViewCamera> cameras;  // training views, then held-out views
  std::int32_t shDegree = 0;            // colour degree; 0 for the collider
  std::array<float, 3> background{0.0f, 0.0f, 0.0f};
};

}  // namespace vesk
