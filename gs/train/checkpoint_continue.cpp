/*
 * Decides whether a saved run can go on under the given options, and from which step.
 * checkContinueFromCheckpoint reads the head, compares techniques, copies the saved settings into
 * the options and only then asks for the resume step, which depends on the adjusted budget. That
 * step can lie before the saved one: when a larger budget leaves room for more splats, training
 * goes back into its growth phase.
 */
#include "gs/train/checkpoint_continue.h"

#include "core/technique.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vesk::gs {
namespace {

bool isMcmc(std::uint32_t technique) { return technique != 0; }

// Saturates at 2147483647, so a large unsigned value cannot turn into a negative step.
std::int32_t toStep(std::uint64_t value) {
  return static_cast<std::int32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

// Iterations and technique stay the caller's. A saved schedule of 0 means derived and leaves the
// option alone.
void CheckpointInfo::applyTo(TrainerOptions& options) const {
  if (header.resolutionSchedule != 0) options.resolutionSchedule = header.resolutionSchedule;
  options.numDownscales = header.numDownscales;
  options.shDegree = std::clamp(header.shDegree, 0, 3);
  options.seed = header.seed;
  options.mcmcStartSplats = header.mcmcStart;
  // The budget never drops below the splats already held: 1,000,000 asked for with 1,500,000 saved
  // becomes 1,500,000. For a technique other than MCMC, 0 stays 0.
  if (options.splatBudget != 0)
    options.splatBudget = std::max(options.splatBudget, header.splats);
  else if (options.technique == Technique::MCMC)
    options.splatBudget = std::max(header.splats, defaultSplatBudget(options.iterations));
}

bool CheckpointInfo::pastGrowth() const {
  // With a cap of 1,000,000, a count of 960,000 is past growth and 940,000 is not. A cap of 0
  // always passes.
  return isMcmc(header.technique) ||
         static_cast<double>(header.splats) >= 0.95 * static_cast<double>(header.splatCap);
}

std::int32_t CheckpointInfo::resumeStep(const TrainerOptions& options) const {
  const std::int32_t s = toStep(header.step);
  const std::uint64_t splats = header.splats;
  if (isMcmc(header.technique)) {
    const std::uint64_t budget = options.splatBudget != 0 ? options.splatBudget : defaultSplatBudget(options.iterations);
    // Going back makes sense only if the new budget exceeds both the old cap and the present
    // count.
    if (!(header.splatCap < budget && splats < budget)) return s;
    // Limited to splats, so the unsigned subtractions below cannot wrap.
    const std::uint64_t start = std::min<std::uint64_t>(options.mcmcStartSplats, splats);
    const std::uint64_t span = budget == start ? 1 : budget - start;
    // In float, as the trainer computes its growth window: 30000 × 0.7f gives 21000.
    const float window = static_cast<float>(options.iterations) * options.mcmcGrowUntil;
    const std::uint64_t growUntil =
        window > 0.0f ? static_cast<std::uint64_t>(std::min(window, 2147483647.0f)) : 0;
    // Integers: the step at which a run of this budget holds the checkpoint's splats, exactly.
    return std::min(s, toStep((splats - start) * growUntil / span));
  }
  const std::uint64_t budget = options.splatBudget;
  if (!(budget == 0 || header.splatCap < budget) || !pastGrowth()) return s;
  // The filled part of the budget picks the point in the refinement window. Half full, with
  // refinement from 500 to 15000, gives 500 + 7250 = 7750.
  const double share = budget != 0 ? static_cast<double>(splats) / static_cast<double>(budget) : 0.5;
  std::int64_t stop = options.refineStop;
  // A stop below 1 is derived: 30000 iterations give 22500 with fineGrowth and 15000 without.
  if (stop < 1) {
    const std::int64_t iterations = options.iterations;
    stop = options.fineGrowth ? std::min<std::int64_t>(std::max<std::int64_t>(1, iterations * 3 / 4), 22500)
                              : std::min<std::int64_t>(std::max<std::int64_t>(1, iterations / 2), 15000);
  }
  const std::int64_t start = options.refineStart;
  const double back = std::trunc(static_cast<double>(std::max<std::int64_t>(0, stop - start)) * share);
  const std::int64_t step = start + static_cast<std::int64_t>(back);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(step, std::numeric_limits<std::int32_t>::min(), s));
}

std::string continueBlockedMessage(const CheckpointInfo& info, std::int32_t iterations) {
  const std::string step = std::to_string(info.header.step);
  std::string text = "The checkpoint is already at step " + step + " and " + std::to_string(iterations) +
                     " iterations are asked for. ";
  // Follows resumeStep, where a larger budget helps only a run that is past growth.
  if (info.pastGrowth())
    text += "Set more than " + step + " iterations, or a larger splat budget, to continue training it.";
  else
    text += "Set more than " + step + " iterations to continue training it. It stopped adding splats on its own at " +
            std::to_string(info.header.splats) + ", short of its budget, so a larger budget would add none.";
  return text;
}

// An empty result means training can continue. The options are changed once the technique matches,
// even if a message is then returned.
std::string checkContinueFromCheckpoint(const std::string& path, TrainerOptions& options) {
  const CheckpointInfo info = readCheckpointInfo(path);
  if (!info.valid)
    return "Continue from checkpoint is on, but there is no readable checkpoint.vesk in output/. Turn it off to "
           "train from the start.";
  if (isMcmc(info.header.technique) != (options.technique == Technique::MCMC))
    return "The checkpoint was trained with " +
           techniqueName(static_cast<Technique>(static_cast<std::int32_t>(info.header.technique))) +
           "; continue it with the same technique, or train from the start.";
  info.applyTo(options);
  if (info.resumeStep(options) < options.iterations) return {};
  return continueBlockedMessage(info, options.iterations);
}

}  // namespace vesk::gs
