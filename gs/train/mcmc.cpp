/*
 * Grows and rearranges the splat set on host copies. densifyMcmc downloads the model, weights
 * splats by opacity and gradient, then may move faint splats into the focus region, replace dead
 * ones and add new ones, in that order, before uploading the result. The three steps share one
 * scheme: draw sources, write copies, and let compensation dim and shrink source and copies alike.
 * Each takes its own snapshot of the opacities first, because the compensation must use the values
 * from before any write. They draw from the same random state, so their order affects the outcome.
 */
#include "gs/train/mcmc.h"

#include "gs/train/split_mix.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

namespace vesk::gs {
namespace {

// Limits the drawn count before the callers add the source itself, so compensation sees at most
// 52.
constexpr std::uint64_t kMostCopies = 51;

double sigmoid(float logit) { return 1.0 / (1.0 + std::exp(-static_cast<double>(logit))); }

std::vector<double> opacities(const SplatParams& splats, std::uint64_t n) {
  std::vector<double> sigma(n);
  for (std::uint64_t i = 0; i < n; ++i) sigma[i] = sigmoid(splats.opacity()[i]);
  return sigma;
}

float logitOf(double sigma) {
  // Keeps the logarithm finite for opacities of 0 and 1.
  const double c = std::clamp(sigma, 1e-6, 0.999999);
  return static_cast<float>(std::log(c / (1.0 - c)));
}

// Opacity and scale change for a source whose N copies (counting what the caller counts)
// stand where it stood.
struct Compensation {
  float logit = 0.0f;
  float logScaleShift = 0.0f;
};

// Finds the opacity at which n stacked splats let through as much light as the one source did: 1 -
// (1 - sigma)^(1/n). For sigma 0.75 and n = 2 each gets 0.5, since 0.5 × 0.5 = 0.25 still passes.
// The area ratio comes to 1/n, here 0.5, so each axis shrinks by its square root, about 0.707. Its
// floor of 0.05 stops further shrinking beyond 20 copies. One copy gives no shift.
Compensation compensation(double sigma, std::uint64_t copies) {
  const double n = static_cast<double>(std::max<std::uint64_t>(1, copies));
  const double shared = 1.0 - std::pow(std::max(1.0 - sigma, 1e-6), 1.0 / n);
  const double ratio = std::clamp(shared / std::max(1e-6, n * std::max(1e-6, shared)), 0.05, 1.0);
  return {logitOf(shared), static_cast<float>(std::log(std::sqrt(ratio)))};
}

void copyGroup(SplatParams& splats, SplatGroup group, std::uint64_t from, std::uint64_t to) {
  const std::size_t k = kSplatGroupFloats[static_cast<int>(group)];
  std::vector<float>& values = splats.group(group);
  std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(k * from), k,
              values.begin() + static_cast<std::ptrdiff_t>(k * to));
}

// Position, rotation and colours of the source; scale and opacity come from the compensation.
void copyLook(SplatParams& splats, std::uint64_t from, std::uint64_t to) {
  for (SplatGroup g : {SplatGroup::Means, SplatGroup::Quats, SplatGroup::ShDc, SplatGroup::ShRest})
    copyGroup(splats, g, from, to);
}

// Adding to a log scale multiplies the size. from and to may be the same splat, which then shrinks
// in place.
void setScalesFrom(SplatParams& splats, std::uint64_t from, std::uint64_t to, float shift) {
  for (int k = 0; k < 3; ++k) splats.scales()[3 * to + k] = splats.scales()[3 * from + k] + shift;
}

// The usable weights of the chosen splats: the given ones (never negative) unless they are
// missing, non-finite or sum to nothing, then the opacities.
std::vector<float> choiceWeights(const std::vector<float>* weights, const std::vector<std::uint64_t>& chosen,
                                 const std::vector<double>& sigma) {
  // The result is indexed by position in chosen, not by splat, so draws made from it must be
  // mapped back through chosen. One bad entry discards all given weights, and the fallback
  // overwrites what was already filled in.
  std::vector<float> w(chosen.size());
  bool usable = weights != nullptr;
  double sum = 0.0;
  for (std::size_t j = 0; j < chosen.size() && usable; ++j) {
    if (chosen[j] >= weights->size() || !std::isfinite((*weights)[chosen[j]])) {
      usable = false;
      break;
    }
    w[j] = std::max(0.0f, (*weights)[chosen[j]]);
    sum += w[j];
  }
  if (!usable || !(sum > 0.0))
    for (std::size_t j = 0; j < chosen.size(); ++j) w[j] = static_cast<float>(sigma[chosen[j]]);
  return w;
}

// Source index -> copies drawn, clamped to [1, 51].
std::map<std::uint64_t, std::uint64_t> copyCounts(const std::vector<std::uint64_t>& sources) {
  std::map<std::uint64_t, std::uint64_t> counts;
  for (std::uint64_t s : sources) counts[s] += 1;
  for (auto& [source, count] : counts) count = std::clamp<std::uint64_t>(count, 1, kMostCopies);
  return counts;
}

std::uint64_t liveCount(const SplatParams& splats) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, splats.count));
}

}  // namespace

