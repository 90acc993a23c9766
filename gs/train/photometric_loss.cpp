/*
 * Records the GPU passes that compare a rendering with its photograph and turn the difference into
 * pixel gradients, and reduces the resulting block sums on the host. Both recording functions
 * first derive the sizes from the camera and check the buffers, then record; the gradient path
 * shares its first passes with the forward one. The SSIM stacks carry data from one pass to the
 * next and are partly reused, so the passes depend on their order. The host functions need the
 * sums in "partials_readback", which arrive only once the recorded commands have been submitted
 * and have finished.
 */
#include "gs/train/photometric_loss.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace vesk::gs {
namespace {

// The view's extents as the kernels take them, its pixel count in 64 bits, and the 16 x 16 pixel
// workgroups that cover it.
struct ViewSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t pixels = 0;
  std::uint32_t groupsX = 0;
  std::uint32_t groupsY = 0;
};

// The signed extents are tested before the casts, as a negative one would turn into a huge
// unsigned size.
ViewSize viewSize(const ViewCamera& camera) {
  if (camera.width <= 0 || camera.height <= 0)
    throw std::logic_error("loss of a view without pixels (" + std::to_string(camera.width) + " x " +
                           std::to_string(camera.height) + ")");
  ViewSize size;
  size.width = static_cast<std::uint32_t>(camera.width);
  size.height = static_cast<std::uint32_t>(camera.height);
  // Widening the first factor makes the whole product 64-bit.
  size.pixels = std::uint64_t{size.width} * size.height;
  // Rounds up so that a partial group at the edge is still dispatched: 1920 x 1080 gives 120 x 68
  // groups.
  size.groupsX = (size.width + 15) / 16;
  size.groupsY = (size.height + 15) / 16;
  return size;
}

// Kernels write past a short buffer without complaint, so check before recording anything.
GpuBuffer& require(GpuBuffer* buffer, std::uint64_t bytes, const char* role) {
  if (buffer == nullptr || buffer->empty())
    throw std::logic_error(std::string("loss buffer '") + role + "' is not allocated");
  if (buffer->size() < bytes)
    throw std::logic_error("loss buffer '" + buffer->name() + "' holds " +
                           std::to_string(buffer->size()) + " bytes, the view needs " +
                           std::to_string(bytes));
  return *buffer;
}


// Rounds up to whole 32-bit words: the 15 bytes of a five-pixel photograph become 16. The copy
// moves the rounded length, so both byte buffers are checked against it.
std::uint64_t wordBytes(std::uint64_t bytes) { return (bytes + 3) / 4 * 4; }

// A photograph may be longer than the view needs but not shorter. sums adds the three buffers that
// only recordSums touches, so a gradient without a loss value can do without them.
void checkForward(const LossBuffers& b, const ViewSize& size, std::uint64_t groundTruthBytes,
                  bool sums) {
  const std::uint64_t P = size.pixels;
  if (groundTruthBytes < 3 * P)
    throw std::logic_error("the photograph holds " + std::to_string(groundTruthBytes) +
                           " bytes, the view needs " + std::to_string(3 * P));
  require(b.gtStaging, wordBytes(groundTruthBytes), "gt_staging");
  require(b.gtBytes, wordBytes(groundTruthBytes), "gt_bytes");
  require(b.gt, 12 * P, "gt");
  require(b.rgb, 12 * P, "rgb");
  // 15 floats a pixel, four bytes each.
  require(b.ssimStackA, 60 * P, "ssim_stack_a");
  require(b.ssimStackB, 60 * P, "ssim_stack_b");
  if (sums) {
    require(b.ssimMap, 12 * P, "ssim_map");
    require(b.partials, lossBlockCount(P) * 12, "partials");
    require(b.partialsReadback, lossBlockCount(P) * 12, "partials_readback");
  }
}

// Ground truth to floats and the blurred SSIM statistics in "ssim_stack_b".
void recordStatistics(ComputeRecorder& recorder, const LossBuffers& b, const ViewSize& size,
                      std::uint64_t groundTruthBytes, bool statistics) {
  const std::uint64_t P = size.pixels;
  recorder.copy(*b.gtStaging, *b.gtBytes, wordBytes(groundTruthBytes));
  const std::uint32_t count = static_cast<std::uint32_t>(3 * P);
  recorder.dispatch("u8_to_f32", {*b.gtBytes, *b.gt}, &count, 4, 3 * P);
  // Without SSIM and without a loss value the gradient needs only the photograph as floats, so the
  // costly blurs are skipped.
  if (!statistics) return;
  const std::uint32_t sizePush[2] = {size.width, size.height};
  recorder.dispatchGroups("ssim_stack_blur_h", {*b.rgb, *b.gt, *b.ssimStackA}, sizePush, 8,
                          size.groupsX, size.groupsY, 3);
  // The third word selects the direction, 1 for vertical and 0 for horizontal; 15 is the number of
  // layers, which the group count in z repeats.
  const std::uint32_t vertical[4] = {size.width, size.height, 1, 15};
  recorder.dispatchGroups("ssim_blur15", {*b.ssimStackA, *b.ssimStackB}, vertical, 16,
                          size.groupsX, size.groupsY, 15);
}

