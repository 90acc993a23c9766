/*
 * Renders the same synthetic scene on the GPU and with the CPU reference, then compares the two
 * images value by value. Projection and rasterization are recorded first, and the image is
 * downloaded only after the recorder has been submitted and waited for.
 */
#include "selfcheck/render_checks.h"

#include "selfcheck/gpu_test_bench.h"
#include "selfcheck/reference_renderer.h"
#include "selfcheck/selfcheck_runner.h"
#include "selfcheck/synthetic_scene.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace vesk {

// Each degree gets its own bench and its own scene seed, 7 for degree 0 and 10 for degree 3, so a
// run repeats exactly.
void testForwardRender(gs::VulkanContext& context, gs::KernelRegistry& registry) {
  constexpr int kSplats = 3000, kWidth = 200, kHeight = 150;
  for (int degree : {0, 3}) {
    const SyntheticScene scene = makeSyntheticScene(kSplats, kWidth, kHeight, static_cast<std::uint32_t>(degree + 7));
    GpuTestBench bench(context, registry, kSplats, kWidth, kHeight);
    bench.model.upload(bench.transfer, scene.model, nullptr);
    const std::uint32_t keys = bench.renderer.project(bench.recorder, bench.model, kSplats, scene.camera, degree);
    const float black[3] = {0, 0, 0};
    bench.renderer.rasterize(bench.recorder, bench.model, kSplats, scene.camera, keys, black, nullptr);
    bench.recorder.submitAndWait();
    const std::vector<float> gpu = downloadRenderedImage(bench, scene.camera);
    const std::vector<float> cpu = renderReferenceImage(scene, degree);

    // The shorter image bounds the loop. With no values at all, `over < values / 200` becomes 0 <
    // 0 and the check fails.
    const std::size_t values = std::min(gpu.size(), cpu.size());
    double sum = 0, largest = 0, reference = 0;
    std::size_t over = 0;
    for (std::size_t i = 0; i < values; ++i) {
      const double d = std::abs(static_cast<double>(gpu[i]) - cpu[i]);
      sum += d;
      largest = std::max(largest, d);
      if (!(d <= 0.002)) ++over;  // a NaN counts as off
      reference += cpu[i];
    }
    const double mean = values ? sum / static_cast<double>(values) : 0.0;
    char label[200];
    std::snprintf(label, sizeof label, "SH degree %d: mean |diff| %.2e, max %.2e, %zu of %zu values > 2e-3 (image mean %.3f)",
                  degree, mean, largest, over, values, values ? reference / static_cast<double>(values) : 0.0);
    // A NaN also spoils `sum`, so the mean test fails on it; fewer than one value in 200 may be
    // off.
    reportCheck(values == gpu.size() && mean < 1e-4 && over < values / 200, label);
  }
}

}  // namespace vesk
