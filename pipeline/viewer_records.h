#pragma once

#include "files/scene_look.h"
#include "files/splat_params.h"
#include "files/view_camera.h"
#include "gs/gpu/compute_recorder.h"
#include "gs/gpu/gpu_buffer.h"
#include "gs/train/model_buffers.h"
#include "gs/train/renderer.h"
#include "mesh/mesh_file.h"
#include "pipeline/viewer_types.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace vesk {

// The GPU records of what the viewer shows. Each is made, drawn and released on the engine's
// worker thread only; members are declared in creation order so they release in reverse.

// A splat scene, drawn through a render-only renderer of its own.
struct ViewerSplats {
  gs::ModelBuffers model;
  std::unique_ptr<gs::Renderer> renderer;
  std::unique_ptr<gs::ComputeRecorder> recorder;
  std::int32_t shDegree = 3;
  float background[3] = {0.0f, 0.0f, 0.0f};
  gs::SceneLook fileLook;  // already baked into the file's colours
  gs::SceneLook viewLook;  // inverse(fileLook) then the engine's look
  gs::GpuBuffer sky;       // 48 coefficients, or empty

  // Reserves for max(N, 1) splats, uploads the set and makes the renderer and recorder.
  static std::unique_ptr<ViewerSplats> upload(const gs::VulkanContext& context, gs::KernelRegistry& kernels,
                                              const gs::SplatParams& splats);
  // W·H RGBA8 words of this camera's image, valid until the next render.
  const std::uint32_t* render(const gs::ViewCamera& camera);
};

// A point cloud drawn as round dots of a fixed pixel radius.
struct ViewerPoints {
  const gs::VulkanContext* context = nullptr;
  gs::GpuBuffer points;       // three floats a point
  gs::GpuBuffer pointColors;  // red | green << 8 | blue << 16
  gs::GpuBuffer depth, ids, rgba, readback;
  std::unique_ptr<gs::ComputeRecorder> recorder;
  std::uint32_t count = 0;
  std::uint64_t pixelCapacity = 0;
  float nearZ = 0.01f;

  // positions: three floats a point; colours: three bytes a point (missing ones are black).
  static std::unique_ptr<ViewerPoints> upload(const gs::VulkanContext& context, gs::KernelRegistry& kernels,
                                              const std::vector<float>& positions,
                                              const std::vector<std::uint8_t>& colours);
  const std::uint32_t* render(const gs::ViewCamera& camera, float radius);
};

// A mesh drawn by a two-pass depth test and a shading pass.
struct ViewerMesh {
  const gs::VulkanContext* context = nullptr;
  gs::GpuBuffer positions, normals, uvs, indices, texture;
  gs::GpuBuffer depth, ids, rgba, readback;
  std::unique_ptr<gs::ComputeRecorder> recorder;
  std::uint32_t triangles = 0;
  bool textured = false;
  std::int32_t textureWidth = 1;
  std::int32_t textureHeight = 1;
  std::uint64_t pixelCapacity = 0;
  float nearZ = 0.01f;

  static std::unique_ptr<ViewerMesh> upload(const gs::VulkanContext& context, gs::KernelRegistry& kernels,
                                            MeshFile mesh);
  const std::uint32_t* render(const gs::ViewCamera& camera);
};

// Halves an RGBA8 texture in both directions until width·height·4 bytes fit the limit or a side
// reaches 1; each new texel channel is (sum of the 2×2 texels + 2) / 4.
void halveTextureToFit(std::vector<std::uint32_t>& pixels, std::int32_t& width, std::int32_t& height,
                       std::uint64_t limitBytes);

// The 8-bit colour of a splat's DC term as a plain point.
std::uint8_t pointColourFromDc(float dc);

}  // namespace vesk
