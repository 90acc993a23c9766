#pragma once

#include "files/view_camera.h"
#include "gs/gpu/compute_recorder.h"
#include "gs/gpu/kernel_registry.h"
#include "gs/gpu/transfer.h"
#include "gs/gpu/vulkan_context.h"
#include "gs/train/model_buffers.h"
#include "gs/train/renderer.h"

#include <cstdint>
#include <vector>

// The GPU set-up the render and gradient checks share: a training renderer with its recorder,
// transfer and model buffers, all sized for one splat count and one image size.
namespace vesk {

struct GpuTestBench {
  GpuTestBench(gs::VulkanContext& context, gs::KernelRegistry& registry, std::uint32_t splats, int width, int height);

  gs::VulkanContext& context;
  gs::KernelRegistry& registry;
  gs::Renderer renderer;
  gs::ComputeRecorder recorder;
  gs::Transfer transfer;
  gs::ModelBuffers model;
};

// The renderer's last colour image: width·height·3 floats.
std::vector<float> downloadRenderedImage(GpuTestBench& bench, const gs::ViewCamera& camera);

}  // namespace vesk
