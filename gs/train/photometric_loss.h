#pragma once

#include "files/view_camera.h"
#include "gs/gpu/compute_recorder.h"
#include "gs/gpu/gpu_buffer.h"

#include <array>
#include <cstdint>

namespace vesk::gs {

// Weights of the loss terms: ssimWeight mixes SSIM into the L1 loss; the two regularisers are
// used by the backward pass through rasterization.
struct LossWeights {
  float ssimWeight = 0.2f;
  float opacityReg = 0.0f;
  float scaleReg = 0.0f;
};

// A ball in the view's camera coordinates whose pixels get a larger gradient.
struct LossFocus {
  std::array<float, 3> centre{0.0f, 0.0f, 0.0f};
  float radius = 0.0f;  // 0 without a region
  float boost = 1.0f;   // 1 without a region
  bool active() const { return boost > 1.0f && radius > 0.0f; }
};

// A view's mask inside a buffer of packed bytes (four a word): 128 or more keeps a pixel.
struct LossMask {
  const GpuBuffer* masks = nullptr;
  std::uint32_t offset = 0;  // in 32-bit words
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// The per-pixel buffers the loss reads and writes (P = W·H pixels). The renderer owns them.
// ssimStackC, dSsim, gradRgb and gradAlpha are needed only by the gradient.
struct LossBuffers {
  GpuBuffer* gtStaging = nullptr;  // photograph bytes, 3P
  GpuBuffer* gtBytes = nullptr;    // the same on the device, as words
  GpuBuffer* gt = nullptr;         // photograph as floats, 3P
  GpuBuffer* rgb = nullptr;        // rendering, 3P
  GpuBuffer* alpha = nullptr;      // accumulated opacity, P
  GpuBuffer* ssimStackA = nullptr; // 15P floats each
  GpuBuffer* ssimStackB = nullptr;
  GpuBuffer* ssimStackC = nullptr;
  GpuBuffer* ssimMap = nullptr;    // 3P
  GpuBuffer* partials = nullptr;   // three floats a block of 256 colour values
  GpuBuffer* partialsReadback = nullptr;
  GpuBuffer* dSsim = nullptr;      // 3P
  GpuBuffer* gradRgb = nullptr;    // 3P
  GpuBuffer* gradAlpha = nullptr;  // P
};

// Push constants of the loss kernels, field for field.
struct SsimTailBackwardConstants {
  std::uint32_t pixels;
  float scale;
};
static_assert(sizeof(SsimTailBackwardConstants) == 8);

struct SsimTailBackwardFocusConstants {
  std::array<float, 4> focus;       // centre, radius
  std::array<float, 4> intrinsics;  // fx, fy, cx, cy
  std::uint32_t pixels;
  float scale;
  std::uint32_t width;
  float boost;
};
static_assert(sizeof(SsimTailBackwardFocusConstants) == 48);

struct LossGradConstants {
  std::uint32_t pixels;
  float scale;
  std::array<float, 3> background;
  std::uint32_t backgroundOn;
};
static_assert(sizeof(LossGradConstants) == 24);

struct LossGradFocusConstants {
  std::array<float, 4> focus;
  std::array<float, 4> intrinsics;
  std::uint32_t pixels;
  float scale;
  std::array<float, 3> background;
  std::uint32_t backgroundOn;
  std::uint32_t width;
  float boost;
};
static_assert(sizeof(LossGradFocusConstants) == 64);

struct MaskGradsConstants {
  std::uint32_t width, height, maskWidth, maskHeight, offset;
};
static_assert(sizeof(MaskGradsConstants) == 20);

// Number of 256-value blocks of the loss sums for a view of that many pixels.
std::uint64_t lossBlockCount(std::uint64_t pixels);

// Records the forward loss of the view: photograph to floats, SSIM statistics and map, block
// sums, copied to partialsReadback. Nothing is submitted. Throws std::logic_error, recording
// nothing, when a buffer is missing or too small for the view.
void recordForwardLoss(ComputeRecorder& recorder, const LossBuffers& buffers,
                       const ViewCamera& camera, std::uint64_t groundTruthBytes);

// Records the loss steps of a training step on the (already corrected) rendering: the forward
// loss when computeLoss, else only what the gradient needs; then "grad_rgb" and "grad_alpha",
// with the focus weighting when the focus is active and the mask when one is given.
// background: the step's three background floats.
void recordLossGradient(ComputeRecorder& recorder, const LossBuffers& buffers,
                        const ViewCamera& camera, std::uint64_t groundTruthBytes,
                        const LossWeights& weights, const float* background, bool computeLoss,
                        const LossFocus& focus, const LossMask& mask);

// Mean absolute error, mean squared error and mean SSIM from the block sums of a view of that
// many pixels, added in double precision.
std::array<double, 3> lossMeansFromPartials(const float* partials, std::uint64_t pixels);

// The host-side loss of a step from its means: (1 − λ)·MAE + λ·(1 − mean SSIM).
float lossFromMeans(const std::array<double, 3>& means, float ssimWeight);

// −10·log10(max(1e-10, mean squared error)); 100 dB for identical images, NaN for NaN.
double psnrFromMse(const std::array<double, 3>& means);

// True when any background component differs from 0 (NaN counts as different).
bool backgroundIsOn(const float* background);

}  // namespace vesk::gs
