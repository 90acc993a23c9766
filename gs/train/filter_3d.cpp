/*
 * Works out how wide each splat's 3D filter must be for the given training cameras. updateFilter3D
 * fills two scratch buffers with infinity, records one dispatch per camera over both, and
 * downloads them once the GPU has finished. filter3DFromDistances then reduces the two distances
 * of a splat to one value, which is uploaded into the model.
 */
#include "gs/train/filter_3d.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vesk::gs {
namespace {

// +infinity as raw float bits, because the fill writes words. An entry that is still infinite
// after the last camera counts as having no value.
constexpr std::uint32_t kInfinityBits = 0x7F800000u;
constexpr float kNearLimit = 0.01f;  // world units in front of the camera
constexpr float kFrameMargin = 0.15f;  // of the image size, around the frame

struct ViewPush {
  float rows[12];  // [R | t] by rows
  float intrinsics[4];
  float frame[4];  // width, height, near, margin
  std::uint32_t count;
};
static_assert(sizeof(ViewPush) == 84, "filter3d_view takes 84 push-constant bytes");

}  // namespace

std::vector<float> filter3DFromDistances(const std::vector<float>& nearestDepth,
                                         const std::vector<float>& nearestDistance,
                                         float largestFocal) {
  // Stays 0 when no depth is finite; a splat with neither value then gets a filter of 0.
  float largest = 0.0f;
  for (float d : nearestDepth)
    if (std::isfinite(d)) largest = std::max(largest, d);
  // With a focal length of 1000 the factor is about 0.000447, so a splat at depth 10 gets about
  // 0.00447. The floor keeps the division finite when there are no cameras and the focal length is
  // 0.
  const float factor = std::sqrt(0.2f) / std::max(1e-6f, largestFocal);
  std::vector<float> filter(nearestDepth.size());
  for (std::size_t i = 0; i < filter.size(); ++i) {
    float d = largest;
    if (std::isfinite(nearestDepth[i])) {
      d = nearestDepth[i];
    } else if (i < nearestDistance.size() && std::isfinite(nearestDistance[i])) {
      d = nearestDistance[i];
    }
    filter[i] = factor * d;
  }
  return filter;
}

bool updateFilter3D(const VulkanContext& context, ComputeRecorder& recorder, Transfer& transfer,
                    ModelBuffers& model, const std::vector<ViewCamera>& cameras) {
  const std::uint64_t n = model.count;
  if (!model.filter3dEnabled || model.filter3d.empty() || n == 0) return false;
  GpuBuffer depth(context, n * 4, BufferKind::Device, "filter distance");
  GpuBuffer distance(context, n * 4, BufferKind::Device, "filter nearest camera");
  recorder.fill(depth, kInfinityBits);
  recorder.fill(distance, kInfinityBits);
  float largestFocal = 0.0f;
  for (const ViewCamera& camera : cameras) {
    largestFocal = std::max({largestFocal, camera.fx, camera.fy});
    ViewPush push{};
    for (int row = 0; row < 3; ++row) {
      // The row-major 3×3 rotation is spread over rows of stride 4, whose last slot takes the
      // translation.
      for (int k = 0; k < 3; ++k) push.rows[4 * row + k] = camera.rotation[3 * row + k];
      push.rows[4 * row + 3] = camera.translation[row];
    }
    push.intrinsics[0] = camera.fx;
    push.intrinsics[1] = camera.fy;
    push.intrinsics[2] = camera.cx;
    push.intrinsics[3] = camera.cy;
    push.frame[0] = static_cast<float>(camera.width);
    push.frame[1] = static_cast<float>(camera.height);
    push.frame[2] = kNearLimit;
    push.frame[3] = kFrameMargin;
    push.count = static_cast<std::uint32_t>(n);
    recorder.dispatch("filter3d_view", {model.params[0], depth, distance}, &push, sizeof push, n);
  }
  // The wait must come before the downloads, and the recorded work refers to scratch buffers that
  // die with this function.
  recorder.submitAndWait();
  const std::vector<float> filter = filter3DFromDistances(transfer.downloadFloats(depth, n),
                                                          transfer.downloadFloats(distance, n),
                                                          largestFocal);
  transfer.upload(model.filter3d, filter.data(), n * 4);
  return true;
}

}  // namespace vesk::gs
