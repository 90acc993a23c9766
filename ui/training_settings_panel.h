#pragma once

#include "core/project.h"

#include <cstdint>
#include <optional>
#include <string>

// The rows of the "Train Gaussians" settings, with a check of the budget against GPU memory.
namespace vesk::ui {

// gpuMemoryBytes: the training GPU's memory; showViewport adds "Live visualizer"; imageCount,
// when known, the training images. True when a row changed.
bool trainingSettingsPanel(TrainingSettings& settings, std::uint64_t gpuMemoryBytes,
                           bool showViewport, std::optional<int> imageCount = std::nullopt);

// "MCMC · fixed budget · Vulkan", or for 0 "Vanilla · adaptive density · Vulkan".
std::string techniqueTitle(int technique);
// 1M, 2.5M, 100K, 999.
std::string compactCount(std::uint64_t n);
// "%.1f GB" of bytes / 2^30.
std::string formatGigabytes(double bytes);

// What a splat count costs: bytes = count × perMillion / 10^6 + base, of available.
struct BudgetMemory {
  double available = 0;   // 0.85 of the GPU's memory
  double base = 0;        // the trainer with no splats
  double perMillion = 0;  // each million splats
  double need(double splats) const { return splats * perMillion / 1e6 + base; }
  // The most splats that fit, never below 0; none when a million splats cost nothing known.
  std::uint64_t fit() const;
};
BudgetMemory budgetMemory(std::uint64_t gpuMemoryBytes);

struct MemoryNotice {
  std::string text;
  bool refusal = false;  // red: training will not start; else orange
};
std::optional<MemoryNotice> budgetNotice(const TrainingSettings& settings, bool isVanilla,
                                         std::uint64_t gpuMemoryBytes, const BudgetMemory& memory);

// "Unlimited" (Vanilla) or "Auto" for 0, else the count, with " — too large" when it cannot fit.
std::string budgetName(std::uint64_t n, bool isVanilla, const BudgetMemory& memory);

// The budgets offered, in order.
const std::vector<std::uint64_t>& splatBudgets();

}  // namespace vesk::ui
