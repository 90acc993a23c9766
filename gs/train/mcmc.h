#pragma once

#include "gs/train/focus_region.h"
#include "gs/train/growth.h"
#include "files/splat_params.h"

#include <cstdint>
#include <string>
#include <vector>

// MCMC growth: splats are samples kept within a budget. Dead (nearly transparent) splats are
// moved onto live ones, splats are added on a schedule up to the budget, and faint splats from
// outside a focus region are moved into it. Every copy shares its source's opacity and is
// shrunk so that together they cover about what the source covered. All operations work on
// host copies in place and clear the Adam moments of every splat they write.
namespace vesk::gs {

// Opacity below which a splat counts as dead.
inline constexpr double kDeadOpacity = 0.005;

// One weight a splat: opacity × mean gradient / the largest mean gradient.
std::vector<float> mcmcSampleWeights(const SplatParams& splats, const std::vector<float>& gradSum,
                                     const std::vector<float>& gradHits);

// Multiplies each weight by 1 + weight of the region at the splat × (sampleBoost − 1).
void boostFocusWeights(std::vector<float>& weights, const SplatParams& splats, const FocusRegion& region);

// k indices drawn with replacement in proportion to the (non-negative parts of the) weights;
// empty when the weights sum to 0 or less.
std::vector<std::uint64_t> sampleMultinomial(const std::vector<float>& weights, std::uint64_t k, std::uint64_t& rng);

// Moves every dead splat onto a live one drawn by weight (by opacity when weights is null or
// unusable). Returns the number of splats relocated.
std::uint64_t mcmcRelocate(SplatParams& splats, SplatMoments& moments, const std::vector<float>* weights,
                           std::uint64_t& rng);

// Adds copies of splats drawn by weight until there are target splats. Returns the new count
// (the old one when nothing was added).
std::uint64_t mcmcAdd(SplatParams& splats, SplatMoments& moments, std::uint64_t target,
                      const std::vector<float>* weights, std::uint64_t& rng);

// Moves up to fraction of the faintest splats outside the region onto live ones inside it,
// stopping at the region's target share. Returns the number moved.
std::uint64_t moveIntoFocus(SplatParams& splats, SplatMoments& moments, const FocusRegion& region, double fraction,
                            std::uint64_t& rng);

// The MCMC branch of growth for step s; returns the step's note, empty when nothing ran.
std::string densifyMcmc(std::int32_t step, GrowthHost& host);

}  // namespace vesk::gs