std::vector<float> mcmcSampleWeights(const SplatParams& splats, const std::vector<float>& gradSum,
                                     const std::vector<float>& gradHits) {
  const std::uint64_t n = liveCount(splats);
  const std::vector<float> g = meanGradients(gradSum, gradHits, n);
  // The tiny start value avoids dividing by zero when no splat has a gradient; the weights are
  // then 0 and choiceWeights falls back to opacity.
  float largest = 1e-12f;
  for (float v : g) largest = std::max(largest, v);
  std::vector<float> weights(n);
  for (std::uint64_t i = 0; i < n; ++i)
    weights[i] = static_cast<float>(sigmoid(splats.opacity()[i])) * g[i] / largest;
  return weights;
}

void boostFocusWeights(std::vector<float>& weights, const SplatParams& splats, const FocusRegion& region) {
  const std::uint64_t n = std::min<std::uint64_t>(weights.size(), liveCount(splats));
  for (std::uint64_t i = 0; i < n; ++i) {
    const float* p = splats.means().data() + 3 * i;
    // With a sampleBoost of 3, region weights of 0, 0.5 and 1 multiply by 1, 2 and 3.
    weights[i] *= 1.0f + region.weight(p[0], p[1], p[2]) * (region.sampleBoost - 1.0f);
  }
}

std::vector<std::uint64_t> sampleMultinomial(const std::vector<float>& weights, std::uint64_t k, std::uint64_t& rng) {
  const std::size_t m = weights.size();
  std::vector<double> cumulative(m);
  double total = 0.0;
  for (std::size_t j = 0; j < m; ++j) {
    total += std::max(0.0f, weights[j]);
    cumulative[j] = total;
  }
  if (m == 0 || !(total > 0.0)) return {};
  std::vector<std::uint64_t> draws(k);
  for (std::uint64_t d = 0; d < k; ++d) {
    const double t = uniformRandom(rng) * total;
    // Takes the first running sum above t, which skips zero weights: for weights 1, 0, 3 the sums
    // are 1, 1, 4, and t = 1 lands on index 2. The min on the next line covers a t that reaches
    // the total.
    const auto at = std::upper_bound(cumulative.begin(), cumulative.end(), t);
    draws[d] = std::min<std::uint64_t>(static_cast<std::uint64_t>(at - cumulative.begin()), m - 1);
  }
  return draws;
}

