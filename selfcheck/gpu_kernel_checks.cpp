/*
 * Runs single GPU kernels on made-up data and compares them with answers worked out on the CPU.
 * Each check follows the same path: fill vectors, upload them, record the work, submit and wait,
 * download, compare. The downloads must come after submitAndWait(), since until then the work is
 * only recorded. The random generators have fixed seeds, so a failing size fails again with the
 * same data.
 */
#include "selfcheck/gpu_kernel_checks.h"

#include "gs/gpu/compute_recorder.h"
#include "gs/gpu/gpu_buffer.h"
#include "gs/gpu/kernel_registry.h"
#include "gs/gpu/radix_sorter.h"
#include "gs/gpu/scanner.h"
#include "gs/gpu/transfer.h"
#include "gs/gpu/vulkan_context.h"
#include "selfcheck/selfcheck_runner.h"

#include <algorithm>
#include <numeric>
#include <random>
#include <string>

namespace vesk {
namespace {

// Asks for at least one element, so a count of 0 still gives a buffer of 4 bytes. The mask check
// also keeps floats in these buffers, as they are 4 bytes wide too.
gs::GpuBuffer uintBuffer(gs::VulkanContext& context, std::size_t count) {
  return gs::GpuBuffer(context, std::max<std::size_t>(count, 1) * 4, gs::BufferKind::Device, "");
}

gs::GpuBuffer uploadedUints(gs::VulkanContext& context, gs::Transfer& transfer, const std::vector<std::uint32_t>& values) {
  gs::GpuBuffer buffer = uintBuffer(context, values.size());
  transfer.upload(buffer, values.data(), values.size() * 4);
  return buffer;
}

}  // namespace

void testTrainingMasks(gs::VulkanContext& context, gs::KernelRegistry& registry) {
  constexpr std::uint32_t kWidth = 40, kHeight = 30, kMaskWidth = 4, kMaskHeight = 3, kWordOffset = 3;
  const std::uint8_t mask[kMaskHeight][kMaskWidth] = {{0, 0, 255, 255}, {0, 0, 255, 255}, {0, 0, 255, 100}};
  // The mask takes the last three of six words. The three before it stay all ones, so a kernel
  // that ignored the word offset would read them as kept pixels and fail.
  std::vector<std::uint32_t> maskWords(6, 0xFFFFFFFFu);
  for (std::uint32_t i = 0; i < kMaskWidth * kMaskHeight; ++i) {
    // Four mask bytes share a word, the first in the lowest bits: entry 5 goes to word 3 + 1 = 4,
    // shifted by 8.
    const std::uint32_t word = kWordOffset + i / 4, shift = 8 * (i % 4);
    if (i % 4 == 0) maskWords[word] = 0;
    maskWords[word] |= static_cast<std::uint32_t>(mask[i / kMaskWidth][i % kMaskWidth]) << shift;
  }
  const std::size_t pixels = kWidth * kHeight;
  // The two gradients start with different values, so a mix-up of the buffers would show as well
  // as a wrong mask.
  const std::vector<float> colourGrad(pixels * 3, 1.0f), alphaGrad(pixels, 2.0f);

  gs::Transfer transfer(context);
  gs::ComputeRecorder recorder(context, registry);
  gs::GpuBuffer maskBuffer = uploadedUints(context, transfer, maskWords);
  gs::GpuBuffer colourBuffer = uintBuffer(context, colourGrad.size());
  gs::GpuBuffer alphaBuffer = uintBuffer(context, alphaGrad.size());
  transfer.upload(colourBuffer, colourGrad.data(), colourGrad.size() * 4);
  transfer.upload(alphaBuffer, alphaGrad.data(), alphaGrad.size() * 4);

  // The kernel receives these as raw bytes, so their order and 32-bit width are part of its
  // interface.
  const std::uint32_t push[5] = {kWidth, kHeight, kMaskWidth, kMaskHeight, kWordOffset};
  recorder.dispatch("mask_grads", {maskBuffer, colourBuffer, alphaBuffer}, push, sizeof push, pixels);
  recorder.submitAndWait();
  const std::vector<float> colour = transfer.downloadFloats(colourBuffer, colourGrad.size());
  const std::vector<float> alpha = transfer.downloadFloats(alphaBuffer, alphaGrad.size());

  bool ok = true;
  for (std::uint32_t y = 0; y < kHeight && ok; ++y)
    for (std::uint32_t x = 0; x < kWidth && ok; ++x) {
      // Each mask cell covers a block of 10 x 10 pixels. Pixel (35, 25) falls in column 35 * 4 /
      // 40 = 3 and row 25 * 3 / 30 = 2, whose value 100 is below 128, so its gradients must be
      // zero. The comparison is exact because a gradient is either left as it was or cleared.
      const std::uint32_t cx = std::min(x * kMaskWidth / kWidth, kMaskWidth - 1);
      const std::uint32_t cy = std::min(y * kMaskHeight / kHeight, kMaskHeight - 1);
      const bool kept = mask[cy][cx] >= 128;
      const std::size_t p = static_cast<std::size_t>(y) * kWidth + x;
      const float wantColour = kept ? 1.0f : 0.0f, wantAlpha = kept ? 2.0f : 0.0f;
      ok = colour[3 * p] == wantColour && colour[3 * p + 1] == wantColour && colour[3 * p + 2] == wantColour &&
           alpha[p] == wantAlpha;
    }
  reportCheck(ok, "training masks: a masked pixel gives no gradient, the rest are kept");
}

void testExclusiveScan(gs::VulkanContext& context, gs::KernelRegistry& registry) {
  std::mt19937 random(1);
  gs::Transfer transfer(context);
  gs::ComputeRecorder recorder(context, registry);
  // The sizes sit on and beside the 1024-value block. 1024 * 1024 is 1,048,576, so the last size
  // needs sums over more than two levels.
  for (std::uint32_t n : {1u, 5u, 1023u, 1024u, 1025u, 70000u, 3000001u}) {
    std::vector<std::uint32_t> values(n);
    // Values of at most 16 keep the largest total near 48 million, far inside 32 bits.
    for (std::uint32_t& v : values) v = random() % 17;
    gs::GpuBuffer buffer = uploadedUints(context, transfer, values);
    gs::Scanner scanner(context);
    scanner.reserve(n);
    scanner.scan(recorder, buffer, n);
    recorder.submitAndWait();
    const std::vector<std::uint32_t> scanned = gs::downloadUints(transfer, buffer, n);
    bool ok = true;
    std::uint32_t sum = 0;
    // Entry j must hold the sum of the values before it, without its own: 3, 0, 5 becomes 0, 3, 3.
    // That is why the sum is compared first and added to afterwards.
    for (std::uint32_t j = 0; j < n && ok; ++j) {
      ok = scanned[j] == sum;
      sum += values[j];
    }
    reportCheck(ok, "exclusive scan n=" + std::to_string(n));
  }
}

void testRadixSort(gs::VulkanContext& context, gs::KernelRegistry& registry) {
  struct Case {
    std::uint32_t n, bits;
  };
  std::mt19937 random(2);
  gs::Transfer transfer(context);
  gs::ComputeRecorder recorder(context, registry);
  for (const Case c : {Case{1, 32}, Case{7, 32}, Case{1024, 32}, Case{1025, 13}, Case{100000, 32},
                       Case{777777, 13}, Case{2500000, 12}}) {
    // Shifting a 32-bit value by 32 is undefined, so full-width keys have their own case. For 13
    // bits the mask is 8191, which keeps keys inside the range the sorter is told to look at.
    const std::uint32_t mask = c.bits >= 32 ? 0xFFFFFFFFu : (1u << c.bits) - 1;
    std::vector<std::uint32_t> keys(c.n), values(c.n);
    for (std::uint32_t i = 0; i < c.n; ++i) {
      keys[i] = static_cast<std::uint32_t>(random()) & mask;
      if (i % 5 == 0) keys[i] &= 63u;  // frequent equal keys show whether the sort is stable
      // Each value is its key's starting position, so the sorted values spell out the whole
      // permutation.
      values[i] = i;
    }
    gs::GpuBuffer keysA = uploadedUints(context, transfer, keys);
    gs::GpuBuffer valuesA = uploadedUints(context, transfer, values);
    gs::GpuBuffer keysB = uintBuffer(context, c.n);
    gs::GpuBuffer valuesB = uintBuffer(context, c.n);
    gs::RadixSorter sorter(context);
    sorter.reserve(c.n);
    // The sorter works back and forth between the two pairs of buffers and returns which pair
    // holds the result; reading the other would compare leftovers.
    const bool inB = sorter.sort(recorder, keysA, valuesA, keysB, valuesB, c.n, c.bits);
    recorder.submitAndWait();
    const std::vector<std::uint32_t> sortedKeys = gs::downloadUints(transfer, inB ? keysB : keysA, c.n);
    const std::vector<std::uint32_t> sortedValues = gs::downloadUints(transfer, inB ? valuesB : valuesA, c.n);

    std::vector<std::uint32_t> order(c.n);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&keys](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
    bool ok = true;
    // Matching positions prove that equal keys kept their order. Checking the keys as well proves
    // that each key moved together with its value.
    for (std::uint32_t j = 0; j < c.n && ok; ++j) ok = sortedValues[j] == order[j] && sortedKeys[j] == keys[order[j]];
    reportCheck(ok, "stable sort n=" + std::to_string(c.n) + " bits=" + std::to_string(c.bits));
  }
}

}  // namespace vesk
