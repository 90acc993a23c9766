/*
 * Manages the GPU buffers of the splat model: parameters per group and, for training, gradients,
 * Adam moments and per-splat statistics. reserve allocates for a capacity and leaves count at 0;
 * upload then fills the buffers from host arrays and sets count, and download reads a chosen
 * number of splats back. Capacity is what was allocated, count what is in use, and upload and
 * download refuse to go beyond capacity.
 */
#include "gs/train/model_buffers.h"

#include "platform/error.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace vesk::gs {
namespace {

// 45 floats of 4 bytes make 180 bytes a splat. This group reaches the binding limit first: 128 MB
// holds 745654 splats.
constexpr std::uint64_t kLargestGroupBytes = 45 * 4;  // "sh_rest", a splat

std::uint64_t groupBytes(std::uint64_t splats, int group) { return splats * kSplatGroupFloats[group] * 4; }

}  // namespace

std::uint64_t ModelBuffers::bytesPerSplat(bool withTraining) {
  // Training counts four full sets (parameters, gradients and both moments) plus one float each
  // for gradSum and gradHits.
  return withTraining ? 4 * kFloatsPerSplat * 4 + 2 * 4 : kFloatsPerSplat * 4;
}

GpuBuffer& ModelBuffers::groupBuffer(GroupBuffers& buffers, int group) {
  return buffers.at(static_cast<std::size_t>(group));
}

void ModelBuffers::clear() {
  for (GroupBuffers* set : {&params, &grad, &adamM, &adamV})
    for (GpuBuffer& buffer : *set) buffer = GpuBuffer();
  gradSum = GpuBuffer();
  gradHits = GpuBuffer();
  filter3d = GpuBuffer();
  capacity = 0;
  count = 0;
}

void ModelBuffers::reserve(const VulkanContext& context, std::uint64_t splats, bool withTraining) {
  // Existing contents are dropped, not carried over, so whoever calls this must upload again. A
  // throw further down therefore leaves the model without its old splats.
  clear();
  // Asking for 0 splats still allocates room for 1, so no buffer has size 0.
  const std::uint64_t wanted = std::max<std::uint64_t>(splats, 1);
  const std::uint64_t limit = context.info().maxStorageBufferRange;
  // A limit of 0 skips the check.
  if (limit != 0 && limit < wanted * kLargestGroupBytes)
    throw Error("This scene has " + std::to_string(wanted) + " splats; this GPU's driver binds at most " +
                std::to_string(limit / kLargestGroupBytes) + " at once. A newer graphics driver may raise that " +
                "(Intel's older ones stop at 128 MB), or train the scene with a smaller splat budget.");
  training = withTraining;
  for (int g = 0; g < kSplatGroupCount; ++g) {
    const std::uint64_t bytes = groupBytes(wanted, g);
    params[g] = GpuBuffer(context, bytes, BufferKind::Device, kSplatGroupNames[g]);
    if (withTraining) {
      grad[g] = GpuBuffer(context, bytes, BufferKind::Device, "grad");
      adamM[g] = GpuBuffer(context, bytes, BufferKind::Device, "adam_m");
      adamV[g] = GpuBuffer(context, bytes, BufferKind::Device, "adam_v");
    }
  }
  capacity = wanted;
  if (!withTraining) return;
  gradSum = GpuBuffer(context, wanted * 4, BufferKind::Device, "grad_sum");
  if (filter3dEnabled) filter3d = GpuBuffer(context, wanted * 4, BufferKind::Device, "filter3d");
  gradHits = GpuBuffer(context, wanted * 4, BufferKind::Device, "grad_hits");

  // Moments and statistics accumulate over steps, so they must start from zero.
  Transfer zero(context);
  for (int g = 0; g < kSplatGroupCount; ++g) {
    zero.fill(adamM[g], 0);
    zero.fill(adamV[g], 0);
  }
  zero.fill(gradSum, 0);
  zero.fill(gradHits, 0);
}

void ModelBuffers::upload(Transfer& transfer, const SplatParams& host, const SplatMoments* moments) {
  // The checks come before the first transfer, so a bad input leaves buffers and count as they
  // were.
  if (host.count < 0 || static_cast<std::uint64_t>(host.count) > capacity)
    throw std::logic_error("upload beyond GPU capacity");
  if (!host.consistent()) throw std::logic_error("splat arrays do not match the splat count");
  const std::uint64_t n = static_cast<std::uint64_t>(host.count);
  // Without moments, or without training buffers, only the parameters are written and existing
  // moment buffers keep their values.
  const bool withMoments = moments && training;
  if (withMoments)
    for (int g = 0; g < kSplatGroupCount; ++g)
      if (moments->m[g].size() < n * kSplatGroupFloats[g] || moments->v[g].size() < n * kSplatGroupFloats[g])
        throw std::logic_error("moment arrays are shorter than the splat count");
  if (n > 0)
    for (int g = 0; g < kSplatGroupCount; ++g) {
      const std::uint64_t bytes = groupBytes(n, g);
      transfer.upload(params[g], host.groups[g].data(), bytes);
      if (withMoments) {
        transfer.upload(adamM[g], moments->m[g].data(), bytes);
        transfer.upload(adamV[g], moments->v[g].data(), bytes);
      }
    }
  count = n;
}

void ModelBuffers::download(Transfer& transfer, SplatParams& host, SplatMoments* moments, std::uint64_t n) const {
  if (n > capacity && n > 0) throw std::logic_error("download beyond GPU capacity");
  // The host arrays are resized to n even when n is 0. Moments are zeroed first, so a model
  // without training buffers hands back zeros rather than stale values.
  host.count = static_cast<std::int64_t>(n);
  for (int g = 0; g < kSplatGroupCount; ++g) {
    host.groups[g].resize(n * kSplatGroupFloats[g]);
    if (moments) {
      moments->m[g].assign(n * kSplatGroupFloats[g], 0.0f);
      moments->v[g].assign(n * kSplatGroupFloats[g], 0.0f);
    }
  }
  if (n == 0) return;
  for (int g = 0; g < kSplatGroupCount; ++g) {
    const std::uint64_t bytes = groupBytes(n, g);
    transfer.download(params[g], host.groups[g].data(), bytes);
    if (moments && training) {
      transfer.download(adamM[g], moments->m[g].data(), bytes);
      transfer.download(adamV[g], moments->v[g].data(), bytes);
    }
  }
}

}  // namespace vesk::gs
