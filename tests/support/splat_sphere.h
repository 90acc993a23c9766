#pragma once

// A solid test scene for the mesh builders: opaque splats covering a sphere, red above the
// equator and blue below, seen by a ring of cameras around it, uploaded for rendering.

#include "files/splat_params.h"
#include "files/view_camera.h"
#include "gs/gpu/kernel_registry.h"
#include "gs/gpu/vulkan_context.h"
#include "gs/train/model_buffers.h"
#include "mesh/compute_mesh_buffers.h"

#include <array>
#include <memory>
#include <vector>

namespace vesk::testsupport {

// A camera at eye looking at target (x right, y down, z forward), with the world's z up.
gs::ViewCamera lookAt(std::array<float, 3> eye, std::array<float, 3> target, int width, int height, float fx);

struct SplatSphere {
  SplatSphere(gs::VulkanContext& context, int splats, float radius, int views, int size);
  ComputeMeshBuffers source() const;

  gs::VulkanContext& context;
  std::unique_ptr<gs::KernelRegistry> kernels;
  gs::SplatParams splats;
  gs::ModelBuffers model;
  std::vector<gs::ViewCamera> cameras;
  float radius;
};

}  // namespace vesk::testsupport
