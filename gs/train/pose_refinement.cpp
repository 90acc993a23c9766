/*
 * Applies a view's learned pose correction to its camera on the host, and records the GPU passes
 * that improve that correction. The refined camera is what a step projects with; the gradients of
 * that projection then go into recordPoseRefinement, which reduces them over the splats and
 * updates the view's record.
 */
#include "gs/train/pose_refinement.h"

#include "gs/train/appearance.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vesk::gs {

int poseRefinementStartStep(int iterations) {
  // The product is truncated: 5 iterations give 0, which the maximum lifts to 1.
  return std::max(1, static_cast<int>(0.1 * static_cast<double>(iterations)));
}

ViewCamera refinedCamera(const ViewCamera& camera, const std::array<float, 6>& delta) {
  const double wx = delta[0], wy = delta[1], wz = delta[2];
  const double angle = std::sqrt(wx * wx + wy * wy + wz * wz);
  const bool turns = angle > 1e-9;
  if (!turns && delta[3] == 0.0f && delta[4] == 0.0f && delta[5] == 0.0f) return camera;

  double rot[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  if (turns) {
    const double kx = wx / angle, ky = wy / angle, kz = wz / angle;
    // K is the cross-product matrix of the unit axis, and the rotation is I + sin·K + (1 −
    // cos)·K². A quarter turn about z takes the x axis to the y axis.
    const double K[9] = {0, -kz, ky, kz, 0, -kx, -ky, kx, 0};
    double K2[9];
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) {
        double s = 0;
        for (int k = 0; k < 3; ++k) s += K[3 * r + k] * K[3 * k + c];
        K2[3 * r + c] = s;
      }
    const double sn = std::sin(angle), cs = 1.0 - std::cos(angle);
    for (int k = 0; k < 9; ++k) rot[k] += sn * K[k] + cs * K2[k];
  }

  ViewCamera moved = camera;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      double s = 0;
      // Reads the original camera throughout, so values already written to moved cannot enter
      // later sums.
      for (int k = 0; k < 3; ++k) s += rot[3 * r + k] * camera.rotation[3 * k + c];
      moved.rotation[3 * r + c] = static_cast<float>(s);
    }
    double t = delta[3 + r];
    for (int k = 0; k < 3; ++k) t += rot[3 * r + k] * camera.translation[k];
    moved.translation[r] = static_cast<float>(t);
  }
  return moved;
}

void recordPoseRefinement(ComputeRecorder& recorder, const VulkanContext& context,
                          const void* projection, std::uint32_t n, bool depth,
                          const PoseGradientSources& s, const PoseInputs& pose, GpuBuffer& partials) {
  if (pose.poses == nullptr || n == 0) return;
  // View 3 needs 4 records, 320 bytes.
  if (pose.poses->size() < kPoseRecordBytes * (std::uint64_t{pose.view} + 1))
    throw std::logic_error("pose buffer has no record for view " + std::to_string(pose.view));
  const std::uint32_t groups = (n + 255) / 256;
  // One partial sum of six floats for every 256 splats: 600 splats make 3 groups and 72 bytes.
  ensureScratch(context, partials, 24ull * std::max<std::uint32_t>(groups, 1), "pose_partials");

  struct {
    std::uint8_t block[112];
    std::uint32_t depth, zero0, zero1, zero2;
  } push{};
  // projection must point to at least 112 readable bytes.
  std::memcpy(push.block, projection, sizeof push.block);
  push.depth = depth ? 1u : 0u;
  static_assert(sizeof push == 128);
  // The kernel's binding slot has to be filled even without depth; the colour gradient then stands
  // in.
  const GpuBuffer& inverseDepth = depth ? *s.dInverseDepth : *s.dColor;
  recorder.dispatch("pose_backward",
                    {*s.means, *s.quats, *s.scales, *s.shDc, *s.shRest, *s.dUv, *s.dConic, *s.dColor,
                     *s.valid, inverseDepth, partials},
                    &push, sizeof push, n);

  struct {
    std::uint32_t view, groups;
    float rotationRate, translationRate, regularisation;
  } step{pose.view, groups, pose.rotationLearningRate, pose.translationLearningRate, kPoseRegularisation};
  static_assert(sizeof step == 20);
  // A single workgroup folds all partial sums into the view's record, so it must follow
  // "pose_backward".
  recorder.dispatchGroups("pose_step", {partials, *pose.poses}, &step, sizeof step, 1, 1, 1);
}

}  // namespace vesk::gs