// Reads the blurred statistics in "ssim_stack_b", so recordStatistics must have run before it with
// statistics on.
void recordSums(ComputeRecorder& recorder, const LossBuffers& b, const ViewSize& size) {
  const std::uint64_t P = size.pixels;
  const std::uint32_t pixels = static_cast<std::uint32_t>(P);
  recorder.dispatch("ssim_tail_forward", {*b.ssimStackB, *b.ssimMap}, &pixels, 4, 3 * P);
  const std::uint32_t count = static_cast<std::uint32_t>(3 * P);
  recorder.dispatch("loss_partials", {*b.rgb, *b.gt, *b.ssimMap, *b.partials}, &count, 4, 3 * P);
  recorder.copy(*b.partials, *b.partialsReadback, lossBlockCount(P) * 12);
}

}  // namespace

// Rounds up so that a last, partly filled block counts: 100 pixels have 300 values and take 2
// blocks. No pixels give 0.
std::uint64_t lossBlockCount(std::uint64_t pixels) { return (3 * pixels + 255) / 256; }

bool backgroundIsOn(const float* background) {
  // The negated equality is what lets NaN count as on; -0.0f equals 0 and counts as off.
  for (int c = 0; c < 3; ++c)
    if (!(background[c] == 0.0f)) return true;
  return false;
}

void recordForwardLoss(ComputeRecorder& recorder, const LossBuffers& buffers,
                       const ViewCamera& camera, std::uint64_t groundTruthBytes) {
  const ViewSize size = viewSize(camera);
  checkForward(buffers, size, groundTruthBytes, true);
  recordStatistics(recorder, buffers, size, groundTruthBytes, true);
  recordSums(recorder, buffers, size);
}

