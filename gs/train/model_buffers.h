#pragma once

#include "gs/gpu/gpu_buffer.h"
#include "gs/gpu/transfer.h"
#include "gs/gpu/vulkan_context.h"
#include "files/splat_params.h"

#include <array>
#include <cstdint>

namespace vesk::gs {

using GroupBuffers = std::array<GpuBuffer, kSplatGroupCount>;

// One splat set on the GPU: the six parameter groups (raw values, as SplatParams) and, for
// training, their gradients, Adam moments and gradient statistics. Owned by the trainer, the
// engine's viewer scene or a mesh export job, and used from that owner's thread only.
class ModelBuffers {
 public:
  ModelBuffers() = default;
  ModelBuffers(ModelBuffers&&) noexcept = default;
  ModelBuffers& operator=(ModelBuffers&&) noexcept = default;

  // Releases everything, then makes every buffer for max(splats, 1) splats; moments and
  // statistics start at zero. Throws vesk::Error, allocating nothing, when the largest group
  // would exceed the device's storage binding range.
  void reserve(const VulkanContext& context, std::uint64_t splats, bool withTraining);
  // Copies params.count splats (and the moments, when given and training state exists).
  // Throws std::logic_error "upload beyond GPU capacity" without copying past capacity.
  void upload(Transfer& transfer, const SplatParams& params, const SplatMoments* moments);
  // Sizes the host arrays for n splats and copies them back; moments are zero without training
  // state. params.shDegree is left as it was.
  void download(Transfer& transfer, SplatParams& params, SplatMoments* moments, std::uint64_t n) const;
  // Releases all buffers; capacity and count become 0.
  void clear();

  // GPU bytes a splat costs: 236 without training state, 952 with it ("filter3d" not counted).
  static std::uint64_t bytesPerSplat(bool withTraining);
  static GpuBuffer& groupBuffer(GroupBuffers& buffers, int group);

  std::uint64_t capacity = 0;  // splats the buffers hold
  std::uint64_t count = 0;     // live splats
  bool training = false;
  GroupBuffers params;  // "means", "scales", "quats", "opacity", "sh_dc", "sh_rest"
  GroupBuffers grad;    // "grad"; training only
  GroupBuffers adamM;   // "adam_m"; training only
  GroupBuffers adamV;   // "adam_v"; training only
  GpuBuffer gradSum;    // "grad_sum": accumulated screen-space gradient length, one f32 a splat
  GpuBuffer gradHits;   // "grad_hits": views that contributed, one f32 a splat
  bool filter3dEnabled = false;  // set before reserve for "filter3d" to be made
  GpuBuffer filter3d;   // "filter3d": world-space filter deviation, one f32 a splat
};

}  // namespace vesk::gs
