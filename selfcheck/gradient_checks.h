#pragma once

#include "files/image.h"
#include "files/view_camera.h"
#include "gs/train/renderer.h"
#include "files/splat_params.h"
#include "selfcheck/gpu_test_bench.h"
#include "selfcheck/synthetic_scene.h"

#include <array>
#include <string>

namespace vesk::gs {
class KernelRegistry;
class VulkanContext;
}  // namespace vesk::gs

// Self-check groups that hold the backward pass against finite differences: of the CPU
// reference's L1 loss (frozen cutoffs), and of the GPU's own SSIM loss.
namespace vesk {

// The model's six gradient arrays after one loss and backward pass of the scene against the
// image: weights {ssimWeight, 0, 0}, the background, no loss values, default options.
gs::SplatGroups gpuGradients(GpuTestBench& bench, const SyntheticScene& scene, const gs::RGB8Image& image,
                             int shDegree, float ssimWeight, const std::array<float, 3>& background);

// Mean L1 of one pure-L1 pass (black background) with the given options and optional sky.
double gpuLoss(GpuTestBench& bench, const SyntheticScene& scene, const gs::ViewCamera& camera,
               const gs::RGB8Image& image, int shDegree, const gs::LossOptions& options, const gs::GpuBuffer* sky);

// The L1 gradient check over the given background (its header is l1GradientHeader).
void testL1Gradients(gs::VulkanContext& context, gs::KernelRegistry& registry, const std::array<float, 3>& background);
// The SSIM term's gradient of the colour coefficients against GPU finite differences.
void testSsimChainGradient(gs::VulkanContext& context, gs::KernelRegistry& registry);

// Header lines of the groups.
std::string l1GradientHeader(const std::string& backgroundText);
inline constexpr const char* kSsimChainHeader = "gradient check: SSIM chain through colour (GPU finite differences)";

}  // namespace vesk