void recordLossGradient(ComputeRecorder& recorder, const LossBuffers& buffers,
                        const ViewCamera& camera, std::uint64_t groundTruthBytes,
                        const LossWeights& weights, const float* background, bool computeLoss,
                        const LossFocus& focus, const LossMask& mask) {
  // Every check runs before the first command, so a throw leaves the recorder as it was. The SSIM
  // gradient is then built in "d_ssim", "loss_grad" joins it with the L1 part, and the mask is
  // applied last.
  const ViewSize size = viewSize(camera);
  const std::uint64_t P = size.pixels;
  const float lambda = weights.ssimWeight;
  // With a weight of 0 the SSIM chain is skipped altogether, and "ssim_stack_c" may be absent.
  const bool ssim = lambda > 0.0f;
  checkForward(buffers, size, groundTruthBytes, computeLoss);
  require(buffers.alpha, 4 * P, "alpha");
  require(buffers.dSsim, 12 * P, "d_ssim");
  require(buffers.gradRgb, 12 * P, "grad_rgb");
  require(buffers.gradAlpha, 4 * P, "grad_alpha");
  if (ssim) require(buffers.ssimStackC, 60 * P, "ssim_stack_c");
  if (mask.masks != nullptr) {
    if (mask.width <= 0 || mask.height <= 0)
      throw std::logic_error("mask of " + std::to_string(mask.width) + " x " +
                             std::to_string(mask.height) + " samples");
    const std::uint64_t samples = std::uint64_t(mask.width) * std::uint64_t(mask.height);
    // Samples are packed four a word, rounded up: a 10 x 10 mask at offset 8 ends at word 8 + 25,
    // so 132 bytes are needed. The const_cast only suits the signature of require, which does not
    // modify the buffer.
    require(const_cast<GpuBuffer*>(mask.masks), 4 * (std::uint64_t{mask.offset} + (samples + 3) / 4),
            "masks");
  }

  recordStatistics(recorder, buffers, size, groundTruthBytes, computeLoss || ssim);
  if (computeLoss) recordSums(recorder, buffers, size);

  const float valueCount = static_cast<float>(3 * P);
  const bool focused = focus.active();
  const std::array<float, 4> focusBlock{focus.centre[0], focus.centre[1], focus.centre[2],
                                        focus.radius};
  const std::array<float, 4> intrinsics{camera.fx, camera.fy, camera.cx, camera.cy};
  const std::uint32_t pixels = static_cast<std::uint32_t>(P);

  if (ssim) {
    // The loss holds λ·(1 − mean SSIM), so each of the 3P values contributes −λ / 3P. For 100 x
    // 100 pixels and λ = 0.2 that is −0.2 / 30000, about −6.7e-6.
    const float k = -lambda / valueCount;
    if (focused) {
      const SsimTailBackwardFocusConstants push{focusBlock, intrinsics, pixels, k, size.width,
                                                focus.boost};
      recorder.dispatch("ssim_tail_backward_focus", {*buffers.ssimStackB, *buffers.ssimStackC},
                        &push, sizeof push, 3 * P);
    } else {
      const SsimTailBackwardConstants push{pixels, k};
      recorder.dispatch("ssim_tail_backward", {*buffers.ssimStackB, *buffers.ssimStackC}, &push,
                        sizeof push, 3 * P);
    }
    // The forward pass blurred horizontally, then vertically; the gradient goes back through the
    // blurs in reverse. "ssim_stack_a" serves as the intermediate, which is possible because its
    // forward contents were used up in making "ssim_stack_b", and the result lands in
    // "ssim_stack_c" again.
    const std::uint32_t vertical[4] = {size.width, size.height, 1, 15};
    recorder.dispatchGroups("ssim_blur15", {*buffers.ssimStackC, *buffers.ssimStackA}, vertical,
                            16, size.groupsX, size.groupsY, 15);
    const std::uint32_t horizontal[4] = {size.width, size.height, 0, 15};
    recorder.dispatchGroups("ssim_blur15", {*buffers.ssimStackA, *buffers.ssimStackC}, horizontal,
                            16, size.groupsX, size.groupsY, 15);
    const std::uint32_t sizePush[2] = {size.width, size.height};
    recorder.dispatchGroups("ssim_chain_backward",
                            {*buffers.rgb, *buffers.gt, *buffers.ssimStackC, *buffers.dSsim},
                            sizePush, 8, size.groupsX, size.groupsY, 3);
  } else {
    // "loss_grad" binds "d_ssim" in either case, so it must hold zeros here rather than the
    // gradient of an earlier step.
    recorder.fill(*buffers.dSsim, 0, 12 * P);
  }

  // The L1 share of each value: with λ = 0.2 and 30000 values, 0.8 / 30000.
  const float k1 = (1.0f - lambda) / valueCount;
  const std::array<float, 3> bg{background[0], background[1], background[2]};
  const std::uint32_t bgOn = backgroundIsOn(background) ? 1 : 0;
  const std::initializer_list<ComputeBinding> gradBindings{
      *buffers.rgb, *buffers.gt, *buffers.dSsim, *buffers.alpha, *buffers.gradRgb,
      *buffers.gradAlpha};
  if (focused) {
    const LossGradFocusConstants push{focusBlock, intrinsics, pixels, k1, bg, bgOn, size.width,
                                      focus.boost};
    recorder.dispatch("loss_grad_focus", gradBindings, &push, sizeof push, P);
  } else {
    const LossGradConstants push{pixels, k1, bg, bgOn};
    recorder.dispatch("loss_grad", gradBindings, &push, sizeof push, P);
  }

  // Works in place on the finished gradients, so it has to follow "loss_grad". The block sums of
  // recordSums do not see the mask: the reported loss covers the whole view.
  if (mask.masks != nullptr) {
    const MaskGradsConstants push{size.width, size.height, static_cast<std::uint32_t>(mask.width),
                                  static_cast<std::uint32_t>(mask.height), mask.offset};
    recorder.dispatch("mask_grads", {*mask.masks, *buffers.gradRgb, *buffers.gradAlpha}, &push,
                      sizeof push, P);
  }
}

// Each block holds three consecutive floats, one for each mean. A view without pixels gives zeros
// instead of a division by zero.
std::array<double, 3> lossMeansFromPartials(const float* partials, std::uint64_t pixels) {
  std::array<double, 3> sums{0.0, 0.0, 0.0};
  const std::uint64_t blocks = lossBlockCount(pixels);
  for (std::uint64_t b = 0; b < blocks; ++b)
    for (int c = 0; c < 3; ++c) sums[c] += partials[3 * b + c];
  const double values = 3.0 * static_cast<double>(pixels);
  for (double& s : sums) s = values > 0.0 ? s / values : 0.0;
  return sums;
}

// With an absolute error of 0.05, a mean SSIM of 0.9 and λ = 0.2 the loss is 0.8 · 0.05 + 0.2 ·
// 0.1 = 0.06. The squared error in means[1] is not used.
float lossFromMeans(const std::array<double, 3>& means, float ssimWeight) {
  const double lambda = ssimWeight;
  return static_cast<float>((1.0 - lambda) * means[0] + lambda * (1.0 - means[2]));
}

double psnrFromMse(const std::array<double, 3>& means) {
  const double mse = means[1];
  // std::max(1e-10, NaN) returns its first argument, so without this test a broken rendering would
  // be reported as a perfect 100 dB.
  if (std::isnan(mse)) return std::numeric_limits<double>::quiet_NaN();
  return -10.0 * std::log10(std::max(1e-10, mse));
}

}  // namespace vesk::gs
