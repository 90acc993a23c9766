// Forward render time of the GPU splat renderer beside the CPU reference renderer's tiled model
// of the same steps (and, for the smallest case, its untiled reference), on seeded synthetic
// scenes, and splat PLY write and read throughput.
//
// Run: bench_render_gpu [repeats] [--profile]   (GPU time is the median of the repeats, default 3;
//      --profile adds each case's GPU time by kernel, from timestamp queries)
#include "files/splat_file.h"
#include "gs/gpu/compute_recorder.h"
#include "gs/gpu/gpu_profile.h"
#include "gs/gpu/kernel_registry.h"
#include "gs/gpu/transfer.h"
#include "gs/gpu/vulkan_context.h"
#include "gs/train/model_buffers.h"
#include "gs/train/renderer.h"
#include "selfcheck/reference_renderer.h"
#include "selfcheck/synthetic_scene.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The synthetic scene with splats shrunk as the count grows, so that the overlap count stays
// near that of a trained scene (a few tiles a splat) instead of growing with the count.
vesk::SyntheticScene benchScene(int count, int width, int height) {
  vesk::SyntheticScene scene = vesk::makeSyntheticScene(count, width, height, 7);
  const float shrink = std::log(std::sqrt(3000.0f / static_cast<float>(count)));
  for (float& s : scene.model.scales()) s += shrink;
  return scene;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const bool profiling = argc > 2 && std::strcmp(argv[2], "--profile") == 0;
  vesk::gs::prepareVulkanLoader();
  vesk::gs::VulkanContext& context = vesk::gs::openVulkanContext();
  {
    vesk::gs::KernelRegistry registry(context);
    vesk::gs::ComputeRecorder recorder(context, registry);
    vesk::gs::Transfer transfer(context);
    std::printf("device: %s\n\n", context.info().describe().c_str());
    std::printf("%8s %10s %10s %10s %10s %10s %8s %10s\n", "splats", "size", "keys", "gpu ms", "project", "cpu ms",
                "cpu/gpu", "mean|diff|");

    struct Size {
      int width, height;
    };
    for (int count : {10000, 100000, 500000})
      for (const Size size : {Size{320, 240}, Size{1280, 720}}) {
        const vesk::SyntheticScene scene = benchScene(count, size.width, size.height);
        vesk::gs::ModelBuffers model;
        model.reserve(context, static_cast<std::uint64_t>(count), false);
        model.upload(transfer, scene.model, nullptr);
        vesk::gs::Renderer renderer(context, registry, false);
        renderer.reserve(static_cast<std::uint64_t>(count), static_cast<std::uint64_t>(size.width) * size.height,
                         vesk::gs::tilesAcross(scene.camera), vesk::gs::tilesDown(scene.camera));
        const float black[3] = {0, 0, 0};
        const auto n = static_cast<std::uint32_t>(count);
        std::uint32_t keys = 0;
        double projectSeconds = 0;
        auto renderOnce = [&] {
          const Clock::time_point start = Clock::now();
          keys = renderer.project(recorder, model, n, scene.camera, 3);
          projectSeconds = secondsSince(start);
          renderer.rasterize(recorder, model, n, scene.camera, keys, black, nullptr);
          recorder.submitAndWait();
        };
        renderOnce();  // pipelines and key buffers made outside the timing
        std::vector<std::pair<double, double>> times;  // whole render, its project stage
        vesk::gs::GpuProfile profile;
        if (profiling) recorder.setProfile(&profile);
        for (int r = 0; r < repeats; ++r) {
          const Clock::time_point start = Clock::now();
          renderOnce();
          times.emplace_back(secondsSince(start), projectSeconds);
        }
        recorder.setProfile(nullptr);
        std::sort(times.begin(), times.end());
        const double gpu = times[times.size() / 2].first;
        const double gpuProject = times[times.size() / 2].second;

        const Clock::time_point start = Clock::now();
        const vesk::TiledFrame cpu = vesk::renderTiled(scene.model, scene.camera, 3, {0, 0, 0});
        const double cpuSeconds = secondsSince(start);

        const std::vector<float> rgb = transfer.downloadFloats(renderer.rgb, cpu.rgb.size());
        double diff = 0;
        for (std::size_t i = 0; i < rgb.size(); ++i) diff += std::abs(static_cast<double>(rgb[i]) - cpu.rgb[i]);
        char label[32];
        std::snprintf(label, sizeof label, "%dx%d", size.width, size.height);
        std::printf("%8d %10s %10u %10.1f %10.1f %10.1f %8.1f %10.2e\n", count, label, keys, gpu * 1e3,
                    gpuProject * 1e3, cpuSeconds * 1e3,
                    cpuSeconds / gpu, rgb.empty() ? 0.0 : diff / static_cast<double>(rgb.size()));
        for (const vesk::gs::GpuProfileEntry& e : profile.entries())
          std::printf("           %-22s %6.1f calls %9.2f ms\n", e.label.c_str(),
                      static_cast<double>(e.calls) / repeats, e.ms / repeats);
        if (count == 10000 && size.width == 320) {
          // The untiled reference walks every splat for every pixel: only the smallest case.
          const Clock::time_point plainStart = Clock::now();
          const std::vector<float> plain = vesk::renderReferenceImage(scene, 3);
          const double plainSeconds = secondsSince(plainStart);
          std::printf("%8s %10s %10s %10s %10s %10.1f %8.1f   (untiled reference)\n", "", "", "", "", "",
                      plainSeconds * 1e3, plainSeconds / gpu);
        }
        std::fflush(stdout);
      }
  }

  // PLY throughput on the largest scene.
  const vesk::SyntheticScene scene = benchScene(500000, 320, 240);
  const std::filesystem::path path = std::filesystem::temp_directory_path() / "vesk_bench_render_gpu.ply";
  Clock::time_point start = Clock::now();
  vesk::gs::writeSplatPly(path.string(), scene.model, "Quillane bench");
  const double writeSeconds = secondsSince(start);
  const double megabytes = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
  start = Clock::now();
  const vesk::gs::SplatParams back = vesk::gs::readSplatPly(path.string());
  const double readSeconds = secondsSince(start);
  std::filesystem::remove(path);
  std::printf("\nPLY of %lld splats, %.1f MB: write %.0f MB/s, read %.0f MB/s\n",
              static_cast<long long>(back.count), megabytes, megabytes / writeSeconds, megabytes / readSeconds);
  vesk::gs::closeVulkanContext();
  return 0;
}