std::uint64_t mcmcRelocate(SplatParams& splats, SplatMoments& moments, const std::vector<float>* weights,
                           std::uint64_t& rng) {
  const std::uint64_t n = liveCount(splats);
  const std::vector<double> sigma = opacities(splats, n);
  std::vector<std::uint64_t> dead, alive;
  for (std::uint64_t i = 0; i < n; ++i) (sigma[i] < kDeadOpacity ? dead : alive).push_back(i);
  // Without a dead slot there is nothing to fill, and without a live splat nothing to copy.
  if (dead.empty() || alive.empty()) return 0;

  const std::vector<float> w = choiceWeights(weights, alive, sigma);
  const std::vector<std::uint64_t> picks = sampleMultinomial(w, dead.size(), rng);
  // The draw is all or nothing, so this catches the empty result before any splat is touched.
  if (picks.size() < dead.size()) return 0;
  // Picks are positions in alive; this turns them into splat indices.
  std::vector<std::uint64_t> sources(picks.size());
  for (std::size_t j = 0; j < picks.size(); ++j) sources[j] = alive[picks[j]];
  // The source is one of the copies, as in addition: counted apart, a source drawn once kept
  // its opacity and scale and stood doubled with its copy.
  auto counts = copyCounts(sources);
  for (auto& [src, count] : counts) count += 1;

  // The dead slots read the sources before the sources themselves change.
  for (std::size_t j = 0; j < dead.size(); ++j) {
    const std::uint64_t src = sources[j];
    const Compensation c = compensation(sigma[src], counts.at(src));
    copyLook(splats, src, dead[j]);
    setScalesFrom(splats, src, dead[j], c.logScaleShift);
    splats.opacity()[dead[j]] = c.logit;
    clearMoments(moments, dead[j]);
  }
  // Goes over the distinct sources, so one drawn several times is shrunk once, with its full
  // count. Drawn twice, it counts 3, and both copies and the source get the same opacity and
  // shift.
  for (const auto& [src, count] : counts) {
    const Compensation c = compensation(sigma[src], count);
    splats.opacity()[src] = c.logit;
    setScalesFrom(splats, src, src, c.logScaleShift);
    clearMoments(moments, src);
  }
  return dead.size();
}

std::uint64_t mcmcAdd(SplatParams& splats, SplatMoments& moments, std::uint64_t target,
                      const std::vector<float>* weights, std::uint64_t& rng) {
  const std::uint64_t n = liveCount(splats);
  if (n >= target) return n;
  const std::uint64_t k = target - n;
  const std::vector<double> sigma = opacities(splats, n);
  std::vector<std::uint64_t> all(n);
  std::iota(all.begin(), all.end(), std::uint64_t{0});
  std::vector<float> w = choiceWeights(weights, all, sigma);
  // The floor leaves every splat some chance of being drawn and keeps the total positive, so the
  // draw comes back short only when there are no splats at all.
  for (float& v : w) v = std::max(v, 1e-8f);

  const std::vector<std::uint64_t> sources = sampleMultinomial(w, k, rng);
  if (sources.size() < k) return n;
  auto counts = copyCounts(sources);
  for (auto& [src, count] : counts) count += 1;  // the source is one of the copies here

  // New slots go at the end, so the source indices and the sigma snapshot stay valid after
  // resizing.
  splats.resize(static_cast<std::int64_t>(target));
  moments.resize(static_cast<std::int64_t>(target));
  for (std::uint64_t j = 0; j < k; ++j) {
    const std::uint64_t src = sources[j], added = n + j;
    const Compensation c = compensation(sigma[src], counts.at(src));
    copyLook(splats, src, added);
    setScalesFrom(splats, src, added, c.logScaleShift);
    splats.opacity()[added] = c.logit;
    clearMoments(moments, added);
  }
  for (const auto& [src, count] : counts) {
    const Compensation c = compensation(sigma[src], count);
    splats.opacity()[src] = c.logit;
    setScalesFrom(splats, src, src, c.logScaleShift);
    clearMoments(moments, src);
  }
  return target;
}

