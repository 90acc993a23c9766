/*
 * Sets up the shared GPU objects once, at a fixed capacity, and reads back the colour image they
 * render.
 */
#include "selfcheck/gpu_test_bench.h"

namespace vesk {

GpuTestBench::GpuTestBench(gs::VulkanContext& context_, gs::KernelRegistry& registry_, std::uint32_t splats,
                           int width, int height)
    : context(context_), registry(registry_), renderer(context_, registry_, true), recorder(context_, registry_),
      transfer(context_) {
  model.reserve(context, splats, true);
  // The renderer also needs the count of 16-pixel tiles, rounded up: 64 x 48 gives 4 x 3, while a
  // width of 65 would need 5.
  const auto w = static_cast<std::uint32_t>(width), h = static_cast<std::uint32_t>(height);
  renderer.reserve(splats, static_cast<std::uint64_t>(w) * h, (w + 15) / 16, (h + 15) / 16);
}

std::vector<float> downloadRenderedImage(GpuTestBench& bench, const gs::ViewCamera& camera) {
  const std::uint64_t pixels = static_cast<std::uint64_t>(camera.width) * static_cast<std::uint64_t>(camera.height);
  return bench.transfer.downloadFloats(bench.renderer.rgb, 3 * pixels);
}

}  // namespace vesk
