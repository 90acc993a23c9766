#pragma once

#include "files/view_camera.h"
#include "gs/gpu/compute_recorder.h"
#include "gs/gpu/gpu_buffer.h"

#include <array>
#include <cstdint>

namespace vesk::gs {

class Renderer;
class ModelBuffers;

// A view's depth map inside a buffer of 16-bit samples, two a word (sample j in the low half
// when j is even). Code k ≠ 0 means inverse depth k·2⁻¹⁶·scale + shift; 0 means no value.
struct DepthGuidanceInputs {
  const GpuBuffer* maps = nullptr;
  std::uint32_t offset = 0;  // in 32-bit words
  std::int32_t width = 0;
  std::int32_t height = 0;
  float scale = 0.0f;
  float shift = 0.0f;
  float weight = 0.0f;  // this step's weight; the pass is skipped at 0
};

// A view's normal map, one RGBA word a sample (red lowest); valid where alpha ≥ 128.
struct NormalGuidanceInputs {
  const GpuBuffer* maps = nullptr;
  std::uint32_t offset = 0;  // in 32-bit words
  std::int32_t width = 0;
  std::int32_t height = 0;
  float weight = 0.0f;
  float flattenWeight = 0.0f;  // already divided by the splat count
};

// The view's rows of the rotation with the translation in the fourth component, the splat count,
// the flattening weight and whether the 3D filter is on: the push block of the normal kernels.
struct NormalConstants {
  std::array<float, 4> row0, row1, row2;
  std::uint32_t n;
  float flattenWeight;
  std::uint32_t filter;
  std::uint32_t zero;
};
static_assert(sizeof(NormalConstants) == 64);

// The depth weight of a step: depthWeight·(depthWeightFinal / depthWeight)^(step / iterations).
float scheduledDepthWeight(float depthWeight, float depthWeightFinal, int step, int iterations);

// The passes of a step; they use the renderer's guidance buffers and the sort of its last
// rasterize, and add to its "d_uv", "d_conic" and "d_opacity". Record only.
// Inverse depth render, its gradient and the backward rasterization into "d_inverse_depth".
void recordDepthPass(ComputeRecorder& recorder, Renderer& renderer, const ViewCamera& camera,
                     std::uint32_t n, const DepthGuidanceInputs& depth);
// After the projection backward: the means' share of the inverse-depth gradient.
void recordDepthMeansBackward(ComputeRecorder& recorder, Renderer& renderer, ModelBuffers& model,
                              const ViewCamera& camera, std::uint32_t n);
// Normal render, its gradient and the backward rasterization into "d_normal".
void recordNormalPass(ComputeRecorder& recorder, Renderer& renderer, const ModelBuffers& model,
                      const ViewCamera& camera, std::uint32_t n, const NormalGuidanceInputs& normal);
// Last of the step: rotation gradients from "d_normal" and the flattening pull on the scales.
void recordNormalBackward(ComputeRecorder& recorder, Renderer& renderer, ModelBuffers& model,
                          const ViewCamera& camera, std::uint32_t n, const NormalGuidanceInputs& normal);

}  // namespace vesk::gs
