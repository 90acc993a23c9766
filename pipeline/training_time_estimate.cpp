#include "pipeline/training_time_estimate.h"

#include <algorithm>
#include <cmath>

namespace vesk {
namespace {

constexpr double kDecay = 0.98;          // weight of the older rate average per observation
constexpr std::int64_t kResetBlock = 400;  // steps after an opacity reset without growth
constexpr double kGrowthPerStep = 280.0;   // splats, when nothing better is known
constexpr double kFinerGrowthFactor = 2.5;
// ... but no faster than a cloud ending at this many times its count: measured runs ended at
// six to seven times their sparse points (a little less here: the cost of full-size steps,
// learnt at the coarse levels, already comes out high), where the flat rate made small clouds
// dozens of times as many.
constexpr double kGrowthMultiple = 5.0;
constexpr std::int64_t kChunk = 10;        // steps integrated at one midpoint
constexpr double kPixelWork = 450000.0;    // work of a step's pixels per megapixel

}  // namespace

double TrainingTimeEstimate::work(double megapixels, std::int32_t level, double splats) {
  const double shrink = std::ldexp(1.0, -2 * std::max(level, 0));  // 1 / 4^level
  return (megapixels * 0.25 * shrink + 1.0) * splats + megapixels * kPixelWork * shrink;
}

std::int32_t TrainingTimeEstimate::coarseToFineLevel(std::int32_t step, std::int32_t levels,
                                                     std::int32_t stepsPerLevel,
                                                     std::optional<std::int32_t> levelCap) {
  if (levels <= 0 || stepsPerLevel <= 0) return 0;
  std::int32_t level = std::max(0, levels - step / stepsPerLevel);
  if (levelCap) level = std::min(level, *levelCap);
  return level;
}

std::int64_t TrainingTimeEstimate::blockedSteps(std::int64_t from, std::int64_t to) const {
  if (resetInterval <= 0) return 0;
  const std::int64_t every = resetInterval;
  std::int64_t blocked = 0;
  // Multiples whose block ends before `from` overlap nothing: start just below the first that can.
  for (std::int64_t u = std::max<std::int64_t>(1, (from - kResetBlock) / every) * every;
       u < densifyUntil && u < to; u += every) {
    blocked += std::max<std::int64_t>(0, std::min(u + kResetBlock, to) - std::max(u, from));
  }
  return blocked;
}

std::int32_t TrainingTimeEstimate::growingSteps(std::int32_t from, std::int32_t to) const {
  const std::int64_t start = std::max(from, densifyFrom);
  if (start >= to) return 0;
  return static_cast<std::int32_t>(
      std::max<std::int64_t>(0, to - start - blockedSteps(start, to)));
}

void TrainingTimeEstimate::observe(std::int32_t step, std::uint64_t splats, std::int32_t level,
                                   double millisecondsPerStep) {
  const double ms = millisecondsPerStep;
  if (splats == 0 || !std::isfinite(ms) || ms <= 0.0) return;
  const double t = std::max(0.25 * ms, ms - overhead);
  Rate& rate = rates_[level];
  rate.sum = t / work(megapixels, level, static_cast<double>(splats)) + kDecay * rate.sum;
  rate.weight = kDecay * rate.weight + 1.0;
  lastLevel_ = level;
  if (history_.empty() || history_.back().first < step) history_.emplace_back(step, splats);
}

std::optional<TrainingTimeEstimate::Estimate> TrainingTimeEstimate::estimate(
    std::int32_t step, std::uint64_t splats) const {
  const std::int64_t a = step;
  const double b = static_cast<double>(splats);
  if (!lastLevel_ || a >= totalSteps) return std::nullopt;
  const auto found = rates_.find(*lastLevel_);
  if (found == rates_.end() || !(found->second.weight > 0.0)) return std::nullopt;
  const double rate = found->second.sum / found->second.weight;

  const bool planned = static_cast<bool>(plannedSplatsAt);
  double growth = 0.0;  // splats per growing step
  if (!planned && a < densifyUntil) {
    bool measured = false;
    // Growth already seen is the best guess; before densifyFrom + 300 only once there is some.
    if (a >= densifyFrom + 100) {
      const std::int64_t since = std::max<std::int64_t>(densifyFrom, a - 1000);
      const auto first = std::lower_bound(
          history_.begin(), history_.end(), since,
          [](const auto& entry, std::int64_t value) { return entry.first < value; });
      if (first != history_.end() && first->first < a) {
        const std::int64_t from = std::max(first->first, densifyFrom);
        const std::int64_t grown = std::max<std::int64_t>(0, a - from - blockedSteps(from, a));
        if (grown >= 100) {
          growth = std::max(0.0, (b - static_cast<double>(first->second)) /
                                     static_cast<double>(grown));
          measured = growth > 0.0 || a >= densifyFrom + 300;
        }
      }
    }
    if (!measured) {
      if (earlierSplats) {
        const double target = static_cast<double>(std::min(splatCap, *earlierSplats));
        const double steps = std::max(1, growingSteps(step, densifyUntil));
        growth = std::max(0.0, (target - b) / steps);
      } else {
        const double target = std::min(static_cast<double>(splatCap), kGrowthMultiple * b);
        const double steps = std::max(1, growingSteps(step, densifyUntil));
        growth = std::min(kGrowthPerStep, std::max(0.0, (target - b) / steps)) *
                 (finerGrowth ? kFinerGrowthFactor : 1.0);
      }
    }
  }

  const std::int32_t timed = std::max(*lastLevel_, 0);
  double milliseconds = 0.0;
  for (std::int64_t l = a + 1; l <= totalSteps;) {
    const std::int64_t chunk = std::min<std::int64_t>(totalSteps - l + 1, kChunk);
    const auto mid = static_cast<std::int32_t>(l + chunk / 2);
    double splatsAtMid = b;
    if (planned) {
      splatsAtMid = static_cast<double>(plannedSplatsAt(mid));
    } else if (a < densifyUntil) {
      const std::int64_t from = std::max<std::int64_t>(a, densifyFrom);
      const std::int64_t to = std::min(densifyUntil, mid);
      const std::int64_t grown =
          to > from ? std::max<std::int64_t>(0, to - from - blockedSteps(from, to)) : 0;
      splatsAtMid =
          std::min(b + growth * static_cast<double>(grown), static_cast<double>(splatCap));
    }
    const std::int32_t level = std::max(levelOf(mid), 0);
    double w = work(megapixels, level, splatsAtMid);
    if (level < timed) {
      // A rate timed at a coarser level carries costs that do not grow with the pixels: measured
      // full-size steps cost about twice as much per level finer, not four times.
      w += megapixels * kPixelWork *
           (std::ldexp(1.0, -timed - level) - std::ldexp(1.0, -2 * level));
    }
    milliseconds += (rate * w + overhead) * static_cast<double>(chunk);
    l += chunk;
  }

  Estimate result;
  result.seconds = milliseconds / 1000.0;
  result.rough = (!planned && a < densifyUntil) || levelOf(totalSteps) != levelOf(step);
  return result;
}

}  // namespace vesk