std::uint64_t moveIntoFocus(SplatParams& splats, SplatMoments& moments, const FocusRegion& region, double fraction,
                            std::uint64_t& rng) {
  const std::uint64_t n = liveCount(splats);
  if (!(fraction > 0.0) || n == 0) return 0;
  const std::vector<double> sigma = opacities(splats, n);
  const float* means = splats.means().data();

  std::vector<std::uint64_t> outside, inside;
  for (std::uint64_t i = 0; i < n; ++i) {
    const float w = region.weight(means[3 * i], means[3 * i + 1], means[3 * i + 2]);
    // Splats in the region's soft edge, with a weight between 0 and 1, join neither list: they are
    // not moved and not copied. Dead splats inside are no use as sources.
    if (w <= 0.0f) outside.push_back(i);
    else if (w >= 1.0f && sigma[i] >= kDeadOpacity) inside.push_back(i);
  }
  const std::int64_t already = static_cast<std::int64_t>(region.countInside(means, n));
  const std::int64_t wanted =
      static_cast<std::int64_t>(std::ceil(static_cast<double>(n) * region.targetShare)) - already;
  // Example: 1000 splats, target share 0.5 and 300 inside leave 200 wanted; 600 outside at
  // fraction 0.25 allow 150; with 280 usable sources, m is 150. The source limit is there because
  // each is used only once.
  const std::int64_t m = std::min({static_cast<std::int64_t>(static_cast<double>(outside.size()) * fraction),
                                   static_cast<std::int64_t>(outside.size()), wanted,
                                   static_cast<std::int64_t>(inside.size())});
  if (m <= 0) return 0;

  // The m faintest outside splats, through a histogram over opacity rather than a sort.
  constexpr int kBins = 4096;
  const auto binOf = [&](std::uint64_t i) { return std::min<int>(kBins - 1, static_cast<int>(sigma[i] * kBins)); };
  std::vector<std::int64_t> histogram(kBins, 0);
  for (std::uint64_t i : outside) histogram[binOf(i)] += 1;
  // The threshold is the first bin at which the running total exceeds m. Bins below it are taken
  // whole and the threshold bin fills the rest in index order. With bins of 3 and 4 splats and m =
  // 5, all 3 come from the first and 2 from the second. If no bin exceeds m, the last one serves
  // as threshold.
  int threshold = kBins - 1;
  std::int64_t running = 0;
  for (int b = 0; b < kBins - 1; ++b) {
    running += histogram[b];
    if (running > m) {
      threshold = b;
      break;
    }
  }
  std::vector<std::uint64_t> moved;
  for (std::uint64_t i : outside)
    if (binOf(i) < threshold) moved.push_back(i);
  for (std::uint64_t i : outside)
    if (static_cast<std::int64_t>(moved.size()) < m && binOf(i) == threshold) moved.push_back(i);

  // Sources without replacement in proportion to opacity: the largest keys ln(u) / sigma.
  std::vector<std::pair<double, std::uint64_t>> keyed(inside.size());
  for (std::size_t j = 0; j < inside.size(); ++j) {
    const double u = uniformRandom(rng);
    // ln(u) is negative, so dividing by a larger opacity brings the key nearer 0: at ln(u) = -1,
    // opacity 0.5 gives -2 and 0.1 gives -10. The floors avoid the logarithm of 0 and division by
    // 0.
    keyed[j] = {std::log(std::max(1e-300, u)) / std::max(1e-6, sigma[inside[j]]), inside[j]};
  }
  const std::size_t r = std::min<std::size_t>(inside.size(), moved.size());
  std::partial_sort(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(r), keyed.end(),
                    [](const auto& a, const auto& b) {
                      // Equal keys are ordered by index, so the choice is repeatable.
                      return a.first > b.first || (a.first == b.first && a.second < b.second);
                    });

  for (std::size_t j = 0; j < r; ++j) {
    const std::uint64_t src = keyed[j].second, dst = moved[j];
    // The count is 2 for the source and its single copy. The source must be changed before the
    // groups are copied, because the copy takes its scale and opacity from it.
    const Compensation c = compensation(sigma[src], 2);
    setScalesFrom(splats, src, src, c.logScaleShift);
    splats.opacity()[src] = c.logit;
    for (int g = 0; g < kSplatGroupCount; ++g) copyGroup(splats, static_cast<SplatGroup>(g), src, dst);
    const float* s = splats.scales().data() + 3 * dst;
    // Shifts the copy by noise of half its longest axis, so it does not sit exactly on its source.
    const double spread = 0.5 * std::exp(static_cast<double>(std::max({s[0], s[1], s[2]})));
    for (int axis = 0; axis < 3; ++axis)
      splats.means()[3 * dst + axis] = static_cast<float>(splats.means()[3 * dst + axis] + spread * normalSample(rng));
    clearMoments(moments, src);
    clearMoments(moments, dst);
  }
  return r;
}

