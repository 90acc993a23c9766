#pragma once

#include "files/view_camera.h"
#include "gs/gpu/compute_recorder.h"
#include "gs/gpu/gpu_buffer.h"

#include <array>
#include <cstdint>

namespace vesk::gs {

// One view's camera correction on the GPU: ω (axis-angle, camera space, radians), τ (camera
// space), Adam first and second moments of the six, the update count, one reserved float.
inline constexpr std::uint32_t kPoseRecordFloats = 20;
inline constexpr std::uint64_t kPoseRecordBytes = 80;
// The pull of each correction toward zero.
inline constexpr float kPoseRegularisation = 0.0001f;
// Default learning rates: one degree of rotation; the translation's is 0.01 × the scene extent.
inline constexpr float kPoseRotationLearningRate = 0.017453292f;
inline constexpr float kPoseTranslationExtentFactor = 0.01f;

// The step from which camera refinement runs: max(1, int(0.1 × iterations)).
int poseRefinementStartStep(int iterations);

// The solved camera moved by (ω, τ): R' = Rot(ω)·R, t' = Rot(ω)·t + τ. Rot is Rodrigues'
// rotation, the identity for |ω| ≤ 1e-9; with also τ = 0 the camera comes back unchanged.
ViewCamera refinedCamera(const ViewCamera& camera, const std::array<float, 6>& delta);

// The step's camera-refinement inputs: off while poses is null.
struct PoseInputs {
  GpuBuffer* poses = nullptr;  // kPoseRecordFloats a view
  std::uint32_t view = 0;
  float rotationLearningRate = 0.0f;
  float translationLearningRate = 0.0f;
};

// What "pose_backward" reads of one projected view.
struct PoseGradientSources {
  const GpuBuffer* means = nullptr;   // model
  const GpuBuffer* quats = nullptr;   // model
  const GpuBuffer* scales = nullptr;  // activated
  const GpuBuffer* shDc = nullptr;
  const GpuBuffer* shRest = nullptr;
  const GpuBuffer* dUv = nullptr;
  const GpuBuffer* dConic = nullptr;
  const GpuBuffer* dColor = nullptr;
  const GpuBuffer* valid = nullptr;
  const GpuBuffer* dInverseDepth = nullptr;  // only read with depth
};

// Records "pose_backward" over n splats into partials (grown as needed: 6 floats a 256 splats)
// and then "pose_step" on the view's record. projection: the 112-byte block of the refined camera
// as the forward projection used it. Records only; nothing when n = 0 or poses is null.
void recordPoseRefinement(ComputeRecorder& recorder, const VulkanContext& context,
                          const void* projection, std::uint32_t n, bool depth,
                          const PoseGradientSources& sources, const PoseInputs& pose,
                          GpuBuffer& partials);

}  // namespace vesk::gs
