#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace vesk {

// The seconds left of a training run. A step's cost grows with its splats and with the image
// size of its coarse-to-fine level, and the splats grow while the trainer densifies, so the
// estimate learns a cost per unit of work from the steps it sees and integrates it over a model
// of the remaining steps. Owned by one run on the engine's worker; the run fills the public
// fields from its job, dataset and trainer before the first step.
class TrainingTimeEstimate {
 public:
  struct Estimate {
    double seconds = 0.0;
    bool rough = false;  // the splat count or the level will still change
  };

  std::int32_t totalSteps = 0;                            // the job's iterations
  std::function<std::int32_t(std::int32_t step)> levelAt;  // empty: always level 0
  std::function<std::uint64_t(std::int32_t step)> plannedSplatsAt;  // empty: no plan (Vanilla)
  std::int32_t densifyUntil = 0;                  // the trainer's last densification step
  std::int32_t densifyFrom = 500;                 // ... and its first
  std::uint64_t splatCap = 0;
  std::optional<std::uint64_t> earlierSplats;     // of a matching run in the report
  double megapixels = 0.0;                        // largest image width × height / 1e6
  std::int32_t resetInterval = 0;                 // opacity resets; 0 none
  bool finerGrowth = false;
  double overhead = 0.0;                          // milliseconds per step that do not scale

  // Learns from one step: its number, the mean splat count of the recent steps, its level and
  // its milliseconds. Steps with no splats or no usable time are ignored.
  void observe(std::int32_t step, std::uint64_t splats, std::int32_t level,
               double millisecondsPerStep);

  // The time of the steps after this one, which had this many splats; none before a usable
  // observation or once the last step is reached.
  std::optional<Estimate> estimate(std::int32_t step, std::uint64_t splats) const;

  // The steps in [from, to) in which splats can grow: from densifyFrom on, outside the 400
  // steps after each opacity reset before densifyUntil.
  std::int32_t growingSteps(std::int32_t from, std::int32_t to) const;

  // The work of a step at a level with this many splats, in the units the rates are kept in.
  static double work(double megapixels, std::int32_t level, double splats);

  // The trainer's coarse-to-fine rule: levels − step / stepsPerLevel, at least 0 and at most
  // the cap when there is one; 0 without levels.
  static std::int32_t coarseToFineLevel(std::int32_t step, std::int32_t levels,
                                        std::int32_t stepsPerLevel,
                                        std::optional<std::int32_t> levelCap);

 private:
  struct Rate {
    double sum = 0.0;
    double weight = 0.0;
  };

  std::int64_t blockedSteps(std::int64_t from, std::int64_t to) const;
  std::int32_t levelOf(std::int32_t step) const { return levelAt ? levelAt(step) : 0; }

  std::map<std::int32_t, Rate> rates_;
  std::optional<std::int32_t> lastLevel_;
  std::vector<std::pair<std::int32_t, std::uint64_t>> history_;  // steps strictly increasing
};

}  // namespace vesk
