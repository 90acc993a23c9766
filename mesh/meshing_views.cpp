/*
 * Finds the region worth meshing and renders the depth maps that measure it. meshingStart checks
 * the inputs and takes its box from meshingBounds, which works on the CPU from splat and camera
 * centres. runDepthPass renders the cameras it is given one after another into a single set of GPU
 * buffers, so each depth map must be used within step before the next view overwrites it.
 */
#include "mesh/meshing_views.h"

#include "gs/gpu/compute_recorder.h"
#include "gs/gpu/gpu_buffer.h"
#include "gs/train/model_buffers.h"
#include "gs/train/renderer.h"

#include <algorithm>
#include <cmath>

namespace vesk::gs {

bool meshingBounds(const SplatParams& splats, const std::vector<ViewCamera>& cameras, std::array<float, 3>& minimum,
                   std::array<float, 3>& size) {
  if (cameras.empty() || splats.count <= 0) return false;
  std::array<double, 3> centre{0.0, 0.0, 0.0};
  for (const ViewCamera& camera : cameras) {
    const auto c = camera.centre();
    for (int k = 0; k < 3; ++k) centre[k] += c[k];
  }
  for (double& c : centre) c /= static_cast<double>(cameras.size());

  const std::int64_t n = splats.count;
  // Samples large scenes evenly: 3,500,000 splats give a step of 3 and about 1.17 million samples,
  // while anything below 2 million is read in full.
  const std::int64_t step = std::max<std::int64_t>(1, n / 1000000);
  const std::vector<float>& means = splats.means();
  const std::vector<float>& opacity = splats.opacity();
  std::vector<std::array<float, 3>> kept;
  for (std::int64_t i = 0; i < n; i += step) {
    // Written as a negation so that a NaN opacity is dropped as well.
    if (!(opacity[i] > 0.0f)) continue;
    const std::array<float, 3> p{means[3 * i], means[3 * i + 1], means[3 * i + 2]};
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) continue;
    kept.push_back(p);
  }
  if (kept.size() < 8) return false;

  std::vector<double> distance(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const double dx = kept[i][0] - centre[0], dy = kept[i][1] - centre[1], dz = kept[i][2] - centre[2];
    distance[i] = std::sqrt(dx * dx + dy * dy + dz * dz);
  }
  // A copy, because nth_element reorders its input while distance must stay parallel to kept.
  std::vector<double> sorted = distance;
  const std::size_t middle = sorted.size() / 2;  // the upper middle for an even count
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(middle), sorted.end());
  // The median is barely moved by far-off stray splats, unlike a mean. With a median distance of
  // 4, centres beyond 12 are left out.
  const double limit = 3.0 * sorted[middle];
  std::vector<std::array<float, 3>> near;
  // A median of 0 means that at least half the samples sit on the mean camera position; the filter
  // would then keep only those, so all are used.
  if (limit > 0.0) {
    for (std::size_t i = 0; i < kept.size(); ++i)
      if (distance[i] <= limit) near.push_back(kept[i]);
  } else {
    near = std::move(kept);
  }
  if (near.size() < 8) return false;

  const std::size_t k = near.size();
  std::array<float, 3> lo{}, hi{};
  std::vector<float> axis(k);
  for (int a = 0; a < 3; ++a) {
    for (std::size_t i = 0; i < k; ++i) axis[i] = near[i][a];
    std::sort(axis.begin(), axis.end());
    // With 1000 centres the bounds are entries 10 and 989 of the sorted axis. Below 100 centres k
    // / 100 is 0, and they are the plain minimum and maximum.
    lo[a] = axis[k / 100];
    hi[a] = axis[k - k / 100 - 1];
  }
  // One pad for all axes gives even a flat scene some depth: spans of 10, 4 and 0 get a pad of 0.2
  // and sizes 10.4, 4.4 and 0.4.
  const float pad = 0.02f * std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
  for (int a = 0; a < 3; ++a) {
    minimum[a] = lo[a] - pad;
    size[a] = (hi[a] - lo[a]) + 2.0f * pad;
  }
  return true;
}

std::vector<ViewCamera> capViewSize(const std::vector<ViewCamera>& cameras, int largestSide) {
  std::vector<ViewCamera> result;
  result.reserve(cameras.size());
  for (const ViewCamera& camera : cameras) {
    const int longest = std::max(camera.width, camera.height);
    if (longest <= largestSide || longest <= 0) {
      result.push_back(camera);
      continue;
    }
    // One factor for both sides keeps the proportions: 1920 × 1080 capped at 640 becomes 640 ×
    // 360. The lower bound of 1 saves very narrow views from a zero side.
    const double s = static_cast<double>(largestSide) / longest;
    const auto w = static_cast<std::int32_t>(std::max<long>(1, std::lround(camera.width * s)));
    const auto h = static_cast<std::int32_t>(std::max<long>(1, std::lround(camera.height * s)));
    result.push_back(camera.rescaled(w, h));
  }
  return result;
}

bool meshingStart(const ComputeMeshBuffers& source, MeshingBox& box) {
  // The pointers are tested before meshingBounds receives *source.splats.
  if (!source.model || source.model->count == 0 || !source.splats || source.cameras.empty()) return false;
  return meshingBounds(*source.splats, source.cameras, box.minimum, box.size);
}

void runDepthPass(const ComputeMeshBuffers& source, const std::vector<ViewCamera>& cameras,
                  const DepthPassNames& names, const Progress& progress, const Cancel& cancel,
                  const std::function<void(const ViewCamera&, ComputeRecorder&, GpuBuffer& depth)>& step) {
  // Width and height are maximised separately, so views of 640 × 360 and 360 × 640 reserve 640 ×
  // 640.
  std::int32_t maxW = 1, maxH = 1;
  for (const ViewCamera& camera : cameras) {
    maxW = std::max(maxW, camera.width);
    maxH = std::max(maxH, camera.height);
  }
  const auto splats = static_cast<std::uint32_t>(source.model->count);
  const std::uint64_t pixels = static_cast<std::uint64_t>(maxW) * maxH;
  Renderer renderer(*source.context, *source.kernels, false);
  // Rounds up to whole blocks of 16 pixels: a width of 641 needs 41.
  renderer.reserve(splats, pixels, (maxW + 15) / 16, (maxH + 15) / 16);
  GpuBuffer depth(*source.context, pixels * 4, BufferKind::Device, names.depth);
  GpuBuffer alpha(*source.context, pixels * 4, BufferKind::Device, names.alpha);
  GpuBuffer rays(*source.context, std::max<std::uint64_t>(splats, 1) * 36, BufferKind::Device, names.rays);
  ComputeRecorder recorder(*source.context, *source.kernels);
  const float black[3] = {0.0f, 0.0f, 0.0f};
  const std::size_t n = cameras.size();
  for (std::size_t i = 0; i < n; ++i) {
    pollCancel(cancel);
    report(progress, "Measuring the surface " + std::to_string(i + 1) + "/" + std::to_string(n),
           static_cast<double>(i) / static_cast<double>(n));
    const ViewCamera& camera = cameras[i];
    // The key count returned here is an input of rasterize, so projection has to be recorded first
    // for each view.
    const std::uint32_t keys = renderer.project(recorder, *source.model, splats, camera, 0);
    renderer.rasterize(recorder, *source.model, splats, camera, keys, black, nullptr);
    renderer.rasterizeMeshDepth(recorder, *source.model, splats, camera, rays, depth, alpha);
    step(camera, recorder, depth);
  }
}

}  // namespace vesk::gs