std::string densifyMcmc(std::int32_t step, GrowthHost& host) {
  const TrainerOptions& o = host.options;
  const float iterations = static_cast<float>(o.iterations);
  const std::int32_t growUntil = static_cast<std::int32_t>(iterations * o.mcmcGrowUntil);
  const std::int32_t relocateUntil = static_cast<std::int32_t>(iterations * o.mcmcRelocateUntil);
  // Relocation ends before its limit while adding includes its own: with growUntil 500, step 500
  // still adds and 501 does not.
  if (step >= relocateUntil && step > growUntil) return {};

  SplatParams splats;
  SplatMoments moments;
  downloadForGrowth(step, host, splats, moments);
  const std::uint64_t n = host.model.count;
  const std::vector<float> gradSum = host.transfer.downloadFloats(host.model.gradSum, n);
  const std::vector<float> gradHits = host.transfer.downloadFloats(host.model.gradHits, n);
  std::vector<float> weights = mcmcSampleWeights(splats, gradSum, gradHits);

  const FocusRegion* region = nullptr;
  if (o.focusRegion && n > 0) {
    const std::uint64_t inside = o.focusRegion->countInside(splats.means().data(), n);
    // At or above the target share region stays null, which turns off both the boost and the move
    // for this step.
    if (static_cast<double>(n) * o.focusRegion->targetShare > static_cast<double>(inside)) {
      region = &*o.focusRegion;
      boostFocusWeights(weights, splats, *region);
    }
  }

  std::uint64_t relocated = 0, moved = 0;
  if (step < relocateUntil) {
    const std::int32_t moveUntil = std::min(relocateUntil, static_cast<std::int32_t>(iterations * o.focusUntil));
    if (region && step < moveUntil) {
      const std::int32_t calls = std::max(1, (moveUntil - 1) / std::max(1, o.refineEvery));
      const double share = std::clamp(region->moveShare, 0.0, 0.95);
      // Spreads moveShare over the expected number of calls. For a share of 0.75 and 2 calls the
      // fraction is 0.5: halving the outside splats twice leaves a quarter of them.
      const double fraction = 1.0 - std::pow(1.0 - share, 1.0 / calls);
      moved = moveIntoFocus(splats, moments, *region, fraction, host.rng);
    }
    relocated = mcmcRelocate(splats, moments, &weights, host.rng);
  }
  if (step <= growUntil) {
    const double x = std::min(1.0, static_cast<double>(step) / std::max(1, growUntil));
    // Capping start keeps the unsigned difference below from wrapping. The target then rises
    // linearly with the step: from 100000 to a cap of 500000, halfway through growth it is 300000.
    const std::uint64_t start = std::min(host.mcmcStart, host.splatCap);
    std::uint64_t target = start + static_cast<std::uint64_t>(x * static_cast<double>(host.splatCap - start));
    target = std::min(target, host.splatCap);
    // Neither earlier step changes the number of splats, so weights still has one entry for each.
    mcmcAdd(splats, moments, target, &weights, host.rng);
  }

  uploadAfterGrowth(host, splats, moments);

  std::string note = "relocated " + std::to_string(relocated);
  if (moved > 0) note += ", " + std::to_string(moved) + " moved to the focus region";
  note += ", " + std::to_string(host.model.count) + " splats";
  return note;
}

}  // namespace vesk::gs
